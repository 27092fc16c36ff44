/*
 * Checks the log through its public calls, then reads back the files and captured standard output
 * and compares texts after the stamp. The log's state belongs to the whole process, so the fixture
 * closes the file and turns the limits back on after a test, while tests that install a fake clock
 * put the real one back themselves. Limits are tested by moving that clock by hand instead of
 * waiting a minute. What can only be seen when a process ends or gets a signal runs in a forked
 * child, and the parent judges it by exit status and by the file left behind.
 */
#include "kesp/core/log.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono;

// The log file is reset after each test so that no test writes into another's folder.
class LogFileTest : public ::testing::Test
{
protected:
    // Must stay declared before `folder`, whose initializer reads it: members are initialised in
    // order of declaration.
    kesp::Testing::TemporaryFolder temporary;
    const std::filesystem::path folder = temporary.path();

    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the log has let go of the
        // file before `temporary` goes away. It also runs when an ASSERT ended the test early.
        kesp::setLogFile("");
        kesp::detail::setLineLimitsForTesting(true);
    }

    static std::vector<std::string> readLines(const fs::path& path)
    {
        // A file that cannot be opened gives an empty vector, and a last part without a line feed
        // still counts as a line. Callers therefore check the number of lines before they index.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The text after the " | " that follows the time stamp.
    static std::string textOf(const std::string& line)
    {
        // The first bar is the one after the stamp, as the stamp holds none itself, so a text with
        // its own " | " comes back whole. A line without a bar yields a marker that fails the
        // comparison instead of making `substr` throw.
        const auto bar = line.find(" | ");
        return bar == std::string::npos ? "<no stamp>" : line.substr(bar + 3);
    }
};

TEST(LogLine, StampIsLocalTimeWithMilliseconds)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Midnight UTC, which is also local midnight while TZ is UTC, so the offsets added below read
    // directly as the expected stamp.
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
    // The cases pin down that a fraction of a millisecond is cut, not rounded (45 ms + 999 us
    // gives .045), that an empty text keeps its separator, and that a line feed passes through
    // unescaped: escaping is left to textForLog.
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
    // The "controls" string is built with its length, 9, because it ends in a NUL that a plain
    // literal would lose. The C1 literal is split in two since "2" would otherwise be read as
    // another digit of the hex escape. The limit counts escaped bytes while the count in the
    // marker is of source bytes: nine letters plus a two-byte \n make 11, over 10, so the whole
    // escape goes and the marker says 1.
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
    // A line feed doubles when escaped, so the default limit of 300 keeps 150 of them. The marker
    // for the remaining 67,108,714 adds 25 bytes, 325 in all and within the bound below.
    const std::string huge(64 << 20, '\n');
    const std::string kept = kesp::textForLog(huge);
    EXPECT_LE(kept.size(), 340u);
    EXPECT_EQ(kept.substr(0, 4), "\\n\\n");
}

TEST_F(LogFileTest, SameLinesOnStandardOutputAndInTheFile)
{
    // Neither "a" nor "b" exists yet, so setLogFile has to create both levels.
    const fs::path file = folder / "a" / "b" / "hub-native.log";
    kesp::setLogFile(file.string());
    EXPECT_EQ(kesp::getLogFile(), file.string());

    testing::internal::CaptureStdout();
    kesp::log("[test] first");
    // Mixed argument types pick the template overload, which joins them first; the single literal
    // above goes straight to the string_view one.
    kesp::log("[test] ", 2, " of ", 2u);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOf(lines[0]), "[test] first");
    EXPECT_EQ(textOf(lines[1]), "[test] 2 of 2");
    // Whole lines are compared, stamps included: a line must be stamped once and that same text
    // sent to both outputs, or the milliseconds could differ.
    EXPECT_EQ(out, lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(LogFileTest, SwitchingFilesAppendsAndEmptyPathStopsFileLogging)
{
    const fs::path first = folder / "first.log";
    const fs::path second = folder / "second.log";
    // Content from before the log opens the file; it survives only if opening appends rather than
    // truncates.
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
        // The line that was there beforehand has no stamp, so textOf would turn it into the
        // marker.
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
    // A regular file where a folder is needed makes creation fail whatever rights the user has,
    // even for root, which a read-only folder would not.
    const fs::path blocker = folder / "plain-file";
    std::ofstream(blocker) << "x";
    const fs::path impossible = blocker / "sub" / "hub-native.log";

    testing::internal::CaptureStdout();
    kesp::setLogFile(impossible.string());
    kesp::log("still here");
    const std::string out = testing::internal::GetCapturedStdout();

    // The path is remembered although nothing could be opened.
    EXPECT_EQ(kesp::getLogFile(), impossible.string());
    EXPECT_NE(out.find(" | still here\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(impossible));
}

TEST_F(LogFileTest, ConcurrentLinesNeverInterleaveAndAllReachBothOutputs)
{
    const fs::path file = folder / "threads.log";
    kesp::setLogFile(file.string());
    // Every line of every thread, past the limits of a minute.
    kesp::detail::setLineLimitsForTesting(false);
    // The 2,400 lines would fit in the 3,000 a minute, but they differ only in their numbers and
    // so count as one kind, of which 20 would stand. Hence the limits are off here.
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
                // `t` is captured by value because the loop goes on changing it; the rest is
                // captured by reference, which holds because the threads are joined before those
                // locals go out of scope.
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
    // The order must agree as well, which means a line reaches both outputs before the next one is
    // taken up.
    EXPECT_EQ(outLines, fileLines);

    std::map<std::string, int> seen;
    // The index expected next from each thread. Threads may mix freely in the file, but a lost,
    // doubled or swapped line breaks its own thread's sequence.
    std::vector<int> nextOfThread(threadCount, 0);
    for (const auto& line : fileLines)
    {
        int t = -1, i = -1;
        // %399s leaves room for the terminating NUL. The padding has no blanks, so it is read as
        // one word, and a fragment of another line stuck to it would make the comparison fail.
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

        // For the file that already existed as 0644 this needs an explicit change of mode, since
        // the mode passed to open applies only to a file it creates.
        EXPECT_EQ(mode(file), 0600u);
        if (!c.existedWideOpen)
        {
            EXPECT_EQ(mode(folder / c.name), 0700u);
            EXPECT_EQ(mode(folder / c.name / "logs"), 0700u);
        }
        // The open descriptor of the log carries close-on-exec.
        bool found = false;
        // Each entry here is a symbolic link from a descriptor number to what it has open, which
        // finds the log's descriptor without the log having to expose it.
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        {
            // With the error_code overload, an entry that has vanished meanwhile gives an empty
            // path and is skipped instead of throwing.
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) != file)
                continue;
            found = true;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
        // Without this the test would pass when no descriptor matched and the flag was never
        // looked at.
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
    // The read end is closed before the fork, so the child inherits no copy of it and its writes
    // really meet a pipe without a reader.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    // A child whose standard output is a pipe with no reader, and with the default action for the pipe
    // signal, as a process started from a shell that has gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // An ignored signal stays ignored across fork, so the default action is set explicitly;
        // otherwise the child could survive thanks to its parent's setting.
        std::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeEnds[1], 1);
        kesp::setLogFile(file.string());
        kesp::log("reader gone");
        // The first write meets the broken pipe; this line reaching the file shows that the
        // process and its file logging both outlived it.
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

// An outage that refuses thousands of events a minute must not bury the log in one line.
TEST_F(LogFileTest, ALineRepeatedAllMinuteStandsTwentyTimesThenOnceWithItsCount)
{
    const fs::path file = folder / "flood.log";
    kesp::setLogFile(file.string());
    // Time stands still except where the test moves it. The 10,700 repeats at 5 ms take 53.5 s,
    // inside one minute, and the 10 s added later bring it to 63.5 s, past its end.
    auto now = steady_clock::now();
    kesp::detail::setRepeatClockForTesting([&] { return now; });
    const std::string flood = "[analytics] queue full at 512 — message dropped";

    testing::internal::CaptureStdout();
    for (int i = 0; i < 10700; ++i)
    {
        kesp::log(flood);
        if (i == 5000)
            kesp::log("[test] between");
        now += 5ms;
    }
    // These differ only by number and are thus one kind; 20 is exactly its share, so none is held
    // back.
    for (int i = 0; i < 20; ++i)
        kesp::log("[test] distinct ", i);
    now += 10s;
    // The summary has no timer behind it: this first line after the minute brings it, and it is
    // written ahead of the line.
    kesp::log("[test] a minute on");
    kesp::log(flood);
    const std::string out = testing::internal::GetCapturedStdout();
    // The installed clock refers to the local `now`, so it has to be removed before the test
    // returns.
    kesp::detail::setRepeatClockForTesting(nullptr);

    std::vector<std::string> texts;
    for (const auto& line : readLines(file))
        texts.push_back(textOf(line));
    // Of 10,700 repeats 20 stand and 10,680 are counted. The flood's last line below shows that
    // the kind may be written again in the new minute.
    std::vector<std::string> expected(20, flood);
    expected.push_back("[test] between");
    for (int i = 0; i < 20; ++i)
        expected.push_back("[test] distinct " + std::to_string(i));
    expected.push_back(flood + " … and 10,680 more in the last minute");
    expected.push_back("[test] a minute on");
    expected.push_back(flood);
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::ptrdiff_t(expected.size()));
}

// A text in letters only, one per n: no two differ by a number alone.
std::string lettersOf(int n)
{
    // Base 26 with "a" as zero, built from the last digit forward: 0 gives "a", 25 "z", 26 "ba".
    // The test for an empty string lets 0 yield one letter instead of none.
    std::string letters;
    for (; letters.empty() || n > 0; n /= 26)
        letters.insert(letters.begin(), char('a' + n % 26));
    return letters;
}

// How many lines a summary line stands for: "… and N more in the last minute" or "[log] N more lines …".
std::optional<long> heldCountOf(const std::string& text)
{
    std::size_t start = std::string::npos;
    if (const auto at = text.find(" … and "); at != std::string::npos && text.ends_with(" more in the last minute"))
        start = at + std::string(" … and ").size();
    else if (text.starts_with("[log] ") && text.ends_with(" were not written: the log takes 3,000 a minute"))
        start = 6;
    // No count means an ordinary line, which callers tell apart from a summary this way.
    if (start == std::string::npos)
        return std::nullopt;
    long count = 0;
    // Reads up to the next blank and skips the thousands separators, so "10,680" becomes 10680.
    for (std::size_t i = start; i < text.size() && text[i] != ' '; ++i)
        if (text[i] != ',')
            count = count * 10 + (text[i] - '0');
    return count;
}

// Floods that varied their texts got past the limit: rotating texts outran the watch list, and a number
// that changed made each line new. Every line is either written or counted in a summary.
TEST_F(LogFileTest, FloodsOfEveryShapeAreBoundedAndEachLineIsWrittenOrCounted)
{
    struct Case
    {
        const char* what;
        int lines;
        std::function<std::string(int)> text;
        // How many lines must stand, by whichever limit bites first. 65 texts at 20 each make
        // 1,300, under the total of 3,000; 300 texts would be allowed 6,000, so the total cuts
        // them off at 3,000.
        long written;
    } cases[] = {
        {"one text", 10000, [](int) { return std::string("[net] refused"); }, 20},
        {"one varying digit", 200, [](int i) { return "[net] retry " + std::to_string(i % 10) + " failed"; }, 20},
        {"counts and addresses", 5000,
         [](int i) { return kesp::Strings::format("[gpu] buffer 0x{:x} of {} bytes lost", 0x7f00a0 + 16 * i, 3 * i); },
         20},
        {"65 rotating texts", 10000, [](int i) { return "[hub] peer " + lettersOf(i % 65) + " gone"; }, 65 * 20},
        {"300 rotating texts", 10000, [](int i) { return "[hub] peer " + lettersOf(i % 300) + " gone"; }, 3000},
        {"ever new texts", 10000, [](int i) { return "[hub] peer " + lettersOf(i) + " gone"; }, 3000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path file = folder / (std::string(c.what) + ".log");
        kesp::setLogFile(file.string());
        auto now = steady_clock::now();
        kesp::detail::setRepeatClockForTesting([&] { return now; });
        testing::internal::CaptureStdout();
        for (int i = 0; i < c.lines; ++i)
        {
            kesp::log(c.text(i));
            // The longest case takes 10,000 × 5 ms = 50 s, so a whole flood falls within one
            // minute.
            now += 5ms;
        }
        now += 61s;
        kesp::log("[test] a minute on");
        testing::internal::GetCapturedStdout();
        kesp::detail::setRepeatClockForTesting(nullptr);

        long written = 0;
        long counted = 0;
        bool after = false;
        for (const auto& line : readLines(file))
        {
            const std::string text = textOf(line);
            if (text == "[test] a minute on")
                after = true;
            else if (const auto held = heldCountOf(text))
                counted += *held;
            else
            {
                // The first six characters are the tag with its blank, such as "[hub] ", which the
                // varying part of a text leaves alone.
                EXPECT_TRUE(text.starts_with(c.text(0).substr(0, 6))) << line;
                ++written;
            }
        }
        EXPECT_TRUE(after);
        EXPECT_EQ(written, c.written);
        // Nothing may vanish silently: for ever new texts, 3,000 written plus 7,000 counted must
        // give the 10,000 logged.
        EXPECT_EQ(written + counted, c.lines);
    }
}

// The last repeats before an exit or a crash are what a report needs most: the counts held back are written
// at exit, and on the crash path before the crash handler copies the log.
TEST_F(LogFileTest, CountsStillHeldAreWrittenAtExitAndOnTheCrashPath)
{
    struct Case
    {
        const char* what;
        // Neither returns. std::exit runs the exit handlers and static destructors, while _exit
        // skips them, so on the crash path the counts can come only from the explicit call.
        void (*end)();
    } cases[] = {
        {"exit", [] { std::exit(0); }},
        {"crash path",
         []
         {
             kesp::writeHeldLogLinesOnCrash();
             ::_exit(0);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path file = folder / (std::string(c.what) + ".log");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const int nowhere = ::open("/dev/null", O_WRONLY);
            ::dup2(nowhere, 1);
            kesp::setLogFile(file.string());
            // One kind, as only the number changes: 20 stand and 80 are held. The 200 kinds that
            // follow get 16 lines each, below the 20 of a kind, so they are held back by the total
            // alone.
            for (int i = 0; i < 100; ++i)
                kesp::log("[gpu] device lost, code ", i);
            // Past the minute's share of all lines (20 + 2,980 written, 220 counted), with few enough kinds that
            // none gives way, whose summary would come at once.
            for (int i = 0; i < 3200; ++i)
                kesp::log("[hub] peer ", lettersOf(i % 200), " gone");
            c.end();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto lines = readLines(file);
        ASSERT_GE(lines.size(), 2u);
        std::vector<std::string> last = {textOf(lines[lines.size() - 2]), textOf(lines.back())};
        // The order of the two summaries is not part of the contract, so they are sorted before
        // the comparison.
        std::sort(last.begin(), last.end());
        EXPECT_EQ(last, (std::vector<std::string>{
                            "[gpu] device lost, code 0 … and 80 more in the last minute",
                            "[log] 220 more lines in the last minute were not written: the log takes 3,000 a minute"}));
        // Stamped like any line.
        EXPECT_EQ(lines.back().find(" | "), 12u) << lines.back();
        EXPECT_EQ(lines.size(), 20u + 2980u + 2u);
    }
}

// The log is never rotated, so a hub that logged heavily for years starts again from its newest part.
TEST_F(LogFileTest, ALogOver64MiBKeepsItsNewest8MiBFromAWholeLine)
{
    struct Case
    {
        const char* name;
        // Both sizes are multiples of 100, so the file built from 100-byte lines hits them
        // exactly: 671,088 lines just under 64 MiB and 671,089 just over it.
        std::size_t bytes;
        bool trimmed;
    } cases[] = {{"up to 64 MiB", (std::size_t(64) << 20) - 64, false},
                 {"over 64 MiB", (std::size_t(64) << 20) + 36, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / "big.log";
        {
            // Numbered lines of 100 bytes, so any line shows where it came from.
            std::string text;
            for (std::size_t n = 0; text.size() < c.bytes; ++n)
            {
                std::string line = "line " + std::to_string(n) + " ";
                // Filled to 99 characters; the line feed makes it 100.
                line.append(99 - line.size(), '.');
                text += line + "\n";
            }
            std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        }
        kesp::setLogFile(file.string());
        testing::internal::CaptureStdout();
        kesp::log("[test] after the start");
        testing::internal::GetCapturedStdout();
        kesp::setLogFile("");

        const auto lines = readLines(file);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(textOf(lines.back()), "[test] after the start");
        if (!c.trimmed)
        {
            EXPECT_EQ(fs::file_size(file), c.bytes + lines.back().size() + 1);
            continue;
        }
        EXPECT_LE(fs::file_size(file), (std::size_t(8) << 20) + lines.back().size() + 1);
        // Starting at a whole line may cost less than one line of the 8 MiB, hence at most 99
        // bytes.
        EXPECT_GT(fs::file_size(file), (std::size_t(8) << 20) - 100);
        // Whole lines only, in order up to the last one the old file held.
        EXPECT_TRUE(lines.front().starts_with("line ")) << lines.front();
        EXPECT_EQ(lines.front().size(), 99u);
        const std::size_t total = c.bytes / 100;
        // The last line is the one logged after the trim, so the old file's newest is the one
        // before it, numbered total - 1 because counting starts at 0.
        EXPECT_TRUE(lines[lines.size() - 2].starts_with("line " + std::to_string(total - 1) + " "));
        fs::remove(file);
    }
}

// Every hub process sets the log file, which trims an oversized one: a second launch, a command-line run or
// the crash handler trimmed the running hub's log under it and lost the lines it appended meanwhile.
TEST_F(LogFileTest, TrimmingWhileAnotherProcessAppendsLosesNoLineAndTearsNone)
{
    const fs::path file = folder / "shared.log";
    // What the file holds is a whole tail: every writer's line from the first there to the last, each
    // whole. The number after the last, or -1 when the file holds none. While the writer runs, the file may
    // end in the part of a line it is writing: a reader sees that part, so it is no line yet.
    const auto wholeTail = [&](bool writerDone)
    {
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (writerDone)
            EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the file ends in a torn line";
        else
            bytes.erase(bytes.rfind('\n') + 1);
        // -1 accepts whatever number comes first, since a trim may have removed any amount from
        // the front.
        long expected = -1;
        std::istringstream lines(bytes);
        for (std::string line; std::getline(lines, line);)
        {
            if (line.starts_with("pad "))
            {
                EXPECT_EQ(line.size(), 99u);
                continue;
            }
            const std::string text = textOf(line);
            if (!text.starts_with("writer ") || text.size() == 7)
            {
                ADD_FAILURE() << "torn: " << line.substr(0, 200);
                continue;
            }
            // The reverse of lettersOf: "ba" is 1 × 26 + 0 = 26. The 7 skipped is the length of
            // "writer ".
            long n = 0;
            for (char letter : text.substr(7))
                n = n * 26 + (letter - 'a');
            if (expected >= 0 && n != expected)
                ADD_FAILURE() << "lines " << expected << " to " << n - 1 << " were lost, then came: " << line;
            // Continues from the number found, so one gap is reported once and not again for every
            // later line.
            expected = n + 1;
        }
        return expected;
    };
    kesp::Testing::ChildProcess writer({KESP_CORE_LOG_WRITER_PATH, "write", file.string()});
    // Waits until the writer says it is running, so that the rounds below do overlap with its
    // appends.
    ASSERT_EQ(writer.readLine(), "started");
    // Padding of whole lines, each append one write, so the file grows past the trim's threshold each round.
    std::string padding;
    // More than 64 MiB by itself, so a round passes the threshold even if the previous trim left
    // almost nothing.
    while (padding.size() < (std::size_t(65) << 20))
        padding += "pad " + std::string(95, '.') + "\n";
    // A fixed seed gives the same kill delays, each under 100 ms, on every run; where they hit the
    // trimmer's work still depends on timing.
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        {
            // O_APPEND puts the write at the file's end as it is at that moment, which the writer
            // and trimmers keep moving.
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, padding.data(), padding.size()), ssize_t(padding.size()));
            ::close(fd);
        }
        kesp::Testing::ChildProcess trimmer({KESP_CORE_LOG_WRITER_PATH, "trim", file.string()});
        // Every other trimmer is killed at some point of its work.
        if (round % 2 == 1)
        {
            std::this_thread::sleep_for(microseconds(random() % 100000));
            ::kill(trimmer.pid(), SIGKILL);
            trimmer.wait();
        }
        else
        {
            EXPECT_EQ(trimmer.readLine(), "trimmed");
            EXPECT_EQ(trimmer.wait(), 0);
        }
        // Called for its checks only; the number it returns means nothing yet while the writer is
        // still going.
        wholeTail(false);
    }
    writer.closeInput();
    const std::string wrote = writer.readLine();
    ASSERT_TRUE(wrote.starts_with("wrote ")) << wrote;
    EXPECT_EQ(writer.wait(), 0);
    // The last round kills its trimmer, so the file may still be oversized; this run is left to
    // finish before the final check.
    kesp::Testing::ChildProcess last({KESP_CORE_LOG_WRITER_PATH, "trim", file.string()});
    EXPECT_EQ(last.readLine(), "trimmed");
    last.wait();
    // The number after the last line found must equal the writer's own count, so the newest lines
    // are there too and not just an unbroken stretch.
    EXPECT_EQ(wholeTail(true), std::stol(wrote.substr(6)));
    // A trimmer killed halfway must leave no additional file behind once a later trim has
    // completed.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "shared.log");
}

TEST(LogTail, NewestLinesStartAtAWholeLine)
{
    kesp::Testing::TemporaryFolder temporary;
    struct Case
    {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"shorter than the part", "a\nb\n", 10, "a\nb\n"},
        {"the cut splits a line", "first\nsecond\nthird\n", 9, "third\n"},
        {"the cut follows a line break", "first\nsecond\nthird\n", 13, "second\nthird\n"},
        {"one line longer than the part", "abcdefghij", 4, "ghij"},
        {"empty", "", 4, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = temporary.path() / "tail.log";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(kesp::readNewestLines(file.string(), c.maxBytes), c.expected);
    }
    // A folder and a missing path yield no value, which keeps them distinct from an empty file.
    EXPECT_EQ(kesp::readNewestLines(temporary.path().string(), 4), std::nullopt);
    EXPECT_EQ(kesp::readNewestLines((temporary.path() / "missing").string(), 4), std::nullopt);
}

TEST(StandardError, WritesTextAndLineFeed)
{
    testing::internal::CaptureStderr();
    kesp::writeToStandardError("crash handler ready");
    // The exact match also shows that no time stamp is added here, unlike in the log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "crash handler ready\n");
}
} // namespace
