/*
 * Starts other programs for tests, talks to them and looks at processes through /proc.
 * ChildProcess forks a long-lived peer and owns its pid and pipe ends: lines go in and out while
 * it runs, and wait or the destructor collects it once. runToEnd instead spawns a program, waits
 * and returns what it wrote to files. processRecord supplies the /proc text on which the processor
 * time, liveness and process tree functions rest.
 */
#include "kesp/testing/child_process.h"

#include "kesp/core/files.h"
#include "kesp/testing/pump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kesp::Testing
{

// The process id separates test processes and the counter separates calls within one, as in
// "kesp.test.bus.4711.0"; being atomic, it also holds when threads ask at once.
std::string uniqueName(std::string_view topic)
{
    static std::atomic<int> counter{0};
    return "kesp.test." + std::string(topic) + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter++);
}

// The strings are taken by value because execvp wants writable char pointers, which point into
// them. If the program cannot be executed, the child ends with status 127, which wait() then
// returns.
ChildProcess::ChildProcess(std::vector<std::string> argv, Output output, Output errors)
{
    if (argv.empty())
        throw std::invalid_argument("ChildProcess: nothing to run");
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. A sibling holding a copy of the write
    // end would keep this child's input open after closeInput(). The copies made by dup2 do not
    // carry the flag and so survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // Prepared before the fork: the child of a threaded process may only make async-signal-safe calls.
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0)
    {
        // A peer must not outlive a test that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], STDIN_FILENO);
        // Unless the output is piped, no one holds the pipe's write end after the exec, and
        // readLine() reports the end of output.
        if (output != Output::inherited)
            ::dup2(output == Output::piped ? out[1] : null, STDOUT_FILENO);
        if (errors == Output::discarded)
            ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(null);
    ::close(in[0]);
    ::close(out[1]);
    // Only the parent's own ends remain. If it had kept out[1] open, reading would never reach the
    // end of output after the child exits.
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0)
    {
        // A constructor that throws gets no destructor call, so both ends are closed here.
        closeInput();
        ::close(output_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess()
{
    // Closed first, so that a peer reading its standard input sees the end and can leave by
    // itself.
    closeInput();
    // A collected pid may already belong to another process, so it must not be signalled.
    if (!reaped_ && pid_ > 0)
    {
        ::kill(pid_, SIGTERM);
        // 500 rounds of 10 ms allow about five seconds before SIGKILL.
        for (int waited = 0; waited < 500 && !reaped_; ++waited)
        {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                reaped_ = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped_)
        {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    if (output_ >= 0)
        ::close(output_);
}

// Reads in chunks and keeps what follows the newline for the next call: from "ab\ncd" it returns
// "ab" and holds "cd". The time-out applies to each poll, so it starts again whenever part of a
// line arrives.
std::string ChildProcess::readLine(int timeoutMs)
{
    for (;;)
    {
        if (auto end = buffered_.find('\n'); end != std::string::npos)
        {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        pollfd wait{output_, POLLIN, 0};
        int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // After a time-out, a partial line stays in buffered_ and a later call can complete it.
        if (ready <= 0)
            return {};
        char chunk[4096];
        ssize_t got = ::read(output_, chunk, sizeof chunk);
        // At the end of output, a last line without a newline is still handed out; calls after
        // that return an empty string.
        if (got <= 0)
            return std::exchange(buffered_, {});
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

void ChildProcess::writeLine(std::string_view line)
{
    std::string text = std::string(line) + "\n";
    [[maybe_unused]] ssize_t written = ::write(input_, text.data(), text.size());
}

void ChildProcess::closeInput()
{
    if (input_ >= 0)
        ::close(input_);
    // Makes a second call harmless, such as the destructor's after an explicit one; the number
    // could by then belong to another open file.
    input_ = -1;
}

void ChildProcess::kill(int signal)
{
    ::kill(pid_, signal);
}

// The system hands out an exit status only once, so it is stored and later calls return it again.
// A child ended by SIGKILL (9) gives 128 + 9 = 137.
int ChildProcess::wait()
{
    if (!reaped_)
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
}

// The initialiser of copy_ uses folder_, so folder_ must stay declared before it in the class.
// Other users need the folder opened as well as the copy: without execute permission on the folder
// they could not reach the file.
CopyForAnyUser::CopyForAnyUser(const std::filesystem::path& file) : copy_(folder_.path() / file.filename())
{
    namespace fs = std::filesystem;
    fs::permissions(folder_.path(), fs::perms(0755));
    fs::copy_file(file, copy_);
    fs::permissions(copy_, fs::perms(0755));
}

ProgramRun runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    // Files rather than pipes: nothing has to drain them while the program runs.
    const TemporaryFolder folder;
    const auto outPath = folder.path() / "out";
    const auto errPath = folder.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes writable char pointers, so copies of the arguments and environment supply
    // them and must live until the call returns. Both pointer lists end with a null pointer.
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (auto& argument : strings)
        args.push_back(argument.data());
    args.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> env;
    for (auto& entry : variables)
        env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv.at(0));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    ProgramRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = Files::readFile(outPath.string());
    run.err = Files::readFile(errPath.string());
    return run;
}

std::string sha256sum(const std::filesystem::path& file)
{
    ChildProcess tool({"sha256sum", file.string()}, ChildProcess::Output::piped);
    std::string line = tool.readLine();
    // The digest is 256 bits as 64 hex digits, followed by the file name; the length check also
    // covers an empty line after a time-out.
    if (tool.wait() != 0 || line.size() < 64)
        throw std::runtime_error("sha256sum failed on " + file.string());
    return line.substr(0, 64);
}

std::string processRecord(int pid)
{
    // Plain read(2): a stream throws when the process exits between open and read ("No such process").
    const int file = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return {};
    char buffer[1024];
    const auto count = ::read(file, buffer, sizeof buffer);
    ::close(file);
    if (count <= 0)
        return {};
    const std::string text(buffer, static_cast<size_t>(count));
    // The name (field 2) may hold spaces and parentheses; it ends at the last ')'.
    const auto end = text.rfind(')');
    // Skips the parenthesis and the space after it: "42 (a) b) S 1 42" gives "S 1 42".
    return end == std::string::npos || end + 2 >= text.size() ? std::string() : text.substr(end + 2);
}

double processorSeconds(int pid)
{
    // For a process that has gone the record is empty, the reads fail and both times keep their 0.
    // Otherwise the loop drops the eleven fields 3 to 13, and the two tick counts are divided by
    // the ticks per second: 150 + 50 ticks at 100 per second make 2 seconds.
    std::istringstream rest(processRecord(pid));
    std::string field;
    // Fields 14 and 15 of the record, counted from the state (field 3).
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    return (user + system) / double(sysconf(_SC_CLK_TCK));
}

bool processRuns(int pid)
{
    const auto record = processRecord(pid);
    return !record.empty() && record[0] != 'Z' && record[0] != 'X';
}

// Takes the parent of each running process first, then walks down level by level. The list grows
// while it is searched, hence the index, since push_back may invalidate iterators. The root is
// listed even if it has ended.
std::vector<int> processTree(int root)
{
    std::map<int, int> parents;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream record(processRecord(std::stoi(name)));
        char state = 0;
        int parent = 0;
        // A process that ended since the folder was listed has an empty record, so the extraction
        // fails and it is left out.
        if (record >> state >> parent && state != 'Z' && state != 'X')
            parents[std::stoi(name)] = parent;
    }
    std::vector<int> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == tree[i])
                tree.push_back(pid);
    return tree;
}

std::string pumpLine(ChildProcess& child, Time::MS timeout)
{
    std::string line;
    pumpUntil(
        [&]
        {
            // A zero time-out never blocks, so the message loop keeps turning between attempts; a
            // half-received line waits in the child's buffer. After the time-out the result is
            // empty.
            line = child.readLine(0);
            // readLine(0) gives "" both for "nothing yet" and for an empty line; peers never print empty
            // lines.
            return !line.empty();
        },
        timeout);
    return line;
}

} // namespace kesp::Testing
