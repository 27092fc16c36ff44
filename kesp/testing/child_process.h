// Child processes for tests: peers, servers and tools with a piped standard input and output, ended
// with the test (and killed by the system when the test process dies first), and unique names so that
// test processes can run side by side.
#pragma once

#include "kesp/core/time.h"
#include "kesp/testing/temporary_folder.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kesp::Testing
{

// A name no other test process uses at the same time.
std::string uniqueName(std::string_view topic);

class ChildProcess
{
public:
    enum class Output
    {
        piped,
        inherited,
        discarded,
    };

    // Starts argv[0] (searched on PATH) with a piped standard input, standard output as chosen and
    // standard error inherited or discarded. Throws when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv, Output output = Output::piped,
                          Output errors = Output::inherited);
    // A child still running gets SIGTERM, then SIGKILL when it has not ended after a few seconds.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of standard output without its newline; empty at end of output or after the time-out.
    // Generous by default: a loaded machine can take seconds to start a python3 peer.
    std::string readLine(int timeoutMs = 30000);
    void writeLine(std::string_view line);
    void closeInput();
    void kill(int signal);
    // Waits for the exit and returns the exit status, or 128 + the signal number.
    int wait();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool reaped_ = false;
    int status_ = 0;
};

// A copy of a program or script that any user may run, for tests that start it as another user: the
// checkout it was built in may sit inside a folder only its owner can enter.
class CopyForAnyUser
{
public:
    explicit CopyForAnyUser(const std::filesystem::path& file);

    std::string path() const { return copy_.string(); }

private:
    TemporaryFolder folder_;
    std::filesystem::path copy_;
};

// What a program run to its end left, as a shell sees it.
struct ProgramRun
{
    int code = -1; // the exit status, or 128 + the signal number
    std::string out;
    std::string err;
};

// Runs the program at argv[0] with exactly `environment` ("NAME=value" entries) until it ends; standard
// output and standard error are collected apart, byte for byte. Throws when it cannot start.
ProgramRun runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The file's digest as coreutils' sha256sum prints it, for checking bytes against a tool that is not ours.
// Throws when sha256sum fails.
std::string sha256sum(const std::filesystem::path& file);

// The fields of a process's /proc stat record from its state letter on ("S 1 42 …"); empty once the process
// has gone, even when it goes while the record is read.
std::string processRecord(int pid);

// Processor seconds (user and system) the process has taken, all its threads included; 0 once it has gone.
double processorSeconds(int pid);

// Whether the process is there and runs: a zombie not yet collected counts as gone.
bool processRuns(int pid);

// The process and every process below it that runs (children, their children, ...), from /proc; the root
// first.
std::vector<int> processTree(int root);

// The child's next non-empty line of output, read while the message loop runs. Message thread.
std::string pumpLine(ChildProcess& child, Time::MS timeout = std::chrono::seconds(30));

} // namespace kesp::Testing
