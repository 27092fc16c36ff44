// The growable contiguous array of the framework's signatures (records, strings, bytes).
// It is the standard vector itself, so every standard algorithm and container operation applies;
// the few helpers the framework adds are free functions beside it.
//
//     Zu::Vector<std::string> names = {"a", "b"};
//     Zu::indexOf(names, "b");  // 1
//     Zu::indexOf(names, "c");  // Zu::notFound
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Zu
{
template <typename T, typename Allocator = std::allocator<T>> using Vector = std::vector<T, Allocator>;

// What indexOf answers when no element matches: all bits set.
inline constexpr std::uint32_t notFound = std::numeric_limits<std::uint32_t>::max();

// The position of the first element equal to `value` (by the element's ==: strings compare size and
// bytes), or notFound.
template <typename T, typename Allocator, typename Value>
std::uint32_t indexOf(const Vector<T, Allocator>& items, const Value& value);

// ---------------------------------------------------------------------------------------------------

template <typename T, typename Allocator, typename Value>
std::uint32_t indexOf(const Vector<T, Allocator>& items, const Value& value)
{
    for (std::size_t i = 0; i < items.size() && i < notFound; ++i)
        if (items[i] == value)
            return static_cast<std::uint32_t>(i);
    return notFound;
}
} // namespace Zu
