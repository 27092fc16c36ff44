#include "kesp/core/log.h"

#include "kesp/core/hash.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kesp
{
namespace
{
// One kind of text (the same words, whatever numbers they carry) stands in the log this often within a
// minute; its further repeats there are only counted.
constexpr int linesOfOneTextPerMinute = 20;
// All kinds together: a flood of ever new texts is bounded too.
constexpr int linesPerMinute = 3000;
constexpr auto repeatWindow = std::chrono::minutes(1);
// Kinds watched for repeats at once; the oldest gives way (with its summary) to a new one.
constexpr std::size_t watchedTexts = 256;
// How much of a kind's text is kept to compare; past it a text is matched on its length and a hash.
constexpr std::size_t keyBytesCompared = 4096;
// How much of a repeated text its summary line shows.
constexpr std::size_t summaryTextBytes = 200;

constexpr std::uint64_t trimmedAboveBytes = std::uint64_t(64) << 20;

struct WatchedText
{
    // The text with its numbers masked, the first keyBytesCompared of it; its whole length and hash.
    std::string key;
    std::size_t keyLength = 0;
    std::uint64_t hash = 0;
    std::chrono::steady_clock::time_point since;
    int written = 0;
    std::uint64_t held = 0;
    std::string shown;
};

struct LogState
{
    std::mutex mutex;
    std::string path;
    std::FILE* file = nullptr;
    // Oldest first, at most watchedTexts.
    std::vector<WatchedText> watched;
    std::function<std::chrono::steady_clock::time_point()> repeatClock;
    bool limited = true;
    // The minute of all lines: when it began (none while its count is unset), and what it wrote and held.
    std::optional<std::chrono::steady_clock::time_point> minuteSince;
    int writtenThisMinute = 0;
    std::uint64_t heldThisMinute = 0;
    // The stamp of the newest line, which lines written on the crash path borrow: local time cannot be
    // read safely in a signal handler.
    char newestStamp[16] = "00:00:00.000";
    // The open file's descriptor, for the crash path.
    int fileDescriptor = -1;
};

std::atomic<LogState*> createdState{nullptr};

void writeHeldLinesAtExit();

LogState& logState()
{
    // Never destroyed: objects torn down at exit may still log, and every line is already flushed; the
    // counts held back are written at exit.
    static LogState* state = []
    {
        auto* created = new LogState;
        createdState.store(created);
        std::atexit(writeHeldLinesAtExit);
        return created;
    }();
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

void lockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0 && errno == EINTR)
    {
    }
}

bool isSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

namespace
{
std::string withThousands(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

// The start of a text, cut where no UTF-8 sequence is split.
std::string shownPart(std::string_view text)
{
    if (text.size() <= summaryTextBytes)
        return std::string(text);
    std::size_t end = summaryTextBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "…";
}

std::string summaryLine(const WatchedText& watched, std::chrono::system_clock::time_point when)
{
    return detail::formatLogLine(when, watched.shown + " … and " + withThousands(watched.held) +
                                           " more in the last minute") +
           "\n";
}

static_assert(linesPerMinute == 3000, "the text below names the figure");
constexpr std::string_view heldLinesText =
    " more lines in the last minute were not written: the log takes 3,000 a minute";

std::string heldLinesLine(std::uint64_t held, std::chrono::system_clock::time_point when)
{
    return detail::formatLogLine(when, "[log] " + withThousands(held) + std::string(heldLinesText)) + "\n";
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The kind of a text: each run of hex digits that holds a decimal digit becomes "#", since a count, a port,
// an id or an address varies between lines of one kind.
std::string maskedNumbers(std::string_view text)
{
    std::string key;
    key.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        std::size_t end = i;
        bool number = false;
        while (end < text.size() && isHexDigit(text[end]))
            number = number || (text[end] >= '0' && text[end] <= '9'), ++end;
        if (end == i)
            key += text[i++];
        else
        {
            if (number)
                key += '#';
            else
                key.append(text.substr(i, end - i));
            i = end;
        }
    }
    return key;
}

// The summaries of every count held back, which are then cleared.
std::string takeHeldSummaries(LogState& state, std::chrono::system_clock::time_point when)
{
    std::string summaries;
    for (auto& watched : state.watched)
        if (watched.held != 0)
        {
            summaries += summaryLine(watched, when);
            watched.held = 0;
        }
    if (state.heldThisMinute != 0)
        summaries += heldLinesLine(std::exchange(state.heldThisMinute, 0), when);
    return summaries;
}

// Decides under the log mutex whether the text is written, and collects the summaries of the kinds whose
// minute is over (or that give way to a new one), which go out first.
bool admitLine(LogState& state, std::string_view text, std::chrono::system_clock::time_point when,
               std::string& summaries)
{
    if (!state.limited)
        return true;
    const auto now = state.repeatClock ? state.repeatClock() : std::chrono::steady_clock::now();
    std::erase_if(state.watched,
                  [&](const WatchedText& watched)
                  {
                      if (now - watched.since < repeatWindow)
                          return false;
                      if (watched.held != 0)
                          summaries += summaryLine(watched, when);
                      return true;
                  });
    if (state.minuteSince && now - *state.minuteSince >= repeatWindow)
    {
        if (state.heldThisMinute != 0)
            summaries += heldLinesLine(state.heldThisMinute, when);
        state.minuteSince.reset();
        state.writtenThisMinute = 0;
        state.heldThisMinute = 0;
    }
    const std::string key = maskedNumbers(text);
    const std::string_view compared = std::string_view(key).substr(0, keyBytesCompared);
    const std::uint64_t hash = hashBytes(key.data(), key.size());
    const auto match = std::find_if(state.watched.begin(), state.watched.end(),
                                    [&](const WatchedText& watched)
                                    {
                                        return watched.hash == hash && watched.keyLength == key.size() &&
                                               watched.key == compared;
                                    });
    if (match != state.watched.end() && match->written >= linesOfOneTextPerMinute)
    {
        ++match->held;
        return false;
    }
    if (!state.minuteSince)
        state.minuteSince = now;
    if (state.writtenThisMinute >= linesPerMinute)
    {
        ++state.heldThisMinute;
        return false;
    }
    ++state.writtenThisMinute;
    if (match != state.watched.end())
    {
        ++match->written;
        return true;
    }
    if (state.watched.size() >= watchedTexts)
    {
        if (state.watched.front().held != 0)
            summaries += summaryLine(state.watched.front(), when);
        state.watched.erase(state.watched.begin());
    }
    state.watched.push_back({std::string(compared), key.size(), hash, now, 1, 0, shownPart(text)});
    return true;
}

bool writeAllAt(int fd, std::string_view bytes, off_t offset)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(std::size_t(written));
        offset += written;
    }
    return true;
}

std::string trimmingName(const std::string& path)
{
    return path + ".trimming";
}

// Every process of the hub (a second launch, a command-line run, the crash handler) appends to one log,
// each line under a shared lock on the file. The newest part is written to a new file under the exclusive
// lock and renamed into place, so no appended line falls between the copy and the switch, and a trimmer
// killed midway leaves the old file whole; writers notice the new file and reopen it. Skipped when the lock
// cannot be had within its budget.
void trimOversizedLog(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    // Writers hold the shared lock only for a line's write: a busy one leaves gaps, and a second of them
    // is the budget. A blocking wait could be starved by the shared holders for ever.
    bool locked = false;
    for (int attempt = 0; attempt < 5000 && !locked; ++attempt)
    {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (!locked)
            ::usleep(200);
    }
    struct stat status{};
    struct stat named{};
    if (!locked || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::lstat(path.c_str(), &named) != 0 || !isSameFile(status, named))
    {
        ::close(fd);
        return;
    }
    // Under the lock no trimmer is at work: what one killed midway left goes.
    const std::string trimming = trimmingName(path);
    ::unlink(trimming.c_str());
    if (std::uint64_t(status.st_size) > trimmedAboveBytes)
    {
        const auto kept = readNewestLines(fd, attachedLogBytes);
        const int out = kept ? ::open(trimming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                      0600)
                             : -1;
        bool written = out >= 0 && writeAllAt(out, *kept, 0);
        if (out >= 0 && ::close(out) != 0)
            written = false;
        if (!written || ::rename(trimming.c_str(), path.c_str()) != 0)
            ::unlink(trimming.c_str());
    }
    ::close(fd);
}

// Writes one line to the log file under the shared lock, reopening the file first when a trimmer has put
// a new one in its place.
void appendToLogFile(LogState& state, std::string_view line)
{
    for (int attempt = 0; attempt < 4 && state.file != nullptr; ++attempt)
    {
        const int fd = ::fileno(state.file);
        lockFile(fd, LOCK_SH);
        struct stat mine{};
        struct stat named{};
        const bool replaced = ::fstat(fd, &mine) == 0 && ::lstat(state.path.c_str(), &named) == 0 &&
                              S_ISREG(named.st_mode) && !isSameFile(mine, named);
        if (!replaced || attempt == 3)
        {
            writeAll(state.file, line);
            lockFile(fd, LOCK_UN);
            return;
        }
        lockFile(fd, LOCK_UN);
        if (std::FILE* reopened = openPrivateLog(state.path))
        {
            std::fclose(state.file);
            state.file = reopened;
            state.fileDescriptor = ::fileno(reopened);
        }
    }
}

void writeHeldLinesAtExit()
{
    LogState* state = createdState.load();
    if (state == nullptr)
        return;
    // A thread stuck on a full pipe may hold the log: the exit never waits long for it.
    std::unique_lock guard(state->mutex, std::defer_lock);
    for (int attempt = 0; attempt < 100 && !guard.try_lock(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!guard.owns_lock())
        return;
    const std::string summaries = takeHeldSummaries(*state, std::chrono::system_clock::now());
    if (summaries.empty())
        return;
    writeAll(stdout, summaries);
    appendToLogFile(*state, summaries);
}

// A line built where nothing may allocate; what does not fit is cut.
class FixedLine
{
public:
    void add(std::string_view text)
    {
        const std::size_t taken = std::min(text.size(), sizeof bytes - used);
        std::memcpy(bytes + used, text.data(), taken);
        used += taken;
    }

    void addNumber(std::uint64_t value)
    {
        char digits[32];
        int count = 0;
        do
        {
            if (count % 4 == 3)
                digits[count++] = ',';
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            add(std::string_view(&digits[--count], 1));
    }

    std::string_view text() const { return {bytes, used}; }

private:
    char bytes[1024];
    std::size_t used = 0;
};

void writeRaw(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(std::size_t(written));
    }
}
} // namespace

void writeHeldLogLinesOnCrash()
{
    LogState* state = createdState.load();
    if (state == nullptr)
        return;
    // The crashing thread itself may hold the log: after a short wait the counts are left out.
    bool locked = false;
    for (int attempt = 0; attempt < 100 && !(locked = state->mutex.try_lock()); ++attempt)
    {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    if (!locked)
        return;
    const int fd = state->fileDescriptor;
    // A trimmer may hold the file for a moment; past that the lines are written all the same.
    bool fileLocked = false;
    for (int attempt = 0; fd >= 0 && attempt < 200 && !(fileLocked = ::flock(fd, LOCK_SH | LOCK_NB) == 0); ++attempt)
    {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    PipeSignalHeld held;
    const auto emit = [&](const FixedLine& line)
    {
        writeRaw(STDOUT_FILENO, line.text());
        if (fd >= 0)
            writeRaw(fd, line.text());
    };
    for (auto& watched : state->watched)
    {
        if (watched.held == 0)
            continue;
        FixedLine line;
        line.add(state->newestStamp);
        line.add(" | ");
        line.add(watched.shown);
        line.add(" … and ");
        line.addNumber(watched.held);
        line.add(" more in the last minute\n");
        emit(line);
        watched.held = 0;
    }
    if (state->heldThisMinute != 0)
    {
        FixedLine line;
        line.add(state->newestStamp);
        line.add(" | [log] ");
        line.addNumber(state->heldThisMinute);
        line.add(heldLinesText);
        line.add("\n");
        emit(line);
        state->heldThisMinute = 0;
    }
    if (fileLocked)
        ::flock(fd, LOCK_UN);
    state->mutex.unlock();
}

std::optional<std::string> readNewestLines(int fd, std::size_t maxBytes)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const auto size = std::uint64_t(std::max<off_t>(status.st_size, 0));
    // One byte more than is kept, so a cut that falls right after a line break loses no line.
    const bool cut = size > maxBytes;
    const std::uint64_t start = cut ? size - maxBytes - 1 : 0;
    if (::lseek(fd, off_t(start), SEEK_SET) < 0)
        return std::nullopt;
    const std::size_t wanted = cut ? maxBytes + 1 : std::size_t(size);
    std::string bytes;
    bytes.resize(wanted);
    std::size_t filled = 0;
    while (filled < wanted)
    {
        const ssize_t count = ::read(fd, bytes.data() + filled, wanted - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        filled += std::size_t(count);
    }
    bytes.resize(filled);
    if (cut)
    {
        const auto lineEnd = bytes.find('\n');
        // A single line longer than the whole part keeps its newest bytes.
        bytes.erase(0, lineEnd == std::string::npos ? std::min<std::size_t>(1, bytes.size()) : lineEnd + 1);
    }
    return bytes;
}

std::optional<std::string> readNewestLines(const std::string& path, std::size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    auto bytes = readNewestLines(fd, maxBytes);
    ::close(fd);
    return bytes;
}

namespace detail
{
void setRepeatClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock)
{
    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    state.repeatClock = std::move(clock);
    state.watched.clear();
    state.minuteSince.reset();
    state.writtenThisMinute = 0;
    state.heldThisMinute = 0;
}

void setLineLimitsForTesting(bool limited)
{
    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    state.limited = limited;
}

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
    // The line is built outside the lock; only the choice and the writes are serialised.
    const auto when = std::chrono::system_clock::now();
    std::string line = detail::formatLogLine(when, text);
    line.push_back('\n');

    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    const std::size_t stampLength = std::min(line.find(" | "), sizeof state.newestStamp - 1);
    std::memcpy(state.newestStamp, line.data(), stampLength);
    state.newestStamp[stampLength] = '\0';
    std::string summaries;
    if (!admitLine(state, text, when, summaries))
        line.clear();
    if (!summaries.empty())
        line = std::move(summaries += line);
    if (line.empty())
        return;
    writeAll(stdout, line);
    appendToLogFile(state, line);
}

// Several processes may share one log: each line is appended under a shared lock on the file, and the
// trim happens only under the exclusive one (waited for up to a second, else skipped), so no process's line
// is lost to it.
void setLogFile(std::string_view path)
{
    LogState& state = logState();
    std::lock_guard guard(state.mutex);
    if (state.file != nullptr)
    {
        std::fclose(state.file);
        state.file = nullptr;
        state.fileDescriptor = -1;
    }
    state.path = std::string(path);
    if (state.path.empty())
        return;

    const std::filesystem::path file(state.path);
    if (file.has_parent_path())
        createPrivateFolders(file.parent_path());
    trimOversizedLog(state.path);
    state.file = openPrivateLog(state.path);
    state.fileDescriptor = state.file != nullptr ? ::fileno(state.file) : -1;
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
