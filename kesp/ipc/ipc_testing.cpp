/*
 * Runs a child program with pipes as its standard input and output, and builds names from a topic,
 * the process id and a counter. The constructor spawns the child and keeps the parent's pipe ends;
 * lines go out unbuffered and come back through buffered_, which keeps bytes read past the last
 * returned line. wait reaps the child once and keeps its status, and the destructor kills only a
 * child not yet reaped.
 */
#include "kesp/ipc/ipc_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kesp::IPC::Testing
{

std::string uniqueName(std::string_view topic)
{
    static std::atomic<int> counter{0};
    return "kesp.test." + std::string(topic) + "." + std::to_string(::getpid()) + "." +
           std::to_string(counter++);
}

ChildProcess::ChildProcess(std::vector<std::string> argv)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 0 and 1 stay open across exec, while the close-on-exec originals do not. The
    // child thus holds no write end of its own input, and closeInput can give it end of file.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    int failure = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (failure != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess()
{
    closeInput();
    if (!reaped_)
    {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (output_ >= 0)
        ::close(output_);
}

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
        // The time-out starts anew with each poll, so a line arriving in pieces may take longer
        // than timeoutMs in all.
        pollfd wait{output_, POLLIN, 0};
        int ready = ::poll(&wait, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[4096];
        ssize_t got = ::read(output_, chunk, sizeof chunk);
        // At end of output an unterminated last line is handed out once; later calls return empty.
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
    input_ = -1;
}

void ChildProcess::kill(int signal)
{
    ::kill(pid_, signal);
}

int ChildProcess::wait()
{
    if (!reaped_)
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        reaped_ = true;
        // A child ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
}

} // namespace kesp::IPC::Testing
