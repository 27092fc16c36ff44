// The handler process on its own: the test stands in for the application, hands the real handler a block
// and sends it events.
#include "kesp/crash/crash_capture_testing.h"
#include "kesp/crash/crash_reporting.h"
#include "kesp/crash/handler.h"
#include "kesp/crash/handler_launch.h"
#include "kesp/crash/shared_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesp::CrashReporting
{
namespace
{

using namespace Detail;

// Plays the application's side: owns a shared block in anonymous memory whose descriptor is passed
// to launchHandler. A test fills the block before it sends an event.
class StandInApplication
{
public:
    StandInApplication()
    {
        // The handler receives this only as the duplicate spawnHandler places on descriptor 3; the
        // original closes on exec.
        fd = ::memfd_create("block", MFD_CLOEXEC);
        EXPECT_EQ(::ftruncate(fd, sharedStateSize), 0);
        // The mapping has to be shared, or the handler would not see what the test writes. New
        // memfd pages read as zero, so just the magic and the version must be set for an otherwise
        // empty block.
        block = static_cast<SharedState*>(::mmap(nullptr, sharedStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        block->magic = sharedMagic;
        block->layoutVersion = sharedLayoutVersion;
    }
    ~StandInApplication()
    {
        ::munmap(block, sharedStateSize);
        ::close(fd);
    }

    int fd = -1;
    SharedState* block = nullptr;
};

// The caller has to kill and reap the child; left alone it ends after 60 seconds.
pid_t startSleep()
{
    pid_t pid = -1;
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// Sends a crash event with a process id in the block that is not the handler's parent, which is
// this test. The handler must still write its report and exit with 0, but neither kill nor trace
// the named process.
TEST(CrashHandlerProcess, KillsNothingButItsOwnParent)
{
    const pid_t sleeper = startSleep();
    struct Case
    {
        const char* name;
        std::uint64_t processId;
    };
    const Case cases[] = {{"no process", 0}, {"init", 1}, {"a live process that is not the parent", std::uint64_t(sleeper)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh database for each case, so the count of one report below covers this case alone.
        Testing::TemporaryFolder folder;
        StandInApplication application;
        application.block->processId = c.processId;
        copyText(application.block->crash.reason, 64, "SIGSEGV");
        const auto launch = launchHandler(
            makeHandlerCommandLine(KESP_CRASH_PROGRAM_PATH, FilePath(folder / "db"), true, {}), application.fd,
            std::chrono::seconds(30));
        ASSERT_GT(launch.pid, 0);
        const char crash = 'C';
        // MSG_NOSIGNAL turns a handler that is already gone into a failed send instead of a
        // SIGPIPE that ends the test.
        ASSERT_EQ(::send(launch.eventFd, &crash, 1, MSG_NOSIGNAL), 1);
        const int status = finishHandler(launch.pid, std::chrono::seconds(60));
        ::close(launch.eventFd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        int sleeperStatus = 0;
        // With WNOHANG, 0 means the child is still running; a killed sleeper would give its pid
        // here.
        EXPECT_EQ(::waitpid(sleeper, &sleeperStatus, WNOHANG), 0);
        const auto reports = ReportDatabase(FilePath(folder / "db")).readPendingReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].reason, "SIGSEGV");
        // Tracing was allowed on the command line, so the missing minidump comes from the process
        // id that does not match.
        EXPECT_TRUE(reports[0].minidumpPath.isEmpty());
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

// Checks that one handler serves several hang events and ends by itself once the channel closes.
TEST(CrashHandlerProcess, HangEventsGiveReportsUntilTheEndOfTheChannel)
{
    Testing::TemporaryFolder folder;
    StandInApplication application;
    auto& hang = application.block->hang;
    hang.stallCount = 2;
    hang.stalls[0] = {11, "main", 12345, 1, 0, {0x10}};
    hang.stalls[1] = {12, "worker", 10100, 0, 0, {}};
    const auto launch = launchHandler(makeHandlerCommandLine(KESP_CRASH_PROGRAM_PATH, FilePath(folder / "db"), false, {}),
                                      application.fd, std::chrono::seconds(30));
    ASSERT_GT(launch.pid, 0);
    const char events[] = {'H', 'H'};
    // Two bytes in one send are two events on a stream socket. The shutdown that follows gives the
    // handler end of file after it has read both.
    ASSERT_EQ(::send(launch.eventFd, events, 2, MSG_NOSIGNAL), 2);
    ::shutdown(launch.eventFd, SHUT_WR);
    const int status = finishHandler(launch.pid, std::chrono::seconds(60));
    ::close(launch.eventFd);
    // A handler that outlived the 60 seconds would have been killed by finishHandler, and
    // WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto reports = ReportDatabase(FilePath(folder / "db")).readPendingReports();
    ASSERT_EQ(reports.size(), 2u);
    // Both reports come from the same unchanged block, so the id has to differ by itself.
    EXPECT_NE(reports[0].id, reports[1].id);
    for (const auto& report : reports)
    {
        EXPECT_EQ(report.message, "main, worker threads unresponsive for 12.3 s");
        // The first stall's 12345 ms, also the longer of the two; the message shows it as 12.3 s.
        EXPECT_EQ(report.hangDuration, 12345);
        EXPECT_EQ(report.crashingThread.threadId, 11u);
        EXPECT_EQ(report.threadName, "main");
        ASSERT_EQ(report.crashingThread.frames.size(), 1u);
        EXPECT_EQ(report.crashingThread.frames[0].offset, 0x10u);
        EXPECT_EQ(report.stalledThreads.size(), 2u);
    }
}

TEST(CrashHandlerProcess, RefusesWrongModesAndBlocks)
{
    Testing::TemporaryFolder folder;
    StandInApplication application;
    auto argv = makeHandlerCommandLine(KESP_CRASH_PROGRAM_PATH, FilePath(folder / "db"), false, {});
    // Entry 3 of the command line is the mode, as CommandLineShape shows. A refusal sends no 'R',
    // so launchHandler reaps the child and returns -1.
    argv[3] = "inherited-descriptors-mach-handshake";
    EXPECT_EQ(launchHandler(argv, application.fd, std::chrono::seconds(30)).pid, -1);
    application.block->magic = 0;
    EXPECT_EQ(launchHandler(makeHandlerCommandLine(KESP_CRASH_PROGRAM_PATH, FilePath(folder / "db"), false, {}),
                            application.fd, std::chrono::seconds(30))
                  .pid,
              -1);
}

TEST(CrashHandlerProcess, CommandLineShape)
{
    // The \"--\" stays even when no application arguments follow it.
    EXPECT_EQ(makeHandlerCommandLine("/bin/app", FilePath("/db"), true, {"a", "b"}),
              (Zu::Vector<std::string>{"/bin/app", "--kesp-crash-handler", "/db", "inherited-descriptors-ptrace", "--",
                                       "a", "b"}));
    EXPECT_EQ(makeHandlerCommandLine("/bin/app", FilePath("/db"), false, {}),
              (Zu::Vector<std::string>{"/bin/app", "--kesp-crash-handler", "/db", "inherited-descriptors", "--"}));
}

TEST(CrashHandlerProcess, HangMessages)
{
    EXPECT_EQ(describeHang({{1, "main", {}}}, 10500), "main thread unresponsive for 10.5 s");
    // An empty list takes the plural form with no names, hence the leading space.
    EXPECT_EQ(describeHang({}, 0), " threads unresponsive for 0.0 s");
    EXPECT_EQ(describeHang({{1, "main", {}}, {2, "worker", {}}}, 12345), "main, worker threads unresponsive for 12.3 s");
}

} // namespace
} // namespace kesp::CrashReporting
