// Child processes on Linux: posix_spawnp with file actions for the pipes, the working directory and the
// closing of inherited descriptors; reader threads per captured stream; pidfd for bounded waits.
#include "kesp/core/processes.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts child processes with posix_spawnp, gathers what they print and reports how they ended.
// The Process constructor prepares words, environment, pipes and file actions, spawns the child,
// then starts reader threads that append to shared buffers under outputLock. Copies of a handle
// share one Native, whose hasExited and waitForExit take the child's status under statusLock and
// mark it reaped, so later calls don't wait on that id again. run and finish close the child's
// input, wait, join the readers and only then collect the result. Detached children capture
// nothing and are handed to one background thread that reaps them.
extern char** environ;

namespace kesp::Processes
{

namespace
{

// Resets the caller's variable to -1, so a second call on the same variable does nothing. The
// error paths and the destructor rely on this to close ends that were never opened or are already
// closed.
void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Has no destructor: every path that drops a Pipe must call close() or hand the ends on, as the
// Process constructor does when it gives them to the state and the readers.
struct Pipe
{
    int read = -1;
    int write = -1;

    // pipe2 stores two descriptors starting at the address of read, so write must stay declared
    // directly after it. Close-on-exec keeps both ends out of children started at the same time by
    // other threads.
    bool open() { return ::pipe2(&read, O_CLOEXEC) == 0; }
    void close()
    {
        closeDescriptor(read);
        closeDescriptor(write);
    }
};

// Environment entries (NAME=value) of this process, copied under the environment lock, with the
// caller's pairs replacing the first entry of the same name or appended.
std::vector<std::string> buildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::string> entries;
    {
        std::lock_guard guard(getEnvironmentLock());
        // A child must not believe that a message loop of its own is running.
        const std::string rootLoopPrefix = std::string(Threads::rootLoopVariable) + "=";
        // Entries are copied as strings because the pointers in environ may change once the lock
        // is released. The filter covers inherited entries only; a caller's pair of that name
        // would still be added below.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            if (!std::string_view(*entry).starts_with(rootLoopPrefix))
                entries.emplace_back(*entry);
    }
    for (const auto& [name, value] : extra)
    {
        // The equals sign is part of the match, so PATH replaces "PATH=/usr/bin" but leaves
        // "PATH_EXTRA=x" alone. If the caller names a variable twice, the later pair overwrites
        // the earlier one.
        const std::string prefix = name + "=";
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (found != entries.end())
            *found = prefix + value;
        else
            entries.push_back(prefix + value);
    }
    return entries;
}

// Builds the null-terminated array that exec-style calls expect. The pointers lead into the given
// strings, so the vector must stay alive and unchanged until the spawn call has returned.
std::vector<char*> toPointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Returns -1 where pidfds are not available. Callers then fall back: waitForExitUntil sleeps in
// short steps and Process::kill signals by process id.
int openProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int sendSignal(int processFd, int signalNumber)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, processFd, signalNumber, nullptr, 0));
#else
    (void)processFd;
    (void)signalNumber;
    errno = ENOSYS;
    return -1;
#endif
}

// The child closes every descriptor above 2 except the chosen ones, which lose close-on-exec there (a dup2
// onto itself clears the flag in the child only).
void keepOnlyChosenDescriptors(posix_spawn_file_actions_t& actions, std::vector<int> chosen)
{
    // Sorting lets one forward pass close the gaps. With chosen {40, 5, 5} the list becomes {5,
    // 40}: close 3 and 4, keep 5, close 6 to 39, keep 40, then close everything from 41. An empty
    // list closes everything from 3.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    int next = 3;
    for (int fd : chosen)
    {
        // Numbers below 3 are skipped here, as the standard streams are never closed by this
        // function.
        if (fd < next)
            continue;
        for (; next < fd; ++next)
            posix_spawn_file_actions_addclose(&actions, next);
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
        next = fd + 1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, next);
}

} // namespace

// The state behind a handle, shared by its copies. A positive pid means the child was started; pid
// -1 with spawnFailed means the system refused it; pid -1 without spawnFailed means no spawn was
// attempted, and run and finish then return an empty result.
struct Process::Native
{
    pid_t pid = -1;
    bool spawnFailed = false;
    // "cannot start '<program>': <system text>" when the spawn failed.
    std::string startError;
    bool detached = false;
    // Called on the standard output reader's thread, before the chunk is added to output.
    std::function<void(std::string_view)> onOutput;
    int input = -1;
    std::thread outputReader;
    std::thread errorReader;
    // Guards output and errorOutput, which two reader threads may fill while another thread
    // collects them.
    std::mutex outputLock;
    std::string output;
    std::string errorOutput;
    // Guards reaped, statusRecorded and status. Reaping and Process::kill both hold it, so the
    // child's id cannot be released between the check and the signal.
    std::mutex statusLock;
    bool reaped = false;
    // A child reaped by someone else (SIGCHLD ignored) counts as exited with no status.
    bool statusRecorded = false;
    int status = 0;
    // The child's pidfd: waits poll it, and signals sent through it can never reach a recycled id.
    int processFd = -1;
    // Written once to let the readers go when a bounded run gives up on streams that stay open (a
    // grandchild holding the pipe).
    Pipe stopReaders;

    ~Native();

    void startReader(std::thread& thread, int fd, bool isStandardOutput);
    void readStream(int fd, bool isStandardOutput);
    bool hasExited();
    void waitForExit();
    bool waitForExitUntil(const Time::Deadline& deadline);
    void joinReaders();
    void stopAndJoinReaders();
    std::int32_t exitCode();
    RunResult collect();
};

struct ProcessAccess
{
    // The reference stays valid only while some handle to this process is alive.
    static Process::Native& get(const Process& process) { return *process.native; }
};

namespace
{

// Detached children outlive their handles, but as our children they stay zombies until someone reaps them.
// One thread watches their pidfds and reaps each when it ends: through its handle while one lives, so a
// waiting handle still sees the status, and by its own id once none does. Only these ids are ever waited
// for, so no other child's status is taken from whoever waits for it.
class DetachedReaper
{
public:
    static DetachedReaper& get()
    {
        // Never destroyed: detached children may end while the process exits.
        static DetachedReaper* reaper = new DetachedReaper;
        return *reaper;
    }

    // Keeps a weak reference, so watching does not prolong the life of the state. The caller must
    // have set processFd already, because a child without one is not watched.
    void watch(const std::shared_ptr<Process::Native>& native)
    {
        if (wakeFd < 0 || native->processFd < 0)
            return;
        // The reaper needs a descriptor of its own: the handle's one is closed with its last copy,
        // which may happen long before the child ends.
        int processFd = ::fcntl(native->processFd, F_DUPFD_CLOEXEC, 0);
        if (processFd < 0)
            return;
        {
            std::lock_guard guard(lock);
            children.push_back({native->pid, processFd, native});
        }
        // The child is in the list before the wake-up, so the pass that follows is sure to poll
        // it. Without the write, a thread already blocked in poll would not notice the new child.
        const std::uint64_t one = 1;
        while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }

private:
    struct Child
    {
        pid_t pid;
        int processFd;
        std::weak_ptr<Process::Native> handle;
    };

    DetachedReaper() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wakeFd >= 0)
            std::thread([this] { run(); }).detach();
    }

    void run()
    {
        try
        {
            for (;;)
                reapOnce();
        }
        catch (...)
        {
            // Nothing to report to: children left now are reaped when the process ends.
        }
    }

    void reapOnce()
    {
        // Slot 0 is the wake-up descriptor and the children follow. The list is copied so that
        // poll runs without the lock and watch is not held up; the descriptors stay open meanwhile
        // because only this thread removes children.
        std::vector<pollfd> watched{{wakeFd, POLLIN, 0}};
        {
            std::lock_guard guard(lock);
            for (const auto& child : children)
                watched.push_back({child.processFd, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0)
            return;
        if (watched[0].revents != 0)
        {
            // Reading resets the counter; otherwise poll would return at once on each later pass.
            // Several wake-ups merge: two calls to watch may leave a count of 2, and one pass
            // picks up both children.
            std::uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR)
            {
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i)
            if (watched[i].revents != 0)
                reap(watched[i].fd);
    }

    void reap(int processFd)
    {
        Child ended;
        {
            std::lock_guard guard(lock);
            auto found = std::find_if(children.begin(), children.end(),
                                      [&](const Child& child) { return child.processFd == processFd; });
            if (found == children.end())
                return;
            ended = std::move(*found);
            children.erase(found);
        }
        // The lock on the list is released by now, so taking the handle's statusLock in hasExited
        // cannot hold up watch. A live handle records the status for its owner; without one the
        // status is discarded.
        if (auto handle = ended.handle.lock())
            handle->hasExited();
        else
            while (::waitpid(ended.pid, nullptr, WNOHANG) < 0 && errno == EINTR)
            {
            }
        ::close(ended.processFd);
    }

    int wakeFd;
    std::mutex lock;
    std::vector<Child> children;
};

// The system's reason in the words a user reads in the log.
std::string describeStartFailure(const std::string& program, const std::string& workingDirectory, int error)
{
    std::string text = "cannot start '" + program + "'";
    struct stat status
    {
    };
    // The error number alone does not tell whether the program or the folder was missing, so the
    // folder is named only when it is absent or not a directory: "cannot start '/bin/sh' in
    // '/nonexistent/folder': No such file or directory".
    if (!workingDirectory.empty() && (::stat(workingDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
        text += " in '" + workingDirectory + "'";
    return text + ": " + std::strerror(error);
}

} // namespace

// The thread uses this object directly and does not share ownership, so it must be joined before
// the state is destroyed.
void Process::Native::startReader(std::thread& thread, int fd, bool isStandardOutput)
{
    thread = std::thread([this, fd, isStandardOutput] { readStream(fd, isStandardOutput); });
}

// Owns fd and closes it on leaving. It ends at end of stream, on a read or poll error, or on a
// stop request once no data is waiting.
void Process::Native::readStream(int fd, bool isStandardOutput)
{
    char buffer[4096];
    for (;;)
    {
        // Without a stop pipe only the first entry is polled, and the second keeps its revents of
        // 0, so the stop check below stays false.
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopReaders.read, POLLIN, 0}};
        if (::poll(watched, stopReaders.read >= 0 ? 2 : 1, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        // Data still in the pipe is read before a stop request is honoured.
        if (watched[0].revents == 0 && watched[1].revents != 0)
            break;
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means the last writer has closed its end, which may be a grandchild that outlived
        // the child.
        if (count <= 0)
            break;
        std::string_view chunk(buffer, static_cast<size_t>(count));
        if (isStandardOutput && onOutput)
            onOutput(chunk);
        std::lock_guard guard(outputLock);
        (isStandardOutput ? output : errorOutput).append(chunk);
    }
    ::close(fd);
}

// Never blocks. Once the child is reaped it answers from the flag, since asking waitpid again
// could concern another process that got the same id.
bool Process::Native::hasExited()
{
    std::lock_guard guard(statusLock);
    if (reaped)
        return true;
    if (pid < 0)
        return false;
    for (;;)
    {
        int rawStatus = 0;
        auto result = ::waitpid(pid, &rawStatus, WNOHANG);
        if (result == 0)
            return false;
        if (result < 0 && errno == EINTR)
            continue;
        // Any other outcome here is an error such as ECHILD: nothing is left to wait for, so the
        // child counts as ended, but exitCode reports -1 because no status was seen.
        if (result == pid)
        {
            status = rawStatus;
            statusRecorded = true;
        }
        reaped = true;
        return true;
    }
}

void Process::Native::waitForExit()
{
    if (pid < 0)
        return;
    // Wait without reaping and without the lock, so a concurrent non-blocking poll is never held up.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
    {
    }
    // Another thread may have reaped the child between the wait above and this lock, hence the
    // second check. Otherwise the child has already ended and the waitpid below returns without a
    // real wait.
    std::lock_guard guard(statusLock);
    if (reaped)
        return;
    int rawStatus = 0;
    pid_t result;
    while ((result = ::waitpid(pid, &rawStatus, 0)) < 0 && errno == EINTR)
    {
    }
    if (result == pid)
    {
        status = rawStatus;
        statusRecorded = true;
    }
    reaped = true;
}

bool Process::Native::waitForExitUntil(const Time::Deadline& deadline)
{
    if (pid < 0)
        return true;
    // The exit is checked before the deadline, so a time-out of 0 still reports a child that has
    // already ended. With pid -1 there is nothing to wait for and the answer is true.
    while (!hasExited())
    {
        if (deadline.hasPassed())
            return false;
        auto remaining = static_cast<int>(deadline.remaining().count());
        // The result of poll is not needed: an exit, a signal or a time-out all lead back to
        // hasExited and the deadline. Without a pidfd the wait goes in steps of at most 5 ms: 200
        // ms left sleeps 5, 3 ms left sleeps 3.
        if (processFd >= 0)
        {
            pollfd watched{processFd, POLLIN, 0};
            ::poll(&watched, 1, remaining);
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining, 5)));
        }
    }
    return true;
}

void Process::Native::joinReaders()
{
    if (outputReader.joinable())
        outputReader.join();
    if (errorReader.joinable())
        errorReader.join();
}

// One byte releases both readers: neither reads it, so the stop pipe stays readable for each. The
// write end is -1 when nothing was captured, and then there are no readers to join either.
void Process::Native::stopAndJoinReaders()
{
    if (stopReaders.write >= 0)
    {
        char stop = 1;
        while (::write(stopReaders.write, &stop, 1) < 0 && errno == EINTR)
        {
        }
    }
    joinReaders();
}

// Follows the shell's convention: 127 when the spawn failed, 128 plus the signal number for a
// killed child (SIGKILL, 9, gives 137), otherwise the child's own code. A child still running or
// with an unknown status gives -1.
std::int32_t Process::Native::exitCode()
{
    if (spawnFailed)
        return 127;
    std::lock_guard guard(statusLock);
    if (!statusRecorded || WIFSTOPPED(status))
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

// Marks the result as finished without checking, so callers must first have waited for the child
// and joined the readers. A failed spawn also counts as started and finished, with the reason as
// its error output.
RunResult Process::Native::collect()
{
    RunResult result;
    result.started = true;
    result.finished = true;
    result.exitCode = exitCode();
    std::lock_guard guard(outputLock);
    result.output = output;
    result.errorOutput = spawnFailed ? startError : errorOutput;
    return result;
}

Process::Native::~Native()
{
    if (!detached)
    {
        // The check for a positive pid matters: kill with -1 would signal every process this one
        // may signal. Killing comes first so that the waits below do not depend on the child
        // ending by itself.
        if (pid > 0 && !hasExited())
            ::kill(pid, SIGKILL);
        closeDescriptor(input);
        joinReaders();
        waitForExit();
    }
    stopReaders.close();
    closeDescriptor(processFd);
}

Process::Process(ProcessOptions options) : native(std::make_shared<Native>())
{
    auto& state = *native;
    state.detached = options.detached;
    // Detaching wins over capturing: a detached child gets no pipes and no readers, so its handle
    // can go without joining anything.
    const bool capture = options.captureOutput && !options.detached;

    static std::once_flag ignorePipeSignal;
    // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
    // ending this process. The setting is process-wide, so it is made once.
    std::call_once(ignorePipeSignal, [] { std::signal(SIGPIPE, SIG_IGN); });

    std::vector<std::string> words;
    if (!options.commandLine.empty())
    {
        words = splitCommandLine(options.commandLine);
        // A quoted empty word, as in the command line "", gives one empty program name and is
        // turned away like a blank line. The state keeps pid -1 without spawnFailed, so callers
        // see that nothing was started.
        if (words.empty() || words.front().empty())
        {
            log("Process: nothing to run in command line '" + options.commandLine + "'");
            return;
        }
    }
    else
    {
        words.push_back(options.executable);
        words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    }
    auto environment = buildEnvironment(options.environment);

    Pipe input, output, error;
    if (capture)
    {
        if (!input.open() || !output.open() || (!options.mergeErrorOutput && !error.open()) ||
            !state.stopReaders.open())
        {
            input.close();
            output.close();
            error.close();
            state.stopReaders.close();
            return;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    auto release = [&]
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    };

    if (capture)
    {
        // These must come before keepOnlyChosenDescriptors, which closes the original pipe ends in
        // the child. The copies on 0, 1 and 2 do not carry close-on-exec and so survive the exec.
        posix_spawn_file_actions_adddup2(&actions, input.read, 0);
        posix_spawn_file_actions_adddup2(&actions, output.write, 1);
        posix_spawn_file_actions_adddup2(&actions, options.mergeErrorOutput ? output.write : error.write, 2);
    }
    keepOnlyChosenDescriptors(actions, options.inheritedDescriptors);
    if (!options.workingDirectory.empty() &&
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str()) != 0)
    {
        log("Process: cannot start " + words.front() + " in " + options.workingDirectory);
        release();
        input.close();
        output.close();
        error.close();
        state.stopReaders.close();
        return;
    }

    short flags = 0;
    // A session leader already leads a process group of its own, so newProcessGroup adds nothing
    // for a detached child. Group 0 below means the child's own id, which lets run kill the whole
    // group through the negative id.
    if (options.detached)
        flags |= POSIX_SPAWN_SETSID;
    else if (options.newProcessGroup)
    {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // A child starts with default signal actions and nothing blocked, whatever this process ignores (the
    // pipe signal above) or blocks in the starting thread.
    sigset_t allSignals, noSignals;
    sigfillset(&allSignals);
    sigemptyset(&noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&attributes, flags);

    auto argumentPointers = toPointers(words);
    auto environmentPointers = toPointers(environment);
    pid_t pid = -1;
    // posix_spawnp returns the error number rather than setting errno, so result is what the
    // failure text is built from. A missing working directory shows up here too, since the file
    // actions run during the spawn.
    int result = ::posix_spawnp(&pid, words.front().c_str(), &actions, &attributes, argumentPointers.data(),
                                environmentPointers.data());
    release();
    if (result != 0)
    {
        state.pid = -1;
        state.spawnFailed = true;
        state.startError = describeStartFailure(words.front(), options.workingDirectory, result);
        log("Process: " + state.startError);
        input.close();
        output.close();
        error.close();
        state.stopReaders.close();
        return;
    }
    state.pid = pid;
    // Must be set before watch is called, which duplicates this descriptor.
    state.processFd = openProcessDescriptor(pid);
    if (options.detached)
        DetachedReaper::get().watch(native);

    if (capture)
    {
        // The callback is in place before the reader thread starts, so the reader can use it
        // without a lock.
        state.onOutput = std::move(options.onOutput);
        closeDescriptor(input.read);
        // While this process kept its own copy of the write end, the reader would never see the
        // end of the stream. The error pipe is treated the same way below, and is absent when the
        // streams are merged.
        closeDescriptor(output.write);
        state.input = input.write;
        state.startReader(state.outputReader, output.read, true);
        if (error.write >= 0)
        {
            closeDescriptor(error.write);
            state.startReader(state.errorReader, error.read, false);
        }
    }
}

bool Process::wasStarted() const
{
    return native->pid > 0;
}

int Process::getProcessId() const
{
    return native->pid;
}

bool Process::waitForExit(Time::MS timeout)
{
    return native->waitForExitUntil(Time::Deadline(timeout));
}

std::int32_t Process::getExitCode() const
{
    return native->exitCode();
}

bool Process::kill(int signalNumber)
{
    auto& state = *native;
    std::lock_guard guard(state.statusLock);
    if (state.pid < 0 || state.reaped)
        return false;
    if (state.processFd >= 0)
        return sendSignal(state.processFd, signalNumber) == 0;
    return ::kill(state.pid, signalNumber) == 0;
}

int Process::getProcessDescriptor() const
{
    return native->processFd;
}

// Waits without a time limit, after closing the child's input so that a child reading it sees the
// end. The readers are stopped once the child is gone, so a grandchild holding the pipes cannot
// block the call, yet data already in them is kept.
RunResult Process::finish()
{
    auto& state = *native;
    if (state.pid < 0 && !state.spawnFailed)
        return {};
    closeDescriptor(state.input);
    state.waitForExit();
    state.stopAndJoinReaders();
    return state.collect();
}

namespace
{

RunResult run(ProcessOptions options, std::optional<Time::MS> timeout)
{
    // Read before options is moved away. A detached child is killed by its own id only.
    const bool ownGroup = options.newProcessGroup && !options.detached;
    Process process(std::move(options));
    auto& state = ProcessAccess::get(process);
    if (state.pid < 0 && !state.spawnFailed)
        return {};

    closeDescriptor(state.input);
    bool timedOut = false;
    if (timeout)
    {
        // A failed spawn never reaches the kill: waitForExitUntil returns true for pid -1. Killing
        // the group also ends grandchildren that stayed in it.
        if (!state.waitForExitUntil(Time::Deadline(*timeout)))
        {
            timedOut = true;
            ::kill(ownGroup ? -state.pid : state.pid, SIGKILL);
        }
        state.waitForExit();
        state.stopAndJoinReaders();
    }
    else
    {
        // Without a time limit the readers run to the end of their streams, so output from
        // grandchildren still holding the pipes is included, and the call lasts as long as they
        // do.
        state.joinReaders();
        state.waitForExit();
    }
    auto result = state.collect();
    result.timedOut = timedOut;
    return result;
}

} // namespace

RunResult runAndCapture(const std::string& executable, const std::vector<std::string>& arguments)
{
    ProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    return run(std::move(options), std::nullopt);
}

RunResult runAndCapture(ProcessOptions options)
{
    return run(std::move(options), std::nullopt);
}

RunResult runAndCapture(ProcessOptions options, Time::MS timeout)
{
    return run(std::move(options), timeout);
}

} // namespace kesp::Processes
