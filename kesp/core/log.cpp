#include "kesp/core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesp
{
namespace
{
struct LogState
{
    std::mutex mutex;
    std::string path;
    std::FILE* file = nullptr;
};

LogState& logState()
{
    // Never destroyed: objects torn down at exit may still log, and every line is already flushed,
    // so there is nothing left for a destructor to save.
    static LogState* state = new LogState;
    return *state;
}

// A write to a pipe whose reader has gone must fail quietly, not end the process: the signal is held back
// in this thread for the write, and one raised by it is taken off again before the mask is restored.
class PipeSignalHeld
{
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        wasPending = isPending();
    }

    ~PipeSignalHeld()
    {
        if (!wasPending && isPending())
        {
            const timespec noWait{};
            while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR)
            {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    static bool isPending()
    {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t pipeOnly{};
    sigset_t previous{};
    bool wasPending = false;
};

void writeAll(std::FILE* stream, std::string_view bytes)
{
    PipeSignalHeld held;
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Folders the log creates are the user's alone; existing ones are left as they are.
void createPrivateFolders(const std::filesystem::path& folder)
{
    std::filesystem::path partial;
    for (const auto& part : folder)
    {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

// The log may hold paths and account names: readable by the user only, and never inherited by a child
// that some library starts with fork and exec.
std::FILE* openPrivateLog(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return nullptr;
    struct stat status
    {
    };
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0)
        ::fchmod(fd, status.st_mode & 0700);
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr)
        ::close(fd);
    return file;
}
} // namespace

namespace detail
{
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view text)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);

    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    long long millis = micros / 1000 - static_cast<long long>(seconds) * 1000;
    if (millis < 0) // to_time_t truncates toward zero before 1970.
        millis += 1000;

    std::string line;
    line.reserve(length + 7 + text.size() + 1);
    line.append(stamp, length);
    line += Strings::format(".{:03} | ", millis);
    line.append(text);
    return line;
}
} // namespace detail

void log(std::string_view text)
{
    // The line is built outside the lock; only the writes are serialised.
    std::string line = detail::formatLogLine(std::chrono::system_clock::now(), text);
    line.push_back('\n');

    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    writeAll(stdout, line);
    if (state.file != nullptr)
        writeAll(state.file, line);
}

void setLogFile(std::string_view path)
{
    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    if (state.file != nullptr)
    {
        std::fclose(state.file);
        state.file = nullptr;
    }
    state.path = std::string(path);
    if (state.path.empty())
        return;

    const std::filesystem::path file(state.path);
    if (file.has_parent_path())
        createPrivateFolders(file.parent_path());
    state.file = openPrivateLog(state.path);
}

std::string getLogFile()
{
    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    return state.path;
}

void writeToStandardError(std::string_view text)
{
    std::string line(text);
    line.push_back('\n');
    writeAll(stderr, line);
}
} // namespace kesp
