#include "kesp/core/processes.h"

#include "kesp/core/environment.h"
#include "kesp/core/message_loop.h"

#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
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

TEST(Processes, ProgramsThatCannotStartGive127AndTheSystemsReason)
{
    Testing::TemporaryFolder folder;
    const auto plainFile = folder / "not-a-program";
    std::fclose(std::fopen(plainFile.c_str(), "w"));
    ::chmod(plainFile.c_str(), 0644);
    struct Case
    {
        std::string program;
        std::string workingDirectory;
        std::string reason;
    };
    const Case cases[] = {
        {"kesp-no-such-program", "", "cannot start 'kesp-no-such-program': No such file or directory"},
        {"/nonexistent/tool", "", "cannot start '/nonexistent/tool': No such file or directory"},
        {plainFile, "", "cannot start '" + plainFile + "': Permission denied"},
        {"/bin/sh", "/nonexistent/folder", "cannot start '/bin/sh' in '/nonexistent/folder': No such file or directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.program);
        ::testing::internal::CaptureStdout();
        auto result = runAndCapture(ProcessOptions{.executable = c.program, .workingDirectory = c.workingDirectory});
        auto printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 127);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errorOutput, c.reason);
        // Logged once, with the same words.
        EXPECT_EQ(printed.find("Process: " + c.reason + "\n"), printed.rfind("Process: " + c.reason + "\n"));
        EXPECT_NE(printed.find(" | Process: " + c.reason + "\n"), std::string::npos) << printed;
        EXPECT_FALSE(Process(ProcessOptions{.executable = c.program, .workingDirectory = c.workingDirectory})
                         .wasStarted());
    }
}

TEST(Processes, ChildrenStartWithDefaultSignalActionsAndNothingBlocked)
{
    // This process ignores the pipe signal (every start sets that) and the test thread blocks another one;
    // neither may reach a child, or a pipeline inside it complains of a broken pipe.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto signals = runAndCapture("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    auto pipeline = runAndCapture("/bin/sh", {"-c", "yes | head -c1"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // The two real-time signals the C library keeps for itself (32 and 33) are its business, not ours.
    unsigned long long blockedMask = ~0ull, ignoredMask = ~0ull;
    ASSERT_EQ(std::sscanf(signals.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blockedMask, &ignoredMask), 2)
        << signals.output;
    EXPECT_EQ(blockedMask, 0u);
    EXPECT_EQ(ignoredMask & 0x7fffffffull, 0u) << signals.output;
    EXPECT_EQ(pipeline.output, "y");
    EXPECT_EQ(pipeline.errorOutput, "");
    EXPECT_EQ(pipeline.exitCode, 0);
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

TEST(Processes, DetachedChildrenAreReapedWhenTheyEnd)
{
    // No handle left: nothing of ours waits for it, yet it does not stay behind as a zombie.
    int dropped = -1;
    {
        Process process(ProcessOptions{.executable = "/bin/sh", .arguments = {"-c", "exit 3"}, .detached = true});
        ASSERT_TRUE(process.wasStarted());
        dropped = process.getProcessId();
    }
    const auto entry = "/proc/" + std::to_string(dropped);
    EXPECT_TRUE(becomesTrue([&] { return ::access(entry.c_str(), F_OK) != 0; }));

    // A handle kept meanwhile still learns the exit code, and a child that others wait for keeps its own.
    Process kept(ProcessOptions{.executable = "/bin/sh", .arguments = {"-c", "exit 3"}, .detached = true});
    auto waited = runAndCapture("/bin/sh", {"-c", "sleep 0.2; exit 4"});
    EXPECT_EQ(waited.exitCode, 4);
    EXPECT_TRUE(kept.waitForExit(Time::MS(10000)));
    EXPECT_EQ(kept.getExitCode(), 3);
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
    // The orphan inherits the output pipe and is in no group we kill; it ends on its own later. The time-out
    // leaves a loaded machine time to start the shell, and is still far shorter than the orphan's life.
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "(sleep 30) & echo waiting; exec sleep 600"};
    auto start = std::chrono::steady_clock::now();
    auto result = runAndCapture(options, Time::MS(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, "waiting\n");
}


TEST(Processes, ChildKeepsExactlyTheChosenDescriptors)
{
    // One end of a socket pair, close-on-exec as every descriptor of ours is, moved to a number well above
    // the pipes; a stray descriptor without close-on-exec must still not leak into the child.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int kept = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 40);
    ::close(pair[1]);
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);

    ProcessOptions options;
    // bash, as dash takes single-digit descriptor numbers only.
    options.executable = "bash";
    options.arguments = {"-c", "echo hello >&" + std::to_string(kept) +
                                   "; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
    options.inheritedDescriptors = {kept};
    auto result = runAndCapture(options);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    // The three standard streams, ls's own directory handle and the chosen one.
    EXPECT_EQ(result.output, "0 1 2 3 " + std::to_string(kept) + " ");

    char received[16] = {};
    pollfd readable{pair[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    EXPECT_EQ(::read(pair[0], received, sizeof received), 6);
    EXPECT_STREQ(received, "hello\n");
    // The parent's copy keeps its close-on-exec flag.
    EXPECT_NE(::fcntl(kept, F_GETFD) & FD_CLOEXEC, 0);
    ::close(pair[0]);
    ::close(kept);
    ::close(stray);
}

// A child that ends with `code` once the test closes its end of a pipe; until then it waits on the pipe.
struct GatedChild
{
    int gate[2] = {-1, -1};
    Process process;

    explicit GatedChild(int code) : process(start(gate, code)) {}
    ~GatedChild() { open(); }

    void open()
    {
        if (gate[1] >= 0)
            ::close(gate[1]);
        gate[1] = -1;
    }

    static Process start(int (&gate)[2], int code)
    {
        EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        ProcessOptions options;
        options.executable = "bash";
        options.arguments = {"-c", "read line <&" + std::to_string(gate[0]) + "; exit " + std::to_string(code)};
        options.inheritedDescriptors = {gate[0]};
        Process process(options);
        ::close(gate[0]);
        return process;
    }
};

TEST(Processes, WaitForExitHonoursItsTimeOutAndReportsTheCode)
{
    GatedChild child(5);
    ASSERT_TRUE(child.process.wasStarted());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.process.waitForExit(Time::MS(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(child.process.getExitCode(), -1);

    child.open();
    EXPECT_TRUE(child.process.waitForExit(Time::MS(10000)));
    EXPECT_EQ(child.process.getExitCode(), 5);
    // A reaped child takes no more signals: its id may already belong to someone else.
    EXPECT_FALSE(child.process.kill(SIGKILL));

    Process missing(ProcessOptions{.executable = "kesp-no-such-program"});
    EXPECT_TRUE(missing.waitForExit(Time::MS(0)));
    EXPECT_EQ(missing.getExitCode(), 127);
    EXPECT_FALSE(missing.kill(SIGTERM));
    EXPECT_EQ(missing.getProcessDescriptor(), -1);
}

TEST(Processes, KillSendsTheChosenSignal)
{
    for (int signalNumber : {SIGTERM, SIGKILL, SIGINT})
    {
        SCOPED_TRACE(signalNumber);
        Process process(ProcessOptions{.executable = "sleep", .arguments = {"600"}});
        ASSERT_TRUE(process.wasStarted());
        // A copy shares the child: the signal reaches the same process.
        Process copy = process;
        EXPECT_TRUE(copy.kill(signalNumber));
        EXPECT_TRUE(process.waitForExit(Time::MS(10000)));
        EXPECT_EQ(process.getExitCode(), 128 + signalNumber);
    }
}

TEST(Processes, ProcessDescriptorBecomesReadableWhenTheChildEnds)
{
    GatedChild child(7);
    int processFd = child.process.getProcessDescriptor();
    ASSERT_GE(processFd, 0);
    pollfd watched{processFd, POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 100), 0);

    child.open();
    EXPECT_EQ(::poll(&watched, 1, 10000), 1);
    EXPECT_NE(watched.revents & POLLIN, 0);
    // Readable without reaping: the status is still there for the handle.
    EXPECT_TRUE(child.process.waitForExit(Time::MS(0)));
    EXPECT_EQ(child.process.getExitCode(), 7);
}

TEST(Processes, FinishKeepsWhatAKilledChildWroteThoughAnOrphanHoldsItsStreams)
{
    Testing::TemporaryFolder folder;
    const auto written = folder.path() / "written";
    // The child prints, leaves a grandchild holding both pipes, says so, and waits to be ended.
    Process process(ProcessOptions{
        .executable = "/bin/sh",
        .arguments = {"-c", "echo out; echo err >&2; sleep 600 & : >\"$0\"; exec sleep 600", written.string()},
        .newProcessGroup = true});
    ASSERT_TRUE(process.wasStarted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(written));
    ASSERT_TRUE(process.kill(SIGTERM));
    const auto result = process.finish();
    ::kill(-process.getProcessId(), SIGKILL);
    EXPECT_EQ(result.exitCode, 128 + SIGTERM);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
}

} // namespace
} // namespace kesp::Processes
