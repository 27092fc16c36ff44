// Finding out that the message thread has stopped responding. The thread's watch record is stamped when
// its GLib loop wakes and by a heartbeat of delayed calls; a watchdog thread looks once per heartbeat
// interval and, for a thread silent beyond the threshold, captures its stack through a real-time signal,
// writes a stall record and sends 'H' to the handler. The application goes on running.
#pragma once

#include "kesp/crash/shared_state.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kesp::CrashReporting::Detail
{

// For each watched-thread index, the lastActivityMs of the last stall reported, so one silent period is
// reported once.
using StallTracker = std::array<std::uint64_t, 32>;

struct StallCandidate
{
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    std::uint64_t stalledForMs = 0;

    friend bool operator==(const StallCandidate&, const StallCandidate&) = default;
};

// CLOCK_MONOTONIC in milliseconds: the clock of every watch record.
std::uint64_t monotonicNowMs();

// The threads silent since their last report. Returned (and remembered in the tracker) only when one of
// them has been silent for the threshold plus a whole interval; with them every thread silent for the
// threshold plus half an interval.
std::vector<StallCandidate> takeNewStalls(const SharedHangInfo& hang, StallTracker& tracker, std::uint64_t now);

// Message thread: claims watch record 0 for the calling thread ("main"), with its stack bounds.
void registerWatchedThread(SharedHangInfo& hang);

// Message thread: wraps the default GLib context's poll function, so record 0 reads waiting while the
// loop sleeps and is stamped when it wakes. Installed once per process; stop switches it off.
void observeEventWaitsOnCurrentThread(SharedWatchedThread& record);
void stopObservingEventWaits();

// Message thread: stamps record 0 every interval while heartbeatActive is set.
void scheduleHeartbeat(SharedHangInfo& hang);

// Starts the watchdog thread unless it runs; stop joins it.
void startHangWatchdog(SharedState& block);
void stopHangWatchdog();

// 'H' to the handler; false without an event channel or while a crash is being recorded.
bool notifyHandlerOfHang();

// Whether a debugger (any tracer) is attached to this process; false when that cannot be read.
bool isBeingTraced();

} // namespace kesp::CrashReporting::Detail
