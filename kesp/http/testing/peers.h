// Real loopback peers for the HTTP tests: our python test server, nginx with its own certificate, and
// small helpers for temporary folders and shell commands. Every peer lives in its own temporary folder on
// a port of its own, so test processes can run side by side. Header-only, so that the benchmarks can
// use the same peers.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// Implementation.

inline TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kesp-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

inline TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string makeContent(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 4)
    {
        uint32_t value = generator();
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = char(value >> (8 * k));
    }
    return bytes;
}

inline std::string sha256sum(const std::string& path)
{
    std::string output = runCommand("sha256sum '" + path + "'").output;
    return output.substr(0, output.find(' '));
}

inline ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (outputFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    stdinFd = pipeFds[1];
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
}

inline ChildProcess::~ChildProcess()
{
    ::close(stdinFd);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

namespace detail
{
inline std::string scriptPath()
{
    return std::string(KESP_SOURCE_DIR) + "/kesp/http/testing/test_server.py";
}

// Waits for the child to write its "PORT n" line.
inline int readPortLine(const std::string& outputFile)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::string text = readFile(outputFile);
        if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos)
            return std::atoi(text.c_str() + 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test server did not start: " + readFile(outputFile + ".err"));
}
} // namespace detail

inline PythonServer::PythonServer(const std::string& folder)
{
    std::string output = scratch.file("server.out");
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", detail::scriptPath(), folder}, output);
    boundPort = detail::readPortLine(output);
}

inline std::string PythonServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + target;
}

inline int findFreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool waitForPort(int port, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline NginxServer::NginxServer(const std::string& folder, const std::string& limitRate)
{
    const std::string dir = scratch.path();
    certificatePath = dir + "/cert.pem";
    CommandResult made =
        runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout '" +
                   dir + "/key.pem' -out '" + certificatePath +
                   "' -days 2 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null");
    if (made.exitCode != 0)
        throw std::runtime_error("openssl could not make a certificate");

    // nginx cannot report a port it chose itself, so we pick free ones and retry if another process wins.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        plainPort = findFreePort();
        securePort = findFreePort();
        std::string limited = limitRate.empty() ? std::string()
                                                : "location /limited/ { alias " + folder + "/; limit_rate " +
                                                      limitRate + "; }\n";
        writeFile(dir + "/nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir +
                                           "/nginx.pid;\n"
                                           "error_log " +
                                           dir +
                                           "/error.log;\nevents { worker_connections 512; }\n"
                                           "http {\n  access_log " +
                                           dir +
                                           "/access.log;\n"
                                           "  client_body_temp_path " +
                                           dir + "/body;\n  proxy_temp_path " + dir +
                                           "/proxy;\n"
                                           "  fastcgi_temp_path " +
                                           dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
                                           "/uwsgi;\n"
                                           "  scgi_temp_path " +
                                           dir +
                                           "/scgi;\n  default_type application/octet-stream;\n"
                                           "  sendfile on;\n  tcp_nopush on;\n"
                                           "  server {\n    listen 127.0.0.1:" +
                                           std::to_string(plainPort) +
                                           ";\n"
                                           "    listen 127.0.0.1:" +
                                           std::to_string(securePort) +
                                           " ssl;\n"
                                           "    ssl_certificate " +
                                           certificatePath + ";\n    ssl_certificate_key " + dir +
                                           "/key.pem;\n"
                                           "    root " +
                                           folder + ";\n    " + limited + "  }\n}\n");
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
            dir + "/nginx.out");
        if (waitForPort(plainPort, 5000) && waitForPort(securePort, 5000))
            return;
        process.reset();
    }
    throw std::runtime_error("nginx did not start: " + readFile(dir + "/error.log"));
}

inline NginxServer::~NginxServer() = default;

inline std::string NginxServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(plainPort) + target;
}

inline std::string NginxServer::secureUrl(const std::string& target, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(securePort) + target;
}

} // namespace kesp::HTTP::Testing
