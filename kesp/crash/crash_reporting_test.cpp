// Start and stop as an application sees them, through the test program and its real handler process.
#include "kesp/crash/crash_capture_testing.h"
#include "kesp/crash/crash_reporting.h"
#include "kesp/testing/child_process.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace kesp::CrashReporting
{
namespace
{

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Written straight into the database from the test process, as an earlier run would have left it.
// The report comes back so that a test can name its generated id in the expected output.
CrashReport pendingReport(const ReportDatabase& database, std::int64_t timestamp, const char* reason)
{
    CrashReport report;
    report.id = createReportId();
    report.timestamp = timestamp;
    report.reason = reason;
    EXPECT_TRUE(database.writeReport(report));
    return report;
}

// Builds what a previous run leaves behind, three pending reports and a session marker, and then
// lets the test program start on it. The exact output shows which callbacks ran and in what order.
TEST(CrashReportingStart, PreviousRunIsReportedThroughTheCallbacksInOrder)
{
    struct Case
    {
        const char* name;
        // Decides whether a report belongs to the ended run. The reports carry the times 100, 200
        // and 300: a run started at 5000 has none after it, so its exit is unreported, while one
        // started at 150 is covered by those of 200 and 300.
        std::int64_t markerStart;
        bool unreported;
    };
    const Case cases[] = {
        {"a run that ended without a report", 5000, true},
        {"a run whose crash was reported", 150, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Testing::TemporaryFolder folder;
        const ReportDatabase database(FilePath(folder / "db"));
        const auto first = pendingReport(database, 100, "SIGSEGV");
        // The id is not kept, because this report gets no line of its own in the expected output.
        pendingReport(database, 200, "throw");
        const auto third = pendingReport(database, 300, "SIGABRT");
        database.writeSessionMarker({4242, c.markerStart, "then"});

        Lines output;
        EXPECT_EQ(Testing::runCrashProgram(database.getDirectory(), {"callbacks"}, &output), 0);
        // Must be an assertion that ends the test: the range built from begin() + 2 below would be
        // invalid with fewer lines.
        ASSERT_GE(output.size(), 2u);
        EXPECT_EQ(output[0], "started");
        EXPECT_TRUE(output[1].starts_with("handler ")) << output[1];
        Lines expected;
        if (c.unreported)
            expected.push_back("unreportedExit 4242");
        // The second report's callback throws; the third still comes.
        expected.push_back("pendingReportFound " + first.id);
        expected.push_back("pendingReportFound " + third.id);
        EXPECT_EQ(Lines(output.begin() + 2, output.end()), expected);
        // A normal exit removes this run's marker; the reports stay pending.
        EXPECT_FALSE(fs::exists(folder / "db/session.active"));
        EXPECT_EQ(database.readPendingReports().size(), 3u);
    }
}

// Minidumps hold raw stack memory: the database is the user's alone, also when an older build left it open.
TEST(CrashReportingStart, TheDatabaseAndItsPendingFolderAreTheUsersAlone)
{
    // The second round makes the folders beforehand with 0755, so start has to tighten existing
    // permissions as well as create new folders properly.
    for (const bool leftOpen : {false, true})
    {
        SCOPED_TRACE(leftOpen ? "left open by an older build" : "made by this start");
        Testing::TemporaryFolder folder;
        const fs::path root = folder / "db";
        if (leftOpen)
        {
            fs::create_directories(root / "pending");
            // Set explicitly, because the mode that create_directories leaves depends on the umask
            // of whoever runs the test.
            fs::permissions(root, fs::perms(0755));
            fs::permissions(root / "pending", fs::perms(0755));
        }
        Lines output;
        EXPECT_EQ(Testing::runCrashProgram(FilePath(root), {"stop"}, &output), 0);
        EXPECT_EQ(output, (Lines{"started", "stopped"}));
        for (const fs::path& path : {root, root / "pending"})
        {
            // The comparison is for equality, so a mode that is too narrow fails too. The cast
            // makes a failure print a plain number, in decimal: 0700 shows as 448 and 0755 as 493.
            EXPECT_EQ(int(fs::status(path).permissions() & fs::perms::all), 0700) << path;
        }
    }
}

// The exit status 3 goes with the "no handler" line, where start returned false. The 5000 ms in
// the message matches the default of Options::handlerStartTimeout, so the two have to change
// together.
TEST(CrashReportingStart, MissingHandlerIsReportedAndCaptureStillStarts)
{
    Testing::TemporaryFolder folder;
    Lines output;
    EXPECT_EQ(Testing::runCrashProgram(FilePath(folder / "db"), {"callbacks"}, &output,
                                       {"CRASH_PROGRAM_HANDLER=/nonexistent/handler"}),
              3);
    EXPECT_EQ(output, (Lines{"no handler",
                             "handlerUnavailable the handler process /nonexistent/handler did not start within 5000 ms"}));
}

// The limits are exclusive and tried at their edges: a key of 63 bytes fits and one of 64 does
// not. The other lines follow the life cycle, from a tag set before start to a start after stop.
TEST(CrashReportingStart, TagsUsersAndRepeatedStartsHaveTheirLimits)
{
    Testing::TemporaryFolder folder;
    Lines output;
    EXPECT_EQ(Testing::runCrashProgram(FilePath(folder / "db"), {"tags"}, &output), 0);
    EXPECT_EQ(output, (Lines{"before start refused", "started", "key of 63 stored", "key of 64 refused",
                             "value of 512 refused", "email of 256 refused", "second start refused",
                             "start after stop refused"}));
}

// A handler that cannot end by itself leaves stop with its last resort, the kill after 5 s, so
// this test may take about that long.
TEST(CrashReportingStart, StopEndsAHandlerThatNoLongerRuns)
{
    Testing::TemporaryFolder folder;
    Lines output;
    EXPECT_EQ(Testing::runCrashProgram(FilePath(folder / "db"), {"stop-stopped-handler"}, &output), 0);
    EXPECT_EQ(output, (Lines{"started", "handler gone"}));
}

TEST(CrashReportingStart, HandlerGetsItsCommandLineAndOnlyItsDescriptors)
{
    Testing::TemporaryFolder folder;
    const std::string database = folder / "db";
    kesp::Testing::ChildProcess program({KESP_CRASH_PROGRAM_PATH, database, "arguments"});
    EXPECT_EQ(program.readLine(), "started");
    const auto line = program.readLine();
    ASSERT_TRUE(line.starts_with("handler ")) << line;
    // Skips the 8 characters of "handler ", which leaves the process id.
    const std::string pid = line.substr(8);

    std::string cmdline = Files::readFile(FilePath("/proc/" + pid + "/cmdline"));
    Lines argv;
    // The kernel ends every argument with a NUL, the last one included, so the loop needs no step
    // for a remainder. "a\0bc\0" gives "a" from 0 to 1 and "bc" from 2 to 4, and the search from 5
    // finds nothing.
    for (std::size_t start = 0, end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
        argv.push_back(cmdline.substr(start, end - start));
    EXPECT_EQ(argv, (Lines{KESP_CRASH_PROGRAM_PATH, "--kesp-crash-handler", database, "inherited-descriptors-ptrace",
                           "--", "first", "second"}));
    // Taken afresh at each call, since the handler may still be closing descriptors. The error
    // code keeps an entry that vanishes between listing and reading its link from throwing.
    const auto descriptors = [&]
    {
        std::set<int> inherited;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", error))
        {
            // Beyond what it inherited the handler holds only the pidfd of its parent; one closing meanwhile
            // is left out.
            const auto target = fs::read_symlink(entry.path(), error);
            if (!error && target != "anon_inode:[pidfd]")
                inherited.insert(std::stoi(entry.path().filename().string()));
        }
        return inherited;
    };
    // The ready pipe (5) is closed right after 'R' went out, which the parent may read first.
    const std::set<int> expected{0, 1, 2, 3, 4};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptors() != expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lists the descriptors once more after the polling, so that a timeout fails here and prints
    // the set that was found.
    EXPECT_EQ(descriptors(), expected);

    program.writeLine("go");
    EXPECT_EQ(program.wait(), 0);
    // A zombie still has its entry in /proc, so the missing one shows that the handler was reaped
    // as well as ended.
    EXPECT_FALSE(fs::exists("/proc/" + pid + "/cmdline"));
}

// A handler that comes up only once the test opens its gate, as a handler still loading its libraries
// on a busy machine would.
struct GatedHandler
{
    explicit GatedHandler(const fs::path& folder) : script(folder / "gated-handler"), gate(folder / "gate")
    {
        // exec replaces the shell under the same process id, so the handler still has the
        // application as its parent, which claimParent checks. "$@" hands on the arguments
        // unchanged, and the inherited descriptors stay open across it.
        std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                              << "' ]; do sleep 0.02; done\nexec '" << KESP_CRASH_PROGRAM_PATH << "' \"$@\"\n";
        // The temporary stream above is closed at the end of its statement, so the script is whole
        // before it becomes executable.
        fs::permissions(script, fs::perms::owner_all);
    }
    void open() const { std::ofstream(gate) << "open"; }

    fs::path script;
    fs::path gate;
};

// Gone, or left for a parent's parent to reap; a handler nobody ended keeps waiting at its gate.
bool hasEnded(const std::string& pid)
{
    const Time::Deadline deadline(std::chrono::seconds(20));
    for (;;)
    {
        std::string state;
        // The third word of the stat line is the state, as in "4242 (gated-handler) S". This
        // relies on a process name without spaces. When the process is gone nothing is read and
        // the state stays empty.
        std::ifstream("/proc/" + pid + "/stat") >> state >> state >> state;
        if (state.empty() || state == "Z")
            return true;
        if (deadline.hasPassed())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(CrashReportingStart, AHandlerSlowToComeUpHoldsNothingAndStillCatchesAnEarlyCrash)
{
    enum class Then
    {
        crashThenOpenGate,
        stop,
        waitForUnavailable,
    };
    struct Case
    {
        const char* name;
        const char* what;
        // The handler's time budget in milliseconds; null leaves the variable unset, so the
        // program uses its own.
        const char* waitMs;
        Then then;
    };
    const Case cases[] = {
        // The program faults right after start returns, long before the handler's budget ends.
        {"a crash before the handler is ready", "null-write", nullptr, Then::crashThenOpenGate},
        {"a crash whose handler comes up after its budget", "null-write", "2000", Then::crashThenOpenGate},
        {"a stop before the handler is ready", "stop-unready-handler", nullptr, Then::stop},
        {"a handler never ready within its budget", "unavailable", "300", Then::waitForUnavailable},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Testing::TemporaryFolder folder;
        const GatedHandler handler{fs::path(folder.path())};
        // Going through env sets the variables for the child alone and leaves the test process's
        // environment untouched.
        std::vector<std::string> argv{"env", Testing::crashSanitizerOptions(),
                                      "CRASH_PROGRAM_HANDLER=" + handler.script.string()};
        if (c.waitMs != nullptr)
            argv.push_back(std::string("CRASH_PROGRAM_HANDLER_WAIT_MS=") + c.waitMs);
        argv.insert(argv.end(), {KESP_CRASH_PROGRAM_PATH, folder / "db", c.what});
        kesp::Testing::ChildProcess program(argv);
        // Said by the message thread right after start, while the handler still waits at its gate.
        ASSERT_EQ(program.readLine(), "started");
        switch (c.then)
        {
        case Then::crashThenOpenGate:
        {
            // A budget that ends while the application waits for its handler does not end the handler.
            if (c.waitMs != nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(c.waitMs) * 3 / 2));
            handler.open();
            const int status = program.wait();
            // The program may die of its own fault (128 + 11 = 139) or of the SIGKILL the handler
            // sends once the report is written (128 + 9 = 137). Which comes first is a race.
            EXPECT_TRUE(status == 128 + SIGSEGV || status == 128 + SIGKILL) << status;
            const auto reports = Testing::waitForReports(FilePath(folder / "db"), 1);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].reason, "SIGSEGV");
            // Shows that the late handler wrote the report, and not the capture inside the
            // faulting process.
            EXPECT_EQ(reports[0].capturedBy, CapturedBy::handler);
            break;
        }
        case Then::stop:
            // Stop has reaped it; the gate stays shut.
            EXPECT_EQ(program.readLine(), "handler gone");
            EXPECT_EQ(program.wait(), 0);
            break;
        case Then::waitForUnavailable:
        {
            const std::string line = program.readLine();
            ASSERT_TRUE(line.starts_with("handler ")) << line;
            EXPECT_EQ(program.readLine(), "handlerUnavailable the handler process " + handler.script.string() +
                                              " did not start within " + c.waitMs + " ms");
            EXPECT_EQ(program.wait(), 0);
            // Polled, because the handler's end and its reaping may come slightly after the
            // callback's line.
            EXPECT_TRUE(hasEnded(line.substr(8)));
            break;
        }
        }
    }
}

} // namespace
} // namespace kesp::CrashReporting
