#include "kesp/core/log.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kesp/testing/temporary_folder.h"

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono;

// The log file is reset after each test so that no test writes into another's folder.
class LogFileTest : public ::testing::Test
{
protected:
    kesp::Testing::TemporaryFolder temporary;
    const std::filesystem::path folder = temporary.path();

    void TearDown() override { kesp::setLogFile(""); }

    static std::vector<std::string> readLines(const fs::path& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The text after the " | " that follows the time stamp.
    static std::string textOf(const std::string& line)
    {
        const auto bar = line.find(" | ");
        return bar == std::string::npos ? "<no stamp>" : line.substr(bar + 3);
    }
};

TEST(LogLine, StampIsLocalTimeWithMilliseconds)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto day = sys_days(year(2024) / 3 / 1);
    struct Case
    {
        system_clock::time_point when;
        std::string text;
        std::string want;
    } cases[] = {
        {day + 9h + 5min + 3s + 7ms, "[hub] started", "09:05:03.007 | [hub] started"},
        {day + 14h + 3min + 7s + 45ms + 999us, "x", "14:03:07.045 | x"},
        {day + 23h + 59min + 59s + 999ms, "", "23:59:59.999 | "},
        {day, "two\nlines", "00:00:00.000 | two\nlines"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kesp::detail::formatLogLine(c.when, c.text), c.want);

    ::setenv("TZ", "UTC-2", 1); // two hours east of UTC, so the local stamp moves.
    ::tzset();
    EXPECT_EQ(kesp::detail::formatLogLine(day + 9h, "t"), "11:00:00.000 | t");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

TEST(LogText, OutsideTextCannotSplitOrGarbleALine)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::size_t maxBytes;
        std::string want;
    } cases[] = {
        {"plain", "ostrel://open?app=harnet", 300, "ostrel://open?app=harnet"},
        {"forged line", "a\n12:00:00.000 | [auth] signed in", 300, "a\\n12:00:00.000 | [auth] signed in"},
        {"controls", std::string("\r\t\x1b[31m\x7f\0", 9), 300, "\\r\\t\\x1b[31m\\x7f\\x00"},
        {"backslash", "C:\\n", 300, "C:\\\\n"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5", 300, "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5"},
        {"ill-formed", "\xff\xc3(\xed\xa0\x80", 300, "\\xff\\xc3(\\xed\\xa0\\x80"},
        {"C1 control", "a\xc2\x9b" "2J", 300, "a\\xc2\\x9b2J"},
        {"cut", std::string(1000, 'x'), 10, "xxxxxxxxxx… (990 more bytes)"},
        {"cut before a whole escape", "abcdefghi\n", 10, "abcdefghi… (1 more bytes)"},
        {"cut before a whole character", "abcdefgh\xe2\x80\x94", 10, "abcdefgh… (3 more bytes)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kesp::textForLog(c.text, c.maxBytes), c.want);
    }
}

TEST(LogText, AHugeTextCostsOnlyWhatIsKept)
{
    const std::string huge(64 << 20, '\n');
    const std::string kept = kesp::textForLog(huge);
    EXPECT_LE(kept.size(), 340u);
    EXPECT_EQ(kept.substr(0, 4), "\\n\\n");
}

TEST_F(LogFileTest, SameLinesOnStandardOutputAndInTheFile)
{
    const fs::path file = folder / "a" / "b" / "hub-native.log";
    kesp::setLogFile(file.string());
    EXPECT_EQ(kesp::getLogFile(), file.string());

    testing::internal::CaptureStdout();
    kesp::log("[test] first");
    kesp::log("[test] ", 2, " of ", 2u);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOf(lines[0]), "[test] first");
    EXPECT_EQ(textOf(lines[1]), "[test] 2 of 2");
    EXPECT_EQ(out, lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(LogFileTest, SwitchingFilesAppendsAndEmptyPathStopsFileLogging)
{
    const fs::path first = folder / "first.log";
    const fs::path second = folder / "second.log";
    std::ofstream(second) << "kept\n";

    testing::internal::CaptureStdout();
    kesp::setLogFile(first.string());
    kesp::log("one");
    kesp::setLogFile(second.string());
    kesp::log("two");
    kesp::setLogFile("");
    kesp::log("three");
    kesp::setLogFile(first.string());
    kesp::log("four");
    const std::string out = testing::internal::GetCapturedStdout();

    auto texts = [&](const fs::path& path)
    {
        std::vector<std::string> result;
        for (const auto& line : readLines(path))
            result.push_back(line == "kept" ? line : textOf(line));
        return result;
    };
    EXPECT_EQ(texts(first), (std::vector<std::string>{"one", "four"}));
    EXPECT_EQ(texts(second), (std::vector<std::string>{"kept", "two"}));
    EXPECT_EQ(kesp::getLogFile(), first.string());
    EXPECT_NE(out.find(" | three\n"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileLeavesStandardOutputOnly)
{
    const fs::path blocker = folder / "plain-file";
    std::ofstream(blocker) << "x";
    const fs::path impossible = blocker / "sub" / "hub-native.log";

    testing::internal::CaptureStdout();
    kesp::setLogFile(impossible.string());
    kesp::log("still here");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(kesp::getLogFile(), impossible.string());
    EXPECT_NE(out.find(" | still here\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(impossible));
}

TEST_F(LogFileTest, ConcurrentLinesNeverInterleaveAndAllReachBothOutputs)
{
    const fs::path file = folder / "threads.log";
    kesp::setLogFile(file.string());
    constexpr int threadCount = 8;
    constexpr int perThread = 300;
    // Long lines make a torn write visible.
    const std::string padding(300, '.');

    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < perThread; ++i)
                    kesp::log("[t", t, "] ", i, " ", padding);
            });
    for (auto& thread : threads)
        thread.join();
    const std::string out = testing::internal::GetCapturedStdout();

    const auto fileLines = readLines(file);
    std::vector<std::string> outLines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        outLines.push_back(line);

    ASSERT_EQ(fileLines.size(), static_cast<std::size_t>(threadCount * perThread));
    EXPECT_EQ(outLines, fileLines);

    std::map<std::string, int> seen;
    std::vector<int> nextOfThread(threadCount, 0);
    for (const auto& line : fileLines)
    {
        int t = -1, i = -1;
        char rest[400] = {};
        const std::string text = textOf(line);
        ASSERT_EQ(std::sscanf(text.c_str(), "[t%d] %d %399s", &t, &i, rest), 3) << line;
        ASSERT_EQ(rest, padding) << line;
        ASSERT_TRUE(t >= 0 && t < threadCount);
        // Each thread's lines appear once each, in its own order.
        EXPECT_EQ(i, nextOfThread[t]++);
    }
}

TEST_F(LogFileTest, FileIsPrivateAndNotInheritedByChildren)
{
    struct Case
    {
        const char* name;
        bool existedWideOpen;
    } cases[] = {{"fresh", false}, {"wide-open", true}};
    auto mode = [](const fs::path& path)
    {
        struct stat status
        {
        };
        ::stat(path.c_str(), &status);
        return status.st_mode & 0777;
    };
    ::chmod(folder.c_str(), 0755);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name / "logs" / "hub-native.log";
        if (c.existedWideOpen)
        {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "old\n";
            fs::permissions(file, fs::perms(0644));
        }
        kesp::setLogFile(file.string());
        kesp::log("line");

        EXPECT_EQ(mode(file), 0600u);
        if (!c.existedWideOpen)
        {
            EXPECT_EQ(mode(folder / c.name), 0700u);
            EXPECT_EQ(mode(folder / c.name / "logs"), 0700u);
        }
        // The open descriptor of the log carries close-on-exec.
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) != file)
                continue;
            found = true;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
        EXPECT_TRUE(found);
        kesp::setLogFile("");
    }
    // Folders that already existed keep their modes.
    EXPECT_EQ(mode(folder), 0755u);
}

TEST_F(LogFileTest, ClosedStandardOutputNeverEndsTheProcess)
{
    const fs::path file = folder / "after-pipe.log";
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    // A child whose standard output is a pipe with no reader, and with the default action for the pipe
    // signal, as a process started from a shell that has gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeEnds[1], 1);
        kesp::setLogFile(file.string());
        kesp::log("reader gone");
        kesp::log("still running");
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOf(lines[1]), "still running");
}

TEST(StandardError, WritesTextAndLineFeed)
{
    testing::internal::CaptureStderr();
    kesp::writeToStandardError("crash handler ready");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "crash handler ready\n");
}
} // namespace
