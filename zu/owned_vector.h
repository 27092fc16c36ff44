// A vector of owned heap objects, often of a polymorphic base (backends, job runners). Destroying it
// (or `clear`) deletes the elements from the last to the first through their virtual destructor.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zu
{
template <typename T> class OwnedVector
{
public:
    OwnedVector() = default;
    OwnedVector(OwnedVector&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
    OwnedVector& operator=(OwnedVector&& other) noexcept
    {
        if (this != &other)
        {
            clear();
            items_ = std::move(other.items_);
            other.items_.clear();
        }
        return *this;
    }
    OwnedVector(const OwnedVector&) = delete;
    OwnedVector& operator=(const OwnedVector&) = delete;

    ~OwnedVector() { clear(); }

    // Takes ownership of the object.
    template <typename U>
    requires std::is_convertible_v<U*, T*> U& add(std::unique_ptr<U> object)
    {
        assert(object != nullptr);
        items_.reserve(items_.size() + 1);
        U* raw = object.release();
        items_.push_back(raw);
        return *raw;
    }

    template <typename U = T, typename... Args>
    requires std::is_convertible_v<U*, T*> U& emplace(Args&&... args)
    {
        return add(std::make_unique<U>(std::forward<Args>(args)...));
    }

    // Deletes the elements last to first, then frees the storage.
    void clear()
    {
        while (!items_.empty())
        {
            T* last = items_.back();
            items_.pop_back();
            delete last;
        }
        items_.shrink_to_fit();
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    T& operator[](std::size_t index) const { return *items_[index]; }
    T& front() const { return *items_.front(); }
    T& back() const { return *items_.back(); }

    // Iteration yields the element pointers, in order.
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<T*> items_;
};
} // namespace Zu
