/*
 * Checks stall detection at two levels. The first tests fill a SharedHangInfo by hand and pass
 * takeNewStalls a chosen clock value, so limits are tested to the millisecond without waiting. The
 * others run a separate program with a threshold of 200 ms and an interval of 50 ms, follow it
 * through the lines it prints, and then read the report database it leaves in a temporary folder.
 * The last test also stops or traces that program from outside, where silence must not count as a
 * hang.
 */
#include "kesp/crash/crash_capture_testing.h"
#include "kesp/crash/hang_watch.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>

namespace kesp::CrashReporting
{
namespace
{

using Detail::SharedHangInfo;
using Detail::StallCandidate;
using Detail::StallTracker;

std::unique_ptr<SharedHangInfo> hangInfo(std::int64_t threshold, std::int64_t interval)
{
    auto hang = std::make_unique<SharedHangInfo>();
    *hang = {};
    hang->hangThresholdMs = threshold;
    hang->heartbeatIntervalMs = interval;
    return hang;
}

// Fills one record the way takeNewStalls reads it. The generation of 3 comes back in the expected
// candidates, so the two have to change together.
void watch(SharedHangInfo& hang, std::uint32_t index, std::uint64_t lastActivity, std::uint32_t waiting = 0)
{
    hang.threads[index].state = 2;
    hang.threads[index].generation = 3;
    hang.threads[index].lastActivityMs = lastActivity;
    hang.threads[index].waiting = waiting;
}

// With a threshold of 10000 and an interval of 500, a silence of 10500 sets off a report and one
// of 10250 is enough to join it. At 11800 thread 0 has been silent for 10800 and thread 1 for
// 10500, so both are returned. At 11499 thread 0 has reached 10499, enough to join but not to set
// off a report.
TEST(TakeNewStalls, ReportsEachSilentPeriodOnceWhenOneThreadIsLongEnough)
{
    struct Case
    {
        const char* name;
        std::uint64_t now;
        std::vector<StallCandidate> expected;
    };
    // Thread 0 silent since 1000, thread 1 since 1300, thread 2 waits in its loop, thread 3 never active.
    const Case cases[] = {
        {"below threshold plus half an interval", 1000 + 10249, {}},
        {"only half an interval beyond", 1000 + 10499, {}},
        {"a whole interval beyond, with the other thread", 1000 + 10500 + 300,
         {{0, 3, 10800}, {1, 3, 10500}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto hang = hangInfo(10000, 500);
        watch(*hang, 0, 1000);
        watch(*hang, 1, 1300);
        watch(*hang, 2, 1, 1);
        watch(*hang, 3, 0);
        StallTracker tracker{};
        EXPECT_EQ(Detail::takeNewStalls(*hang, tracker, c.now), c.expected);
        // The same period is never reported twice.
        EXPECT_TRUE(Detail::takeNewStalls(*hang, tracker, c.now + 5000).empty() || c.expected.empty());
    }
}

TEST(TakeNewStalls, NothingWithoutThresholdOrForSuppressedOrFutureStamps)
{
    auto off = hangInfo(0, 500);
    watch(*off, 0, 1);
    StallTracker tracker{};
    EXPECT_TRUE(Detail::takeNewStalls(*off, tracker, 100000).empty());

    auto hang = hangInfo(100, 50);
    watch(*hang, 0, 5000);
    // The stamp lies 1000 ms ahead of this clock value. A plain unsigned subtraction would wrap to
    // an enormous silence, so a stamp in the future has to count as no silence.
    EXPECT_TRUE(Detail::takeNewStalls(*hang, tracker, 4000).empty());
    hang->threads[0].suppressed = 1;
    EXPECT_TRUE(Detail::takeNewStalls(*hang, tracker, 9000).empty());
    // The same period is still reportable once suppression ends, so the suppressed look must not
    // have marked it in the tracker.
    hang->threads[0].suppressed = 0;
    EXPECT_EQ(Detail::takeNewStalls(*hang, tracker, 9000).size(), 1u);
    // Activity starts a new period, which is reported again.
    hang->threads[0].lastActivityMs = 9500;
    EXPECT_EQ(Detail::takeNewStalls(*hang, tracker, 20000).size(), 1u);
}

TEST(HangWatch, BlockedMessageThreadGivesOneReportPerSilentPeriodAndLives)
{
    Testing::TemporaryFolder folder;
    const FilePath database(folder / "db");
    std::vector<std::string> output;
    EXPECT_EQ(Testing::runCrashProgram(database, {"hang", "200", "50"}, &output), 0);
    EXPECT_EQ(output, (std::vector<std::string>{"started", "survived"}));
    const auto reports = ReportDatabase(database).readPendingReports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports)
    {
        EXPECT_EQ(report.kind, ReportKind::hang);
        EXPECT_EQ(report.reason, "Hang");
        EXPECT_TRUE(report.message.starts_with("main thread unresponsive for ")) << report.message;
        // 225 is the threshold of 200 plus half of the 50 ms interval, the shortest silence a
        // reported thread can have.
        EXPECT_GE(report.hangDuration, 225);
        EXPECT_EQ(report.threadName, "main");
        ASSERT_EQ(report.stalledThreads.size(), 1u);
        const auto& frames = report.crashingThread.frames;
        EXPECT_EQ(Testing::findFrameNaming(frames, "blockMessageThread(std::chrono::duration<long, std::ratio<1l, 1000l> >)"), 0u)
            << Testing::describeFrames(frames);
    }
    EXPECT_FALSE(Files::exists(database.getChild("crashed-last-run")));
    EXPECT_FALSE(Files::exists(database.getChild("session.active")));
}

TEST(HangWatch, IdleOrBusyMessageThreadIsNeverReported)
{
    for (const char* what : {"idle", "busy"})
    {
        SCOPED_TRACE(what);
        Testing::TemporaryFolder folder;
        const FilePath database(folder / "db");
        std::vector<std::string> output;
        EXPECT_EQ(Testing::runCrashProgram(database, {what, "200", "50"}, &output), 0);
        EXPECT_EQ(output, (std::vector<std::string>{"started", "done"}));
        EXPECT_TRUE(ReportDatabase(database).readPendingReports().empty());
    }
}

} // namespace
} // namespace kesp::CrashReporting

namespace kesp::CrashReporting
{
namespace
{

// Waits for the traced program to stop and lets it go on untraced, handing back a signal it was stopped
// for.
void detachFrom(pid_t pid)
{
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    int status = 0;
    // PTRACE_DETACH needs a stopped tracee, so the stop is collected first. If that fails,
    // ASSERT_EQ leaves only this helper and the calling test goes on.
    ASSERT_EQ(::waitpid(pid, &status, __WALL), pid);
    // A stop with an event number above the low 16 bits comes from ptrace itself and has no signal
    // to pass on: status 0x80057f has event 0x80, which gives 0. Status 0x0e7f is a stop for
    // signal 14, which has to be handed back on detaching or the program would never receive it.
    const int signal = WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    EXPECT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(std::intptr_t(signal))), 0);
}

TEST(HangWatch, StoppedOrTracedProcessIsNeverReported)
{
    {
        SCOPED_TRACE("stopped");
        Testing::TemporaryFolder folder;
        kesp::Testing::ChildProcess program({KESP_CRASH_PROGRAM_PATH, folder / "db", "busy", "200", "50"});
        EXPECT_EQ(program.readLine(), "started");
        program.kill(SIGSTOP);
        // 600 ms is well past the 250 ms at which a silent thread is due for a report, so a
        // watchdog that counted stopped time would show up here.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        program.kill(SIGCONT);
        EXPECT_EQ(program.readLine(), "done");
        EXPECT_EQ(program.wait(), 0);
        EXPECT_TRUE(ReportDatabase(FilePath(folder / "db")).readPendingReports().empty());
    }
    {
        SCOPED_TRACE("traced");
        Testing::TemporaryFolder folder;
        kesp::Testing::ChildProcess program({KESP_CRASH_PROGRAM_PATH, folder / "db", "hang", "200", "50"});
        EXPECT_EQ(program.readLine(), "started");
        // PTRACE_SEIZE attaches without stopping the program, so its blocks run on as usual, and
        // PTRACE_INTERRUPT works only on a tracee attached this way.
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, program.pid(), nullptr, nullptr), 0);
        // Both blocks run while the program is traced.
        EXPECT_EQ(program.readLine(), "survived");
        detachFrom(program.pid());
        EXPECT_EQ(program.wait(), 0);
        EXPECT_TRUE(ReportDatabase(FilePath(folder / "db")).readPendingReports().empty());
    }
}

} // namespace
} // namespace kesp::CrashReporting
