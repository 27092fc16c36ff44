// Crash reporting of the hub: the session its start function holds, which starts the crash reporter with
// the hub's folder, release, environment and tags and names the user, and stops it when destroyed.
// Linking this library also uploads every report (see upload.h): a fresh crash at once from the
// crash-handler process, every report still pending at the next start.
//
//     auto crashReporting = std::make_unique<ostrel::crash_reporting::Session>();   // message thread
//     ...
//     ostrel::crash_reporting::attachUserIdToCrashReports();   // once analytics knows the user
#pragma once

#include "kesp/crash/crash_reporting.h"

namespace ostrel::crash_reporting
{

class Session
{
public:
    // Message thread. A handler that does not start is logged; capture then runs in-process, untagged.
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Message thread, while crash reporting runs: the analytics user id, else the anonymous id; nothing when
// both are empty.
void attachUserIdToCrashReports();

namespace detail
{
// The start options of the hub's crash reporter.
kesp::CrashReporting::Options sessionOptions();
} // namespace detail

} // namespace ostrel::crash_reporting
