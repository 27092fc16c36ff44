// Test fixtures shared by the IPC tests: child processes with piped standard streams, started and
// ended by their own process id, and unique names so that tests can run in parallel.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kesp::IPC::Testing
{

// A name no other test process uses at the same time.
std::string uniqueName(std::string_view topic);

class ChildProcess
{
public:
    // Starts argv[0] (searched on PATH) with piped standard input and output; standard error is inherited.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of standard output without its newline; empty at end of output or after the time-out.
    // Generous: a loaded machine can take seconds to start a python3 peer.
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

} // namespace kesp::IPC::Testing
