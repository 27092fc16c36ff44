// A guard for work posted to the message thread: the owner keeps a WeakPointerFactory as its last member
// and hands out WeakPointers; a posted call asks get() and finds null once the owner has gone, so stale
// work is dropped instead of reaching a destroyed object.
//
//     class Hub { ... kesp::WeakPointerFactory<Hub> weakThis{this}; };
//     kesp::Threads::callAsync([hub = weakThis.getWeakPointer()] { if (auto* h = hub.get()) h->poll(); });
//
// The owner is destroyed, and get() is asked, on one thread (the message thread); copies may be made and
// passed on any thread.
#pragma once

#include <memory>

namespace kesp
{

template <class T> class WeakPointer
{
public:
    WeakPointer() = default;

    // Null once the factory has gone or been invalidated.
    T* get() const
    {
        const auto cell = target.lock();
        return cell ? *cell : nullptr;
    }

private:
    template <class> friend class WeakPointerFactory;
    explicit WeakPointer(std::weak_ptr<T*> cell) : target(std::move(cell)) {}

    std::weak_ptr<T*> target;
};

template <class T> class WeakPointerFactory
{
public:
    explicit WeakPointerFactory(T* owner) : cell(std::make_shared<T*>(owner)) {}
    ~WeakPointerFactory() { invalidate(); }
    WeakPointerFactory(const WeakPointerFactory&) = delete;
    WeakPointerFactory& operator=(const WeakPointerFactory&) = delete;

    WeakPointer<T> getWeakPointer() const { return WeakPointer<T>(cell); }
    // Every pointer handed out so far reads null from now on.
    void invalidate()
    {
        if (cell)
            *cell = nullptr;
        cell.reset();
    }

private:
    std::shared_ptr<T*> cell;
};

} // namespace kesp
