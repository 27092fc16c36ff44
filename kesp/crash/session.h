// The process's one crash-reporting session, shared by start and stop (crash_reporting.cpp) and the
// handler's entry (handler.cpp), which marks the process as a handler so start refuses.
#pragma once

#include "kesp/core/threads.h"
#include "kesp/crash/crash_reporting.h"
#include "kesp/crash/shared_state.h"

#include <atomic>
#include <mutex>
#include <sys/types.h>

namespace kesp::CrashReporting
{

struct Session
{
    std::mutex mutex;
    std::atomic<bool> started{false};
    bool stopped = false;
    bool isHandlerProcess = false;
    Options options;
    Detail::SharedState* block = nullptr;
    bool blockReady = false;
    int blockFd = -1;
    pid_t handlerPid = 0;
    // The wait for the handler's ready byte runs here, off the message thread; stop cancels it through the
    // eventfd and joins it.
    Threads::Thread readyWait;
    int cancelReadyWaitFd = -1;
    std::atomic<bool> handlerReady{false};
    // Set by the wait when it ended a handler that never became ready.
    std::atomic<bool> handlerReaped{false};
    bool hangWatchRunning = false;
};

Session& session();

} // namespace kesp::CrashReporting
