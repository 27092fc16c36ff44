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
    // A new session, no pipes, and the child outlives the handle.
    bool detached = false;
    // When not detached, the child leads a new process group.
    bool newProcessGroup = false;
};

struct RunResult
{
    bool started = false;
    bool finished = false;
    // 127 when the program could not be run, 128 + signal when a signal ended it, -1 when unknown.
    std::int32_t exitCode = -1;
    std::string output;
    std::string errorOutput;
    // The time-out of runAndCapture passed and the child was killed.
    bool timedOut = false;
};

// A handle of a started child. Copies share one state; when the last copy of a handle whose child is not
// detached goes, a still-running child is killed (SIGKILL) and reaped. Start failures are logged and
// recorded, never thrown (only a reader thread that cannot be created throws std::system_error).
class Process
{
public:
    explicit Process(ProcessOptions options);

    // True when the spawn produced a child (false when there was nothing to run or the spawn failed).
    bool wasStarted() const;
    // The child's process id, -1 when there is none.
    int getProcessId() const;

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
