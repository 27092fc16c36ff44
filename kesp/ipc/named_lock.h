// Mutual exclusion by name across the user's processes and the threads of one process: an advisory
// whole-file lock on "<Application Support>/kesp/Locks/<file-safe name>.lock" (or in a private folder the
// caller names) plus an in-process flag. Channel servers keep one live server per name with it, in their
// endpoint folder; stores serialise their writes with it.
#pragma once

#include "kesp/core/time.h"
#include "kesp/ipc/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kesp::IPC
{

// Makes the lock folder and opens the lock file; throws Error when either fails.
class NamedLock
{
    struct State;

public:
    explicit NamedLock(std::string_view name);
    // The lock file in `folder`, which the caller has made and checked as a private folder of this user.
    NamedLock(std::string_view name, const std::string& folder);
    ~NamedLock();
    NamedLock(NamedLock&&) noexcept;
    NamedLock& operator=(NamedLock&&) noexcept;

    const std::string& path() const { return path_; }

    // A scoped hold: tries until the time-out (0 makes exactly one attempt), sleeping at most 25 ms
    // between attempts. Not getting the lock in time is not an error: isHeld() says false.
    class Guard
    {
    public:
        Guard(NamedLock& lock, kesp::Time::MS timeout);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        bool isHeld() const { return held_; }

    private:
        State* state_;
        bool held_ = false;
    };

private:
    void open(const std::string& folder, std::string_view name);

    std::unique_ptr<State> state_;
    std::string path_;
};

// The lock file's name: the file-safe name followed by ".lock", or, when that would be longer than a
// file name may be, its first 200 bytes, '-', the 64-bit FNV-1a hash of the whole name in hex and ".lock".
std::string lockFileName(std::string_view name);

// One non-blocking attempt at the exclusive file lock; throws "cannot take lock: <reason>".
bool tryFileLock(int file);

} // namespace kesp::IPC
