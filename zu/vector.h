// The growable contiguous array of the framework's signatures (records, strings, bytes).
// It is the standard vector itself, so every standard algorithm and container operation applies.
#pragma once

#include <memory>
#include <vector>

namespace Zu
{
template <typename T, typename Allocator = std::allocator<T>> using Vector = std::vector<T, Allocator>;
} // namespace Zu
