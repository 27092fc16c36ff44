// A non-owning view {data pointer, 64-bit size} over bytes or elements. Embedded resources,
// file writes and compression take and hand out byte spans; the viewed memory must outlive the span.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Zu
{
template <typename T = const std::uint8_t> class Span
{
public:
    constexpr Span() = default;

    // data may be null only when size is 0.
    constexpr Span(T* data, std::uint64_t size) : data_(data), size_(size)
    {
        assert(data != nullptr || size == 0);
    }

    template <typename U, typename A>
    requires std::is_convertible_v<U (*)[], T (*)[]>
    constexpr Span(std::vector<U, A>& vector) : Span(vector.data(), vector.size()) {}

    template <typename U, typename A>
    requires std::is_convertible_v<const U (*)[], T (*)[]>
    constexpr Span(const std::vector<U, A>& vector) : Span(vector.data(), vector.size()) {}

    // Text viewed as its bytes, for the byte-span signatures (writing files, compressing).
    template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view> &&
        (std::is_same_v<T, const std::uint8_t> || std::is_same_v<T, const char>)Span(const Text& text)
        : Span(std::string_view(text))
    {
    }
    Span(
        std::string_view text) requires std::is_same_v<T, const std::uint8_t> || std::is_same_v<T, const char>
        : Span(reinterpret_cast<T*>(text.data()), text.size())
    {
    }

    constexpr T* data() const { return data_; }
    constexpr std::uint64_t size() const { return size_; }
    constexpr bool isEmpty() const { return size_ == 0; }
    constexpr bool isNotEmpty() const { return size_ != 0; }
    constexpr bool empty() const { return size_ == 0; }

    // For loaders that take int lengths; the caller guarantees that the size fits.
    constexpr int sizeAsInt() const { return static_cast<int>(size_); }

    std::string_view asStringView() const
    {
        return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(size_) * sizeof(T)};
    }

    constexpr T& operator[](std::uint64_t index) const
    {
        assert(index < size_);
        return data_[index];
    }
    constexpr T* begin() const { return data_; }
    constexpr T* end() const { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::uint64_t size_ = 0;
};
} // namespace Zu
