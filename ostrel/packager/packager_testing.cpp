/*
 * Gives tests a private set of home folders, child processes and a local file server. Both `run`
 * and the server start their child through `spawn`, which sends its output into a pipe: `run`
 * reads that pipe to the end and then collects the exit status, while the server reads one line to
 * learn its port and leaves the child running until its destructor. The archive helpers are calls
 * of `run` that turn a non-zero exit code into an exception.
 */
#include "ostrel/packager/packager_testing.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Ostrel::Packager::Testing
{

namespace
{

const char* const isolatedVariables[] = {"OSTREL_HUB_MANIFEST_URL", "OSTREL_HUB_CHANNEL",
                                         "OSTREL_DOWNLOAD_SIMULATE", "OSTREL_SYSTEM_PREFIX"};

} // namespace

IsolatedHome::IsolatedHome()
{
    // The environment belongs to the whole process, so two of these alive at once would both use
    // the folders of the later one.
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    for (const char* name : isolatedVariables)
        unsetenv(name);
}

IsolatedHome::~IsolatedHome()
{
    // Cleared again here, so that a value set by one test does not reach the next.
    for (const char* name : isolatedVariables)
        unsetenv(name);
}

namespace
{

pid_t spawn(const std::vector<std::string>& args, int outputFd, const std::filesystem::path& folder,
            bool quietErrors = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open in the started program, although the pipe's own
    // descriptors are close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    if (quietErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    // The pointers lead into `args`, which must hold at least the program's name and outlive the
    // call below.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

} // namespace

CommandResult run(const std::vector<std::string>& args, const std::filesystem::path& folder)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(args, fds[1], folder);
    // The parent's copy of the write end must go first, or the read loop would never see the end
    // of the output.
    close(fds[1]);
    CommandResult result;
    char buffer[4096];
    // Drains the pipe before waiting for the child: a child with more output than the pipe holds
    // would otherwise block, and waitpid with it.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;)
    {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child ended by a signal has no exit code and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void makeZips(const std::vector<std::pair<std::filesystem::path, std::string>>& archives)
{
    std::string json = "{";
    // The length test places the commas: it is 1 before the first pair, so two archives give
    // {"a.zip": X, "b.zip": Y}. Each entries text is pasted in unchanged and must itself be valid
    // JSON.
    for (const auto& [output, entries] : archives)
        json += (json.size() > 1 ? ", \"" : "\"") + output.string() + "\": " + entries;
    json += "}";
    const auto result =
        run({"python3", std::string(KESP_SOURCE_DIR) + "/ostrel/packager/testing/make_zip.py", json});
    if (result.exitCode != 0)
        throw std::runtime_error("make_zip.py failed: " + result.output);
}

void makeZip(const std::filesystem::path& output, const std::string& entriesJson)
{
    makeZips({{output, entriesJson}});
}

void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& output)
{
    std::filesystem::create_directories(output.parent_path());
    // Running inside the folder on "." makes the entry names relative to it; the output path must
    // be absolute because the child's working folder differs from ours.
    const auto result =
        run({"zip", "-r", "-y", "-q", std::filesystem::absolute(output).string(), "."}, folder);
    if (result.exitCode != 0)
        throw std::runtime_error("zip failed: " + result.output);
}

HttpServer::HttpServer(std::filesystem::path root)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // "-u" turns off Python's buffering, so the port line reaches the pipe at once. The request
    // log goes to standard error and is discarded, as nobody reads the pipe after that line.
    pid = spawn(
        {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()},
        fds[1], {}, true);
    close(fds[1]);
    // The server announces its port on its first line: "Serving HTTP on 127.0.0.1 port N (...)".
    std::string line;
    char c;
    // Reads single bytes so as to stop right at the line break; a server that exits early ends the
    // loop through end of file.
    while (line.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1)
        line.push_back(c);
    close(fds[0]);
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("port ([0-9]+)")))
        throw std::runtime_error("http.server did not start: " + line);
    portNumber = std::stoi(match[1]);
}

HttpServer::~HttpServer()
{
    // The test matters because kill with -1 would signal every process this user may signal;
    // waitpid then reaps the child so that no zombie stays.
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

std::string HttpServer::url(const std::string& path) const
{
    // The slash is added here, so `path` comes without a leading one.
    return "http://127.0.0.1:" + std::to_string(portNumber) + "/" + path;
}

} // namespace Ostrel::Packager::Testing
