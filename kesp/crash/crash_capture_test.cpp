// Real crashes: the test program starts crash reporting with its own executable as the handler, then
// fails in one of the ways below; the test reads the report the handler left and opens the minidump in
// lldb.
#include "kesp/crash/crash_capture_testing.h"

#include "kesp/core/time.h"
#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/inotify.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kesp::CrashReporting
{
namespace
{

struct CrashCase
{
    const char* what;
    const char* reason;
    const char* message;
    // The function the report's frames must name, as addr2line -f -C names it.
    const char* function;
    const char* lldbSignal;
};

const CrashCase crashCases[] = {
    {"null-write", "SIGSEGV", "", "crashByNullWrite()", "SIGSEGV"},
    {"thread-write", "SIGSEGV", "", "crashByNullWrite()", "SIGSEGV"},
    {"abort", "SIGABRT", "", "crashByAbort()", "SIGABRT"},
    {"runtime-error", "std::terminate", "std::runtime_error: the widget broke", "throwRuntimeError()", "SIGABRT"},
    {"non-standard", "std::terminate", "unknown exception", "throwNonStandard()", "SIGABRT"},
    {"terminate", "std::terminate", "", "crashByTerminate()", "SIGABRT"},
    {"stack-overflow", "SIGSEGV", "", "overflowStack(int)", "SIGSEGV"},
    {"trap", "SIGTRAP", "", "crashByTrap()", "SIGTRAP"},
};

class CrashCapture : public testing::TestWithParam<CrashCase>
{
};

TEST_P(CrashCapture, OneReportNamesTheFaultAndTheMinidumpOpens)
{
    const auto& c = GetParam();
    Testing::TemporaryFolder folder;
    const FilePath database(folder / "db");
    const int status = Testing::runCrashProgram(database, {c.what});
    EXPECT_EQ(status, 128 + SIGKILL);

    const auto reports = Testing::waitForReports(database, 1);
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports[0];
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.kind, ReportKind::crash);
    EXPECT_EQ(report.capturedBy, CapturedBy::handler);
    EXPECT_EQ(report.platform, "Linux");
    EXPECT_EQ(report.tags.at("channel"), "beta");
    EXPECT_EQ(report.user, (User{"u-1", "ann@example.com", "ann"}));
    EXPECT_EQ(report.metadata.at("arch"), "x86_64");
    EXPECT_TRUE(Files::isFile(database.getChild("crashed-last-run")));
    EXPECT_NE(report.crashingThread.threadId, 0u);

    // The exception's throw site comes first; a signal's frames begin at the faulting instruction.
    const auto& frames = report.crashingThread.frames;
    ASSERT_FALSE(frames.empty());
    const auto named = Testing::findFrameNaming(frames, c.function);
    ASSERT_NE(named, frames.size()) << Testing::describeFrames(frames);
    const bool returnAddress = named > 0 || report.reason == std::string("std::terminate");
    EXPECT_EQ(Testing::addr2lineFunction(frames[named], returnAddress), c.function);
    if (std::string_view(c.what) == "null-write" || std::string_view(c.what) == "runtime-error")
    {
        EXPECT_EQ(named, 0u) << Testing::describeFrames(frames);
    }
    if (std::string_view(c.reason) == "std::terminate" && std::string_view(c.what) != "terminate")
    {
        EXPECT_FALSE(report.terminateFrames.empty());
    }

    ASSERT_FALSE(report.minidumpPath.isEmpty());
    EXPECT_EQ(report.minidumpPath, report.folder.getChild("minidump.dmp"));
    const auto lldb = Testing::runLldb(report.minidumpPath);
    EXPECT_NE(lldb.find(std::string("stop reason = signal ") + c.lldbSignal), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("tid = " + std::to_string(report.crashingThread.threadId)), std::string::npos) << lldb;
    for (const auto& frame : frames)
    {
        if (!frame.moduleUuid.empty())
        {
            EXPECT_NE(lldb.find(frame.moduleUuid), std::string::npos) << frame.modulePath << "\n" << lldb;
        }
    }
    const auto bt = lldb.substr(lldb.find("(lldb) bt"));
    const std::string bareName = std::string(c.function).substr(0, std::string(c.function).find('('));
    EXPECT_NE(bt.find(bareName), std::string::npos) << bt;
}

// The repeats of an error that the log held back were missing from the report's copy of the log, though
// they are often what led to the crash.
TEST(CrashCaptureLog, TheReportsLogHoldsTheCountOfRepeatsHeldBackBeforeTheCrash)
{
    Testing::TemporaryFolder folder;
    const FilePath database(folder / "db");
    const std::string log = folder / "app.log";
    const int status =
        Testing::runCrashProgram(database, {"log-then-null-write"}, nullptr, {"CRASH_PROGRAM_ATTACHMENT=" + log});
    EXPECT_EQ(status, 128 + SIGKILL);
    const auto reports = Testing::waitForReports(database, 1);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].attachments.size(), 1u);
    const std::string copy =
        Files::readFile(reports[0].folder.getChild("attachments").getChild(reports[0].attachments[0].getFileName()));
    EXPECT_EQ(std::count(copy.begin(), copy.end(), '\n'), 21) << copy;
    EXPECT_NE(copy.find(" | [gpu] device lost, code 0 … and 80 more in the last minute\n"), std::string::npos) << copy;
}

// The byte ranges the minidump's directory and memory list name all lie inside the file.
bool isWholeMinidump(const std::filesystem::path& path)
{
    const std::string bytes = Files::readFile(FilePath(path));
    const auto word = [&](std::size_t at)
    {
        std::uint32_t value = 0;
        if (at + 4 <= bytes.size())
            std::memcpy(&value, bytes.data() + at, 4);
        return std::uint64_t(value);
    };
    if (bytes.size() < 92 || bytes.compare(0, 4, "MDMP") != 0 || word(8) != 5)
        return false;
    for (std::size_t entry = 32; entry < 92; entry += 12)
    {
        if (word(entry + 8) + word(entry + 4) > bytes.size())
            return false;
        if (word(entry) != 5) // the memory list: the threads' stacks
            continue;
        const std::uint64_t list = word(entry + 8);
        for (std::uint64_t i = 0; i < word(list); ++i)
            if (word(list + 4 + 16 * i + 12) + word(list + 4 + 16 * i + 8) > bytes.size())
                return false;
    }
    return true;
}

// A minidump is far larger than its report: on a disk with little room left the report survives, and no
// report, then or at the next start, names a truncated minidump. A disk that held the minidump keeps it:
// the copy of a log gives way first, whatever room the copy left for the report's last write.
TEST(FullDisk, EachCrashKeepsAWholeMinidumpWhenItFitsAndOtherwiseSaysItIsLost)
{
    struct Case
    {
        int freeKiB;
        int logKiB; // 0: nothing attached
        bool minidumpKept;
    };
    std::vector<Case> cases = {{0, 0, false}, {40, 0, false}, {300, 0, true}};
    // The minidump takes about 48 KiB and the report a page: somewhere in this sweep the log's copy fits
    // and leaves no room to write the report again.
    for (int logKiB = 172; logKiB <= 300; logKiB += 4)
        cases.push_back({300, logKiB, true});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.freeKiB) + " KiB free, a log of " + std::to_string(c.logKiB) + " KiB");
        Testing::TemporaryFolder folder;
        std::filesystem::create_directory(folder / "mnt");
        std::vector<std::string> environment;
        if (c.logKiB > 0)
        {
            Files::writeFile(FilePath(folder / "app.log"), [&]
                             {
                                 std::string log;
                                 for (int i = 0; i < c.logKiB * 16; ++i)
                                     log += std::string(63, char('a' + i % 26)) + "\n";
                                 return log;
                             }());
            environment.push_back("CRASH_PROGRAM_ATTACHMENT=" + folder / "app.log");
        }
        std::vector<std::string> output;
        const int status = Testing::runProgram({FULL_DISK_PATH, std::to_string(c.freeKiB), folder / "mnt",
                                                folder / "db", KESP_CRASH_PROGRAM_PATH, "{db}", "null-write", ";;",
                                                KESP_CRASH_PROGRAM_PATH, "{db}", "stop"},
                                               &output, environment);
        if (status == 77)
            GTEST_SKIP() << "this machine gives no mount namespace for a small file system";
        ASSERT_EQ(status, 0);
        EXPECT_EQ(std::count(output.begin(), output.end(), "exit " + std::to_string(128 + SIGKILL)), 1);
        EXPECT_EQ(std::count(output.begin(), output.end(), "stopped"), 1);

        // Read from the copy taken at the end, after the second start settled what it found.
        const auto reports = ReportDatabase(FilePath(folder / "db")).readPendingReports();
        ASSERT_EQ(reports.size(), 1u);
        const auto& report = reports[0];
        const std::filesystem::path reportFolder = std::filesystem::path(folder / "db/pending") / report.id;
        EXPECT_EQ(!report.minidumpPath.isEmpty(), c.minidumpKept) << report.toJSON();
        if (report.minidumpPath.isEmpty())
        {
            ASSERT_TRUE(report.extra.contains("minidump")) << report.toJSON();
            EXPECT_TRUE(report.extra.at("minidump").starts_with("lost: ")) << report.extra.at("minidump");
        }
        else
        {
            EXPECT_EQ(report.minidumpPath.getFileName(), "minidump.dmp");
            EXPECT_TRUE(isWholeMinidump(reportFolder / "minidump.dmp"));
            EXPECT_FALSE(report.extra.contains("minidump"));
            EXPECT_EQ(report.capturedBy, CapturedBy::handler);
        }
        for (const auto& attachment : report.attachments)
            EXPECT_TRUE(std::filesystem::is_regular_file(reportFolder / "attachments" / attachment.getFileName()))
                << attachment.toString();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(reportFolder))
        {
            EXPECT_EQ(entry.path().filename().string().find("kesp-tmp"), std::string::npos) << entry.path();
        }
    }
}

// The crashed application waits for its handler to end it; a handler that dies instead must not leave
// the application frozen for the minute the wait allows.
TEST(HandlerDeath, AHandlerKilledWhileItWritesTheReportLetsTheApplicationDieAtOnce)
{
    Testing::TemporaryFolder folder;
    const std::filesystem::path pending = std::filesystem::path(folder / "db") / "pending";
    kesp::Testing::ChildProcess program(
        {"env", Testing::crashSanitizerOptions(), KESP_CRASH_PROGRAM_PATH, folder / "db", "crash-on-line"});
    ASSERT_EQ(program.readLine(), "started");
    const std::string line = program.readLine();
    ASSERT_TRUE(line.starts_with("handler ")) << line;
    const pid_t handler = pid_t(std::stoi(line.substr(8)));
    const int exited = int(::syscall(SYS_pidfd_open, program.pid(), 0));
    ASSERT_GE(exited, 0);

    program.writeLine("crash");
    // The handler makes the report's folder first; 5 ms later it is busy with the frames and the minidump.
    const kesp::Time::Deadline deadline(std::chrono::seconds(20));
    std::error_code error;
    while (std::filesystem::is_empty(pending, error) && !deadline.hasPassed())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(handler, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();

    struct pollfd end{exited, POLLIN, 0};
    const int ended = ::poll(&end, 1, 10000);
    const auto waited = std::chrono::steady_clock::now() - killed;
    ::close(exited);
    ASSERT_EQ(ended, 1) << "the application still runs 10 s after its handler died";
    EXPECT_LT(waited, std::chrono::seconds(1));
    const int status = program.wait();
    EXPECT_TRUE(status == 128 + SIGSEGV || status == 128 + SIGKILL) << status;
}

// The handler killed at each step of its work, as each file it writes is begun and as it is renamed into
// place: the first report, the minidump, each attachment's copy, the last report. The next start takes a whole
// minidump it finds, no temporary stays, and no report names a file that is not there.
TEST(HandlerDeath, AHandlerKilledAtAnyStepLeavesEveryWholeMinidumpToTheNextStart)
{
    struct Case
    {
        const char* step;
        // Where the step shows: "" the report's folder, "attachments" its copies; null: the handler is not
        // killed.
        const char* place;
        std::string name; // a temporary's name begins with it; a renamed file has it
        std::uint32_t event;
        int occurrence;
        bool minidumpWritten;
    } cases[] = {
        {"first report begun", "", "report.json.kesp-tmp-", IN_CREATE, 1, false},
        {"first report in place", "", "report.json", IN_MOVED_TO, 1, false},
        {"minidump begun", "", "minidump.dmp.kesp-tmp-", IN_CREATE, 1, false},
        {"minidump in place", "", "minidump.dmp", IN_MOVED_TO, 1, true},
        {"first copy begun", "attachments", "first.log.kesp-tmp-", IN_CREATE, 1, true},
        {"first copy in place", "attachments", "first.log", IN_MOVED_TO, 1, true},
        {"second copy begun", "attachments", "second.log.kesp-tmp-", IN_CREATE, 1, true},
        {"second copy in place", "attachments", "second.log", IN_MOVED_TO, 1, true},
        {"last report begun", "", "report.json.kesp-tmp-", IN_CREATE, 2, true},
        {"not killed", nullptr, "", 0, 0, true},
    };
    // Logs of some MiB, so each copy takes a while.
    std::string log;
    for (int i = 0; log.size() < (std::size_t(3) << 20); ++i)
        log += "line " + std::to_string(i) + " " + std::string(90, '.') + "\n";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.step);
        Testing::TemporaryFolder folder;
        const std::filesystem::path database = folder / "db";
        const std::filesystem::path pending = database / "pending";
        Files::writeFile(FilePath(folder / "first.log"), log);
        Files::writeFile(FilePath(folder / "second.log"), log);
        kesp::Testing::ChildProcess program({"env", Testing::crashSanitizerOptions(),
                                             "CRASH_PROGRAM_ATTACHMENT=" + folder / "first.log" + ":" +
                                                 folder / "second.log",
                                             KESP_CRASH_PROGRAM_PATH, database.string(), "crash-on-line"});
        ASSERT_EQ(program.readLine(), "started");
        const std::string line = program.readLine();
        ASSERT_TRUE(line.starts_with("handler ")) << line;
        const pid_t handler = pid_t(std::stoi(line.substr(8)));

        const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(events, 0);
        const int pendingWatch = ::inotify_add_watch(events, pending.c_str(), IN_CREATE | IN_ONLYDIR);
        ASSERT_GE(pendingWatch, 0);
        std::map<int, std::string> places;
        std::filesystem::path madeFolder;
        // The attachments folder is made right after the report's: watched whichever is seen first.
        const auto watchAttachments = [&]
        {
            if (const int watch = ::inotify_add_watch(events, (madeFolder / "attachments").c_str(), IN_CREATE | IN_MOVED_TO);
                watch >= 0)
                places[watch] = "attachments";
        };
        program.writeLine("crash");
        bool killed = false;
        int seen = 0;
        const kesp::Time::Deadline deadline(std::chrono::seconds(30));
        while (c.place != nullptr && !killed && !deadline.hasPassed())
        {
            struct pollfd ready{events, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1)
                continue;
            alignas(inotify_event) char buffer[64 * 1024];
            const ssize_t got = ::read(events, buffer, sizeof buffer);
            for (ssize_t at = 0; got > 0 && at < got && !killed;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (event->wd == pendingWatch && (event->mask & IN_ISDIR))
                {
                    madeFolder = pending / name;
                    places[::inotify_add_watch(events, madeFolder.c_str(), IN_CREATE | IN_MOVED_TO)] = "";
                    watchAttachments();
                    continue;
                }
                if ((event->mask & IN_ISDIR) && name == "attachments" && places[event->wd] == "")
                {
                    watchAttachments();
                    continue;
                }
                const auto place = places.find(event->wd);
                const bool matches = (event->mask & c.event) != 0 && place != places.end() &&
                                     place->second == c.place &&
                                     (c.event == IN_CREATE ? name.starts_with(c.name) : name == c.name);
                if (matches && ++seen == c.occurrence)
                {
                    ::kill(handler, SIGKILL);
                    killed = true;
                }
            }
        }
        ::close(events);
        EXPECT_EQ(killed, c.place != nullptr) << "the step never came";
        const int status = program.wait();
        EXPECT_TRUE(status == 128 + SIGSEGV || status == 128 + SIGKILL) << status;

        std::vector<std::string> output;
        EXPECT_EQ(Testing::runCrashProgram(FilePath(database), {"stop"}, &output), 0);
        const auto reports = ReportDatabase(FilePath(database)).readPendingReports();
        ASSERT_EQ(reports.size(), 1u);
        const auto& report = reports[0];
        const std::filesystem::path reportFolder = pending / report.id;
        const bool minidumpStands = std::filesystem::exists(reportFolder / "minidump.dmp");
        if (c.minidumpWritten)
        {
            EXPECT_TRUE(minidumpStands);
        }
        if (minidumpStands)
        {
            EXPECT_TRUE(isWholeMinidump(reportFolder / "minidump.dmp"));
            EXPECT_EQ(report.minidumpPath, report.folder.getChild("minidump.dmp")) << report.toJSON();
            EXPECT_FALSE(report.extra.contains("minidump")) << report.toJSON();
        }
        else
        {
            EXPECT_TRUE(report.minidumpPath.isEmpty()) << report.toJSON();
        }
        for (const auto& attachment : report.attachments)
        {
            EXPECT_EQ(Files::readFile(attachment), log) << attachment.toString();
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(reportFolder))
        {
            EXPECT_EQ(entry.path().filename().string().find("kesp-tmp"), std::string::npos) << entry.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CrashCapture, testing::ValuesIn(crashCases),
                         [](const testing::TestParamInfo<CrashCase>& info)
                         {
                             std::string name = info.param.what;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
} // namespace kesp::CrashReporting
