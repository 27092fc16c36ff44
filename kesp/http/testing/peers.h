// Real loopback peers for the HTTP tests: our python test server, nginx with its own certificate, and
// small helpers for files and shell commands. Every peer lives in its own temporary folder on
// a port of its own, so test processes can run side by side. Header-only, so that the benchmarks can
// use the same peers.
#pragma once

#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesp::HTTP::Testing
{

struct CommandResult
{
    // Stays -1 when the shell could not be started, and is also -1 when it was ended by a signal
    // instead of exiting, so callers test for 0.
    int exitCode = -1;
    // Standard error is not captured here; a command that wants it collected or silenced has to
    // redirect it itself.
    std::string output;
};

// Runs a shell command and collects its standard output.
CommandResult runCommand(const std::string& command);
// Replaces any existing content. Throws std::runtime_error when the stream has failed, for example
// because the path could not be opened.
void writeFile(const std::string& path, const std::string& bytes);
// A file that cannot be opened reads as an empty string, not as an exception, so callers cannot
// tell it from an empty file.
std::string readFile(const std::string& path);
// Deterministic, non-repeating-looking content of the given size.
std::string makeContent(size_t size, unsigned seed = 1);
// The port from the "PORT n" line that our python peers print once they listen. Throws when none comes.
int readPortLine(kesp::Testing::ChildProcess& peer);

// Our python server (kesp/http/testing/test_server.py) serving `folder` under /file/.
class PythonServer
{
public:
    // Returns only after the server has printed its port, so port() and url() are usable as soon
    // as the object exists.
    explicit PythonServer(const std::string& folder);

    int port() const { return boundPort; }
    // `target` is appended directly after the port and so has to begin with a slash, as in
    // "/file/a.bin".
    std::string url(const std::string& target) const;

private:
    int boundPort = 0;
    std::unique_ptr<kesp::Testing::ChildProcess> process;
};

// nginx serving `folder` over http and https (a self-signed certificate for localhost and 127.0.0.1), and
// the same files under /limited/ at `limitRate` bytes per second per connection when it is not empty.
class NginxServer
{
public:
    explicit NginxServer(const std::string& folder, const std::string& limitRate = "");
    // Declaring the destructor suppresses the implicit moves, and the unique_ptr rules out copies,
    // so an NginxServer stays where it was constructed.
    ~NginxServer();

    std::string url(const std::string& target) const;
    std::string secureUrl(const std::string& target, const std::string& host = "localhost") const;
    // Path of the PEM file. The certificate is self-signed, so a client that verifies peers has to
    // be given this file as its trust anchor.
    const std::string& certificate() const { return certificatePath; }
    std::string logFile() const { return scratch / "access.log"; }

private:
    // Must stay declared before `process`: members are destroyed in reverse order, so the child
    // object goes first, while the folder with its configuration and logs still exists.
    kesp::Testing::TemporaryFolder scratch;
    int plainPort = 0;
    int securePort = 0;
    std::string certificatePath;
    std::unique_ptr<kesp::Testing::ChildProcess> process;
};

// The port is unused at the moment of the call but not reserved; another process can take it
// before the caller binds it.
int findFreePort();
// True as soon as anything accepts a connection on that loopback port, false once the timeout has
// passed. A timeout of 0 gives false without trying.
bool waitForPort(int port, int timeoutMs);

// Implementation.

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t got;
    // Appending by count keeps zero bytes in the output. The loop must drain the pipe before
    // pclose, or a command with much output could not finish normally.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    // pclose waits for the shell and returns a wait status, not the exit code: on Linux `exit 3`
    // arrives as 768, and WEXITSTATUS turns it back into 3.
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Streams do not throw by default, so a failed open or write shows only in this state.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take the raw bytes; formatted extraction would skip whitespace.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string makeContent(size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform, and a shorter content is a prefix of a longer one with the same seed.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 4)
    {
        uint32_t value = generator();
        // The second condition cuts the last word short: for size 6, the word at i = 4 fills bytes
        // 4 and 5 and its upper two bytes are dropped.
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = char(value >> (8 * k));
    }
    return bytes;
}

inline int readPortLine(kesp::Testing::ChildProcess& peer)
{
    std::string line = peer.readLine(60000);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("the test server did not start: " + line);
    // Skips the five characters of "PORT ", so "PORT 8123" gives 8123.
    return std::atoi(line.c_str() + 5);
}

inline PythonServer::PythonServer(const std::string& folder)
{
    process = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(KESP_SOURCE_DIR) + "/kesp/http/testing/test_server.py", folder});
    boundPort = readPortLine(*process);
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
    // The port in `address` is still 0, which lets the kernel choose one on bind; getsockname then
    // writes the chosen port back into the same struct.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool waitForPort(int port, int timeoutMs)
{
    // The steady clock keeps the timeout right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Each attempt gets a new socket, because a socket whose connect failed cannot portably be
        // used again.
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
    const std::string dir = scratch.path().string();
    certificatePath = dir + "/cert.pem";
    // The key is left unencrypted (-nodes) so that nginx can load it without asking for a
    // passphrase. The subjectAltName entries are what clients compare the host with, hence both
    // the name and the address.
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
        // Each attempt takes new ports, so the configuration below has to be written again as
        // well.
        plainPort = findFreePort();
        securePort = findFreePort();
        // The alias replaces the prefix, so /limited/a.bin is served from a.bin in `folder`.
        // Without a rate there is no such location, and the path would be looked up under the root
        // like any other.
        std::string limited = limitRate.empty() ? std::string()
                                                : "location /limited/ { alias " + folder + "/; limit_rate " +
                                                      limitRate + "; }\n";
        // With daemon and master process off, nginx stays a single foreground process, the very
        // child we hold. Log, pid and temporary paths all lie in the scratch folder, so servers
        // running side by side do not share them and no system directory is needed.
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
                                           "  types { text/html html; application/javascript js; text/css css; }\n"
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
        // nginx reports through its error log; its own output would only clutter the test's.
        process = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        // Both listeners must answer before the constructor returns. If the plain port never
        // opens, the secure one is not tried, so five such attempts take about 25 seconds before
        // the throw.
        if (waitForPort(plainPort, 5000) && waitForPort(securePort, 5000))
            return;
        process.reset();
    }
    // The log is copied into the message now, because `scratch` is destroyed when the constructor
    // throws.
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
