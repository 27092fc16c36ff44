/*
 * Wraps the C library's environment calls in one process-wide mutex that is not recursive, so code
 * holding getEnvironmentLock must not call the functions here.
 */
#include "kesp/core/environment.h"

#include <cstdlib>

namespace kesp
{
std::mutex& getEnvironmentLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<std::string> getEnvironmentVariable(std::string_view name)
{
    const std::string key(name);
    std::lock_guard guard(getEnvironmentLock());
    const char* value = std::getenv(key.c_str());
    if (value == nullptr)
        return std::nullopt;
    // Copied while the lock is held, because a later setenv may invalidate the pointer getenv
    // returned.
    return std::string(value);
}

std::string getEnvironmentVariableOrEmpty(std::string_view name)
{
    return getEnvironmentVariable(name).value_or(std::string());
}

void setEnvironmentVariable(std::string_view name, std::string_view value)
{
    const std::string key(name);
    const std::string text(value);
    std::lock_guard guard(getEnvironmentLock());
    ::setenv(key.c_str(), text.c_str(), 1);
}
} // namespace kesp
