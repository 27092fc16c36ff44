/*
 * Supplies the peers and small tools for HTTP tests: temporary folders, shell commands,
 * reproducible content, and Python and nginx servers run as child processes. A server object owns
 * its process, and its constructor returns only once the server can be reached or throws, so a
 * test may send requests at once. The Python server reports its port through its output file,
 * while nginx is given ports picked beforehand and is tried again if it does not come up.
 */
#include "kesp/http/peers_testing.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kesp::HTTP::Testing
{

TempFolder::TempFolder()
{
    // mkdtemp replaces the six X in place, so it needs a writable buffer; afterwards `pattern`
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kesp-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempFolder::~TempFolder()
{
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// Runs the command through the shell and collects its standard output only; error output goes
// wherever the test's own goes, unless the command redirects it.
CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t got;
    // Reads to the end before pclose, which closes the pipe and would cut off whatever the command
    // still had to write.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    int status = ::pclose(pipe);
    // -1 stands for a shell that was ended by a signal and so has no exit code.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that can't be opened gives an empty string, so a caller that polls, such as readPortLine,
// needs no check of its own.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same size and seed give the same bytes on each run, because the standard fixes the output of
// mt19937.
std::string makeContent(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 4)
    {
        uint32_t value = generator();
        // Shifting makes the byte order independent of the machine. The second bound handles sizes
        // that are no multiple of 4: for 6 bytes the last number fills only positions 4 and 5.
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = char(value >> (8 * k));
    }
    return bytes;
}

std::string sha256sum(const std::string& path)
{
    std::string output = runCommand("sha256sum '" + path + "'").output;
    // The tool prints the hash, spaces and the path; only the part before the first space is
    // wanted.
    return output.substr(0, output.find(' '));
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& outputFile)
{
    int pipeFds[2];
    // Close-on-exec keeps the original descriptors out of this and other children. The copy made
    // onto descriptor 0 does not have the flag, so the child reads from the pipe, and it sees the
    // end of input once the test process is gone.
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
    // posix_spawn finds the end of the arguments by this null pointer. The other pointers lead
    // into `arguments`, which outlives the call.
    argv.push_back(nullptr);
    // Reports failure through its return value and not through errno; the program is looked up in
    // PATH.
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    stdinFd = pipeFds[1];
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
}

// Closes the child's input, asks it to end and waits until it has. The wait leaves no zombie
// behind and means that the process no longer uses its files and ports when the owner goes on.
ChildProcess::~ChildProcess()
{
    ::close(stdinFd);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

namespace
{
std::string scriptPath()
{
    return std::string(KESP_SOURCE_DIR) + "/kesp/http/testing/test_server.py";
}

// Waits for the child to write its "PORT n" line.
int readPortLine(const std::string& outputFile)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::string text = readFile(outputFile);
        // Insists on the line break, since the file may be read while it is being written: "PORT
        // 12" could be the start of "PORT 12345".
        if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos)
            return std::atoi(text.c_str() + 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test server did not start: " + readFile(outputFile + ".err"));
}
} // namespace

PythonServer::PythonServer(const std::string& folder)
{
    std::string output = scratch.file("server.out");
    process =
        std::make_unique<ChildProcess>(std::vector<std::string>{"python3", scriptPath(), folder}, output);
    boundPort = readPortLine(output);
}

std::string PythonServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + target;
}

// Binds to port 0, for which the system picks a free port, and reads the number back. The port is
// not held after the return, so the caller must be ready to find it taken.
int findFreePort()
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

// Succeeds as soon as something accepts a connection on the port. A refused attempt on the
// loopback address returns at once, so the pause sets the pace; with a timeout of zero or less no
// attempt is made.
bool waitForPort(int port, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A new socket for each attempt, because the state of one whose connect has failed is not
        // defined by POSIX.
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

NginxServer::NginxServer(const std::string& folder, const std::string& limitRate)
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
        // The alias maps /limited/slow.bin to slow.bin in the served folder, so the same file can
        // be had with and without the limit. Without a rate the location is left out.
        std::string limited = limitRate.empty() ? std::string()
                                                : "location /limited/ { alias " + folder + "/; limit_rate " +
                                                      limitRate + "; }\n";
        // Without daemon and master process, the process started below is the server itself, so
        // the signal from ChildProcess reaches it. Logs and temporary paths all lie in the scratch
        // folder, away from the system's own.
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
        // Both listeners must answer, since the tests may use either one right after construction.
        if (waitForPort(plainPort, 5000) && waitForPort(securePort, 5000))
            return;
        // Ends the failed attempt before the configuration is written again with other ports.
        process.reset();
    }
    throw std::runtime_error("nginx did not start: " + readFile(dir + "/error.log"));
}

NginxServer::~NginxServer() = default;

std::string NginxServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(plainPort) + target;
}

// The host is the caller's choice, so that a test can use a name the certificate covers or another
// one.
std::string NginxServer::secureUrl(const std::string& target, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(securePort) + target;
}

} // namespace kesp::HTTP::Testing
