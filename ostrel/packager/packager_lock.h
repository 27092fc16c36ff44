// The packager's lock across the processes of the product family ("ostrel.packager"): install steps
// hold it so that two processes never share a download or swap the same component at once, and
// cleaning the scratch folders holds it so that nobody deletes another process's download.
#pragma once

#include "kesp/core/time.h"

#include <functional>

namespace Ostrel::Packager
{

// A scoped hold. The install steps of one process share a single hold of the named lock (their jobs
// touch different files, so they need not exclude each other); cleaning excludes everything.
// When the named lock cannot be made at all (no application-data folder) the hold counts as taken.
class PackagerLock
{
public:
    enum class Use
    {
        install,
        clean,
    };

    // Waits until the lock is held, `cancelled` (may be empty) says stop, or the time-out passes
    // (a negative time-out waits without limit). `onWaiting` (may be empty) runs once, on the calling
    // thread, when the lock is not free at the first try, so that callers can say why nothing moves.
    PackagerLock(Use use, kesp::Time::MS timeout, const std::function<bool()>& cancelled = {},
                 const std::function<void()>& onWaiting = {});
    ~PackagerLock();
    PackagerLock(const PackagerLock&) = delete;
    PackagerLock& operator=(const PackagerLock&) = delete;

    bool isHeld() const { return held; }

private:
    bool held = false;
};

} // namespace Ostrel::Packager
