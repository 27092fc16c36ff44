/*
 * Runs the crashing test program, or a program that wraps it, as a child process and then examines
 * what its handler left behind. runCrashProgram puts the program's path and the database in front
 * of the arguments and leaves the rest to runProgram, which blocks until the child's output ends.
 * The handler may finish later than the program, so waitForReports polls for its reports. Their
 * frames and minidumps then go to addr2line and lldb through runCommand, where a failing tool
 * shows only as missing text.
 */
#include "kesp/crash/crash_capture_testing.h"

#include "kesp/core/time.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kesp::CrashReporting::Testing
{
namespace
{

// The shell expands nothing inside single quotes; a quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string crashSanitizerOptions()
{
    std::string options = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1";
    // The sanitizer keeps the last value of an option given twice, so the inherited ones go first
    // and these win.
    if (const char* inherited = std::getenv("ASAN_OPTIONS"))
        options = std::string(inherited) + ":" + options;
    return "ASAN_OPTIONS=" + options;
}

int runCrashProgram(const FilePath& database, const std::vector<std::string>& arguments,
                    std::vector<std::string>* output, const std::vector<std::string>& environment)
{
    std::vector<std::string> argv{KESP_CRASH_PROGRAM_PATH, database.toString()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, output, environment);
}

int runProgram(const std::vector<std::string>& program, std::vector<std::string>* output,
               const std::vector<std::string>& environment)
{
    std::vector<std::string> argv = program;
    std::vector<char*> rawArgv;
    for (auto& argument : argv)
        rawArgv.push_back(argument.data());
    rawArgv.push_back(nullptr);
    std::vector<std::string> env;
    // The inherited ASAN_OPTIONS is left out because crashSanitizerOptions() has merged it
    // already; two entries of one name would leave open which the child reads.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("ASAN_OPTIONS="))
            env.emplace_back(*e);
    env.push_back(crashSanitizerOptions());
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> rawEnv;
    for (auto& entry : env)
        rawEnv.push_back(entry.data());
    rawEnv.push_back(nullptr);

    int pipeFds[2];
    // Both ends close on exec, but the copy made as descriptor 1 stays open in the child. The
    // parent closes its write end after the spawn, or read would never see the end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, rawArgv[0], &actions, nullptr, rawArgv.data(), rawEnv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0)
    {
        ::close(pipeFds[0]);
        return -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Drained before waitpid, since a child that has filled the pipe blocks in its write and would
    // never exit. An interrupted read is tried again.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, std::size_t(got));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (output != nullptr)
    {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            output->push_back(text.substr(start, end - start));
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

Zu::Vector<CrashReport> waitForReports(const FilePath& database, std::size_t count)
{
    const ReportDatabase reports(database);
    const kesp::Time::Deadline deadline(std::chrono::seconds(60));
    for (;;)
    {
        // Only folders that already hold a report.json count. At the deadline there may be fewer
        // than asked for, so callers check the size.
        std::size_t complete = 0;
        const auto pending = database.getChild("pending");
        for (const auto& entry : std::filesystem::directory_iterator(pending.toStdPath()))
            complete += std::filesystem::is_regular_file(entry.path() / "report.json");
        if (complete >= count || deadline.hasPassed())
            return reports.readPendingReports();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t findFrameNaming(const Zu::Vector<StackFrame>& frames, std::string_view function)
{
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const auto& symbol = frames[i].symbol;
        // Cuts the offset, so ns::f(int) + 0x1c leaves ns::f(int), which matches f(int) after its
        // ::. Without an offset npos keeps the whole symbol.
        const auto plus = symbol.rfind(" + ");
        const std::string_view name = std::string_view(symbol).substr(0, plus);
        if (name == function || name.ends_with("::" + std::string(function)))
            return i;
    }
    return frames.size();
}

std::string describeFrames(const Zu::Vector<StackFrame>& frames)
{
    std::string text;
    for (const auto& frame : frames)
        text += frame.modulePath + " " + toAddressText(frame.offset) + " " + frame.symbol + "\n";
    return text;
}

std::string addr2lineFunction(const StackFrame& frame, bool returnAddress)
{
    // A return address lies just past its call, perhaps already in the next function; one byte
    // less falls inside the call, as 0x1201 becomes 0x1200.
    const auto address = frame.offset - (returnAddress ? 1 : 0);
    const auto output = runCommand({"addr2line", "-f", "-C", "-e", frame.modulePath, toAddressText(address)});
    std::string name = output.substr(0, output.find('\n'));
    // addr2line names functions of unnamed namespaces with their namespace; the report does too.
    const std::string prefix = "(anonymous namespace)::";
    if (name.rfind(prefix, 0) == 0)
        name = name.substr(prefix.size());
    return name;
}

std::string runLldb(const FilePath& minidump)
{
    return runCommand({"lldb", "-b", "-c", minidump.toString(), "-o", "thread list", "-o", "image list", "-o",
                       "bt"});
}

std::string runCommand(const std::vector<std::string>& argv)
{
    std::string command;
    for (const auto& argument : argv)
        command += quote(argument) + " ";
    command += "2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

} // namespace kesp::CrashReporting::Testing
