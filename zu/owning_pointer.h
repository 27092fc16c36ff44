// A single-owner pointer: servers, shells, listeners and display links are held through it, so that
// the owner's lifetime bounds theirs. Destroying it (or `reset`) destroys the owned object.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Zu
{
template <typename T> class OwningPointer
{
public:
    OwningPointer() = default;
    OwningPointer(std::nullptr_t) {}
    explicit OwningPointer(T* object) : object_(object) {}

    template <typename U>
    requires std::is_convertible_v<U*, T*> OwningPointer(OwningPointer<U>&& other) : object_(other.release())
    {
    }

    template <typename U>
    requires std::is_convertible_v<U*, T*> OwningPointer(std::unique_ptr<U> other) : object_(other.release())
    {
    }

    OwningPointer(OwningPointer&& other) noexcept : object_(other.release()) {}
    OwningPointer& operator=(OwningPointer&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwningPointer(const OwningPointer&) = delete;
    OwningPointer& operator=(const OwningPointer&) = delete;

    ~OwningPointer() { reset(); }

    // Destroys the current object first, then owns a new one built from the arguments.
    template <typename U = T, typename... Args>
    requires std::is_convertible_v<U*, T*> U& create(Args&&... args)
    {
        reset();
        auto* made = new U(std::forward<Args>(args)...);
        object_ = made;
        return *made;
    }

    // Destroys the owned object (if any) and takes the new one (or nothing).
    void reset(T* object = nullptr)
    {
        T* old = object_;
        object_ = object;
        delete old;
    }

    // Gives up ownership without destroying the object.
    T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }

private:
    T* object_ = nullptr;
};

template <typename T, typename... Args> OwningPointer<T> makeOwning(Args&&... args)
{
    return OwningPointer<T>(new T(std::forward<Args>(args)...));
}
} // namespace Zu
