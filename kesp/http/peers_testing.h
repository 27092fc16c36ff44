// Real loopback peers for the HTTP tests: our python test server, nginx with its own certificate, and
// small helpers for temporary folders and shell commands. Every peer lives in its own temporary folder on
// a port of its own, so test processes can run side by side.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kesp::HTTP::Testing
{

class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return root; }
    std::string file(const std::string& name) const { return root + "/" + name; }

private:
    std::string root;
};

struct CommandResult
{
    int exitCode = -1;
    std::string output;
};

// Runs a shell command and collects its standard output.
CommandResult runCommand(const std::string& command);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// Deterministic, non-repeating-looking content of the given size.
std::string makeContent(size_t size, unsigned seed = 1);
// The file's digest as `sha256sum` prints it.
std::string sha256sum(const std::string& path);

// A child process with a pipe to its standard input; ended with SIGTERM when destroyed.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
    int stdinFd = -1;
};

// Our python server (kesp/http/testing/test_server.py) serving `folder` under /file/.
class PythonServer
{
public:
    explicit PythonServer(const std::string& folder);

    int port() const { return boundPort; }
    std::string url(const std::string& target) const;

private:
    TempFolder scratch;
    int boundPort = 0;
    std::unique_ptr<ChildProcess> process;
};

// nginx serving `folder` over http and https (a self-signed certificate for localhost and 127.0.0.1), and
// the same files under /limited/ at `limitRate` bytes per second per connection when it is not empty.
class NginxServer
{
public:
    explicit NginxServer(const std::string& folder, const std::string& limitRate = "");
    ~NginxServer();

    std::string url(const std::string& target) const;
    std::string secureUrl(const std::string& target, const std::string& host = "localhost") const;
    const std::string& certificate() const { return certificatePath; }
    std::string logFile() const { return scratch.file("access.log"); }

private:
    TempFolder scratch;
    int plainPort = 0;
    int securePort = 0;
    std::string certificatePath;
    std::unique_ptr<ChildProcess> process;
};

int findFreePort();
bool waitForPort(int port, int timeoutMs);

} // namespace kesp::HTTP::Testing
