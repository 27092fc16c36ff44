// The framework's process-wide objects (analytics dispatcher, consent broadcaster, registries):
// `kesp::Singleton::get<T>()` makes the one T on first use, from any thread, and destroys it at exit.
#pragma once

namespace kesp
{
struct Singleton
{
    template <typename T> static T& get()
    {
        // A function-local static gives the thread-safe one-time construction and the destruction at
        // exit, in reverse order of construction.
        static T instance;
        return instance;
    }
};
} // namespace kesp
