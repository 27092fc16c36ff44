#include "kesp/core/log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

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

void writeAll(std::FILE* stream, std::string_view bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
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
    {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    state.file = std::fopen(state.path.c_str(), "a");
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
