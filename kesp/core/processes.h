// Child processes: start a program with optional pipes for its standard streams, a working directory,
// extra environment entries, detached or in its own process group, and run-and-capture helpers that wait
// for it. The app hub launches products with it; the privileged install runs system tools through it.
#pragma once

#include "kesp/core/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesp::Processes
{

struct ProcessOptions
{
    // Looked up on the search path when it holds no '/'.
    std::string executable{};
    std::vector<std::string> arguments{};
    // When non-empty, the child starts in this folder.
    std::string workingDirectory{};
    // Added to, or replacing entries of, the parent's environment.
    std::vector<std::pair<std::string, std::string>> environment{};
    // When non-empty, replaces executable and arguments (split as splitCommandLine does).
    std::string commandLine{};
    // Pipes for the child's standard input, output and error; forced off for a detached start.
    bool captureOutput = true;
    bool mergeErrorOutput = false;
    // Each chunk of captured standard output, called on that stream's reader thread.
    std::function<void(std::string_view)> onOutput{};
    // A new session, no pipes, and the child outlives the handle; it is reaped when it ends, so it never
    // lingers as a zombie.
    bool detached = false;
    // When not detached, the child leads a new process group.
    bool newProcessGroup = false;
    // Descriptors (3 and above) the child keeps under the same numbers, close-on-exec or not, such as one
    // end of a socket pair; every other descriptor above 2 is closed in the child.
    std::vector<int> inheritedDescriptors{};
};

struct RunResult
{
    bool started = false;
    bool finished = false;
    // 127 when the program could not be run, 128 + signal when a signal ended it, -1 when unknown.
    std::int32_t exitCode = -1;
    std::string output;
    // When the program could not be started: "cannot start '<program>': <the system's reason>".
    std::string errorOutput;
    // The time-out of runAndCapture passed and the child was killed.
    bool timedOut = false;
};

// A handle of a started child. Copies share one state; when the last copy of a handle whose child is not
// detached goes, a still-running child is killed (SIGKILL) and reaped. Start failures are logged and
// recorded, never thrown (only a reader thread that cannot be created throws std::system_error). Every child
// starts with default signal actions and an empty signal mask.
class Process
{
public:
    explicit Process(ProcessOptions options);

    // True when the spawn produced a child (false when there was nothing to run or the spawn failed).
    bool wasStarted() const;
    // The child's process id, -1 when there is none.
    int getProcessId() const;

    // Any thread. Waits up to `timeout` for the child to end and reaps it; true when it has ended (or there
    // is no child to wait for), false when it still runs at the time-out.
    [[nodiscard]] bool waitForExit(Time::MS timeout);
    // The exit code once waitForExit or the handle has seen the child end, in runAndCapture's terms (127
    // when the spawn failed, 128 + signal when a signal ended it); -1 while it runs or when unknown.
    std::int32_t getExitCode() const;
    // Any thread. Sends the signal to the child; false once the child has been reaped or when there is
    // none, so a recycled process id is never hit.
    bool kill(int signalNumber);
    // The child's pidfd, owned by the handle and valid while it lives: it polls readable once the child has
    // ended. -1 when there is no child or the system offers none.
    int getProcessDescriptor() const;
    // Any thread, once. Waits for the child to end (send it a signal first to end it early), then stops
    // reading its streams, keeping what it wrote, so a grandchild holding them open never holds this up.
    // Returns what runAndCapture would have.
    RunResult finish();

    struct Native;

private:
    friend struct ProcessAccess;
    std::shared_ptr<Native> native;
};

// Words of a command line: separators outside double quotes split, quotes stay inside the words, and only
// the first word loses one leading and one trailing quote.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// Runs the program with captured, separate output streams and waits for it.
RunResult runAndCapture(const std::string& executable, const std::vector<std::string>& arguments);
RunResult runAndCapture(ProcessOptions options);
// As above, but a child still running after `timeout` is killed (SIGKILL, its process group too when it
// leads one) and the result says timedOut.
RunResult runAndCapture(ProcessOptions options, kesp::Time::MS timeout);

} // namespace kesp::Processes
