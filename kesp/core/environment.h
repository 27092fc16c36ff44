// Every environment variable of the system is read and written through these calls, under one
// process-wide lock; process starts hold the same lock while they copy the environment.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kesp
{
// The value, or no value when the variable is not set. Any thread.
std::optional<std::string> getEnvironmentVariable(std::string_view name);

// The value, or "" when it is not set. Any thread.
std::string getEnvironmentVariableOrEmpty(std::string_view name);

// Sets the variable, replacing an existing value; the system call's result is not reported. Any thread.
void setEnvironmentVariable(std::string_view name, std::string_view value);

// The environment lock, for code that reads the whole environment (a child process start copying it).
std::mutex& getEnvironmentLock();
} // namespace kesp
