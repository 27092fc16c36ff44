#include "kesp/core/log.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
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

namespace
{
// The length of the well-formed UTF-8 sequence at the start of text, 0 when it is not one. Overlong forms,
// surrogates and code points past U+10FFFF are not well-formed.
std::size_t utf8SequenceLength(std::string_view text)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xbf)
            return 0;
    return length;
}
} // namespace

std::string textForLog(std::string_view text, std::size_t maxBytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto hex = [](unsigned char byte) { return std::string{'\\', 'x', digits[byte >> 4], digits[byte & 15]}; };
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 32);
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t taken = 1;
        if (byte == '\n')
            piece = "\\n";
        else if (byte == '\r')
            piece = "\\r";
        else if (byte == '\t')
            piece = "\\t";
        else if (byte == '\\')
            piece = "\\\\";
        else if (byte < 0x20 || byte == 0x7f)
            piece = hex(byte);
        else if (byte < 0x80)
            piece = std::string(1, text[i]);
        else if (const std::size_t length = utf8SequenceLength(text.substr(i)); length == 0)
            piece = hex(byte);
        else if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
        {
            // C1 controls: terminals read some of them (U+009B) as the start of an escape sequence.
            piece = hex(byte) + hex(static_cast<unsigned char>(text[i + 1]));
            taken = 2;
        }
        else
        {
            piece = std::string(text.substr(i, length));
            taken = length;
        }
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i += taken;
    }
    if (i < text.size())
        out += Strings::format("… ({} more bytes)", text.size() - i);
    return out;
}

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
