/*
 * Races a result against a timer through one shared flag. The timer and the returned wrapper both
 * set the flag as they test it, so the first to run calls the callback and the other returns
 * without effect.
 */
#include "kesp/core/snapshot_deadline.h"

#include "kesp/core/threads.h"

#include <memory>
#include <utility>

namespace kesp::Graphics::detail
{

SnapshotCallback withSnapshotDeadline(SnapshotCallback callback, Time::MS deadline)
{
    // A plain bool: both halves run on the message thread.
    auto done = std::make_shared<bool>(false);
    // This lambda takes its own copy of callback, so it must be built before the wrapper below
    // moves callback away.
    Threads::callAfterDelay(deadline,
                            [done, callback]
                            {
                                if (std::exchange(*done, true))
                                    return;
                                callback({}, "snapshot timed out");
                            });
    return [done, callback = std::move(callback)](Zu::Vector<unsigned char> bytes, const std::string& error)
    {
        auto result = std::move(bytes);
        if (std::exchange(*done, true))
            return;
        callback(std::move(result), error);
    };
}

} // namespace kesp::Graphics::detail
