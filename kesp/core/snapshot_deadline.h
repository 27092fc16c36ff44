// A one-shot deadline around a result callback: whichever comes first, the result or the deadline,
// reaches the callback, once. The web view's snapshot gives its image callback 5000 ms this way.
#pragma once

#include "kesp/core/time.h"
#include "zu/vector.h"

#include <functional>
#include <string>

namespace kesp::Graphics::detail
{

using SnapshotCallback = std::function<void(Zu::Vector<unsigned char>, const std::string&)>;

// Message thread, and the returned wrapper is called on the message thread only. Schedules the
// time-out (no bytes, "snapshot timed out") with callAfterDelay before the wrapper exists; a deadline
// below 1 ms posts it at once. callback must not be empty.
SnapshotCallback withSnapshotDeadline(SnapshotCallback callback, Time::MS deadline);

} // namespace kesp::Graphics::detail
