#include "kesp/core/processes.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"

#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kesp::Processes
{
namespace
{

bool isAlive(int pid)
{
    return ::kill(pid, 0) == 0;
}

// True while the process exists and is not a zombie waiting for whoever adopted it.
bool isRunning(int pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr)
        return false;
    char state = 0;
    int scanned = std::fscanf(file, "%*d (%*[^)]) %c", &state);
    std::fclose(file);
    return scanned == 1 && state != 'Z' && state != 'X';
}

bool becomesTrue(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Processes, CommandLinesSplitOutsideQuotes)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"\"/opt/My App/run\" --flag \"a b\"", {"/opt/My App/run", "--flag", "\"a b\""}},
        {"  tool\t-x\r\n-y  ", {"tool", "-x", "-y"}},
        {"'single quoted' rest", {"single", "quoted'", "rest"}},
        {"\"\"", {""}},
        {"   ", {}},
        {"a\"b c\"d e", {"a\"b c\"d", "e"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.words) << c.line;
}

TEST(Processes, RunAndCaptureReportsExitCodesAndBothStreams)
{
    struct Case
    {
        std::string script;
        int exitCode;
        std::string output;
        std::string errorOutput;
    };
    const Case cases[] = {
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"kill -9 $$", 137, "", ""},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
        {"head -c 300000 /dev/zero | tr '\\0' x; exit 0", 0, std::string(300000, 'x'), ""},
    };
    for (const auto& c : cases)
    {
        auto result = runAndCapture("/bin/sh", {"-c", c.script});
        EXPECT_TRUE(result.started) << c.script;
        EXPECT_TRUE(result.finished) << c.script;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.errorOutput, c.errorOutput) << c.script;
        EXPECT_FALSE(result.timedOut);
    }
}

TEST(Processes, ChildReapedByTheSystemHasNoExitCode)
{
    // With SIGCHLD ignored the kernel reaps children itself, so no status is ever seen: the code is unknown
    // rather than a made-up success.
    auto previous = std::signal(SIGCHLD, SIG_IGN);
    auto result = runAndCapture("/bin/sh", {"-c", "echo out; exit 3"});
    std::signal(SIGCHLD, previous);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.output, "out\n");
}

TEST(Processes, ProgramsThatCannotRunGive127)
{
    for (const char* program : {"kesp-no-such-program", "/nonexistent/tool", "/etc/hostname"})
    {
        auto result = runAndCapture(program, {});
        EXPECT_TRUE(result.started) << program;
        EXPECT_TRUE(result.finished) << program;
        EXPECT_EQ(result.exitCode, 127) << program;
        EXPECT_FALSE(Process(ProcessOptions{.executable = program}).wasStarted()) << program;
    }
}

TEST(Processes, CommandLineWithNothingToRunStartsNothing)
{
    ::testing::internal::CaptureStdout();
    ProcessOptions options;
    options.commandLine = "   ";
    Process process(options);
    auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(process.wasStarted());
    EXPECT_EQ(process.getProcessId(), -1);
    EXPECT_NE(printed.find("Process: nothing to run in command line '   '"), std::string::npos) << printed;

    auto result = runAndCapture(options);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.exitCode, -1);
}

TEST(Processes, CommandLineRunsAQuotedPathWithSpaces)
{
    Testing::TemporaryFolder folder;
    auto script = folder / "my tool";
    {
        std::FILE* file = std::fopen(script.c_str(), "w");
        std::fputs("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n", file);
        std::fclose(file);
        ::chmod(script.c_str(), 0755);
    }
    ProcessOptions options;
    options.commandLine = "\"" + script + "\" --a \"b c\"";
    auto result = runAndCapture(options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "[--a][\"b c\"]");
}

TEST(Processes, WorkingDirectoryAndEnvironmentReachTheChild)
{
    Testing::TemporaryFolder folder;
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "pwd; echo \"$PATH\"; echo \"$KESP_TEST_ADDED\"; env | grep -c '^PATH='"};
    options.workingDirectory = folder.path().string();
    options.environment = {{"PATH", "/bin"}, {"KESP_TEST_ADDED", "yes"}};
    auto result = runAndCapture(options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, folder.path().string() + "\n/bin\nyes\n1\n");

    options.workingDirectory = folder / "missing";
    EXPECT_EQ(runAndCapture(options).exitCode, 127);
}

TEST(Processes, ChildDoesNotInheritTheRootLoopMarker)
{
    // While the hub's loop runs the marker is "1"; a child started then runs no loop of its own.
    setEnvironmentVariable(Threads::rootLoopVariable, "1");
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "echo \"${KESP_ROOT_LOOP-absent}\""};
    auto result = runAndCapture(options);
    setEnvironmentVariable(Threads::rootLoopVariable, "");
    EXPECT_EQ(result.output, "absent\n");
}

TEST(Processes, OutputCallbackSeesStandardOutputOnly)
{
    std::mutex lock;
    std::string seen;
    ProcessOptions options;
    options.executable = "sh";
    options.arguments = {"-c", "echo one; echo two >&2; echo three"};
    options.onOutput = [&](std::string_view chunk)
    {
        std::lock_guard guard(lock);
        seen.append(chunk);
    };
    auto result = runAndCapture(options);
    EXPECT_EQ(seen, "one\nthree\n");
    EXPECT_EQ(result.output, "one\nthree\n");
    EXPECT_EQ(result.errorOutput, "two\n");

    options.onOutput = nullptr;
    options.mergeErrorOutput = true;
    options.arguments = {"-c", "echo one; echo two >&2"};
    result = runAndCapture(options);
    EXPECT_EQ(result.output, "one\ntwo\n");
    EXPECT_EQ(result.errorOutput, "");
}

TEST(Processes, ChildSeesEndOfInputAndGetsNoExtraDescriptors)
{
    auto result = runAndCapture("/bin/sh", {"-c", "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    EXPECT_EQ(result.exitCode, 0);
    // Only the three standard streams (and ls's own directory handle) are open in the child.
    EXPECT_EQ(result.output, "0 1 2 3 ");
}

TEST(Processes, LastHandleKillsAndReapsItsChild)
{
    int pid = -1;
    {
        Process process(ProcessOptions{.executable = "sleep", .arguments = {"600"}});
        ASSERT_TRUE(process.wasStarted());
        pid = process.getProcessId();
        Process copy = process;
        EXPECT_TRUE(isAlive(pid));
    }
    // Reaped, not a zombie: the id no longer names a process of ours.
    EXPECT_FALSE(isAlive(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Processes, DetachedChildOutlivesItsHandleInItsOwnSession)
{
    int pid = -1;
    {
        Process process(ProcessOptions{.executable = "sleep", .arguments = {"600"}, .detached = true});
        ASSERT_TRUE(process.wasStarted());
        pid = process.getProcessId();
    }
    EXPECT_TRUE(isAlive(pid));
    auto session = runAndCapture("ps", {"-o", "sid=", "-p", std::to_string(pid)});
    EXPECT_EQ(std::stoi(session.output), pid);
    EXPECT_EQ(::getsid(pid), pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(Processes, NewProcessGroupMakesTheChildItsLeader)
{
    Process grouped(ProcessOptions{.executable = "sleep", .arguments = {"600"}, .newProcessGroup = true});
    Process plain(ProcessOptions{.executable = "sleep", .arguments = {"600"}});
    EXPECT_EQ(::getpgid(grouped.getProcessId()), grouped.getProcessId());
    EXPECT_EQ(::getpgid(plain.getProcessId()), ::getpgrp());
}

TEST(Processes, TimeOutKillsTheChildAndItsGroup)
{
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "echo started; sleep 600 & echo $!; wait"};
    options.newProcessGroup = true;
    auto start = std::chrono::steady_clock::now();
    auto result = runAndCapture(options, Time::MS(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, 128 + SIGKILL);
    ASSERT_EQ(result.output.rfind("started\n", 0), 0u) << result.output;
    int grandchild = std::stoi(result.output.substr(8));
    EXPECT_TRUE(becomesTrue([&] { return !isRunning(grandchild); }));

    auto quick = runAndCapture(ProcessOptions{.executable = "true"}, Time::MS(30000));
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitCode, 0);
}

TEST(Processes, TimeOutReturnsEvenWhenAnOrphanKeepsThePipeOpen)
{
    // The orphan inherits the output pipe and is in no group we kill; it ends on its own shortly after.
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "(sleep 3) & echo waiting; exec sleep 600"};
    auto start = std::chrono::steady_clock::now();
    auto result = runAndCapture(options, Time::MS(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, "waiting\n");
}

} // namespace
} // namespace kesp::Processes
