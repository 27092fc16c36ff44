#include "cinderstore/cinderstore.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace cinderstore
{

namespace
{

std::atomic<std::uint32_t> temporaryCounter{0};

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void syncFolder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// A fresh name per write ("<target>.tmp.<pid>.<n>"), created exclusively and never through a link.
int createTemporary(const std::string& target, Access access, std::string& temporary)
{
    const mode_t mode = access == Access::Private ? 0600 : 0666;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        temporary = target + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(temporaryCounter.fetch_add(1));
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The writer's process id in a store's temporary name ("<target>.tmp.<pid>.<n>"), or 0 when the entry is no
// such name.
pid_t writerOfTemporary(std::string_view entry)
{
    const auto marker = entry.rfind(".tmp.");
    if (marker == 0 || marker == std::string_view::npos)
        return 0;
    entry.remove_prefix(marker + 5);
    const auto dot = entry.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == entry.size())
        return 0;
    auto allDigits = [](std::string_view text)
    { return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(uint8_t(c)) != 0; }); };
    const auto pidText = entry.substr(0, dot);
    if (pidText.size() > 9 || !allDigits(pidText) || !allDigits(entry.substr(dot + 1)))
        return 0;
    return static_cast<pid_t>(std::stol(std::string(pidText)));
}

// True the first time this process writes into the folder. Listing a large folder at every write would
// cost far more than the write; what a killed writer left is cleared once per process, at its first write
// there. Past the bound every folder counts as new, which costs time but stays correct.
bool firstWriteInFolder(const fs::path& folder)
{
    constexpr size_t maximumFolders = 1024;
    static std::mutex mutex;
    static std::set<std::string> cleared;
    std::lock_guard hold(mutex);
    if (cleared.size() >= maximumFolders)
        return !cleared.contains(folder.string());
    return cleared.insert(folder.string()).second;
}

// A writer killed mid-write leaves its temporary behind; the first write into the folder clears those whose
// writer no longer runs. Another live process's temporaries, and this process's own, are left alone.
void removeAbandonedTemporaries(const fs::path& target)
{
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code error;
    if (!firstWriteInFolder(fs::absolute(folder, error)))
        return;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        const pid_t writer = writerOfTemporary(name);
        if (writer <= 0 || writer == ::getpid())
            continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH)
            continue;
        if (it->symlink_status(error).type() != fs::file_type::directory)
            ::unlink(it->path().c_str());
    }
}

} // namespace

std::optional<std::string> readTextFile(const kesp::FilePath& path, std::size_t maxBytes)
{
    // Without O_NONBLOCK a FIFO in the file's place would block the open until a writer came.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > maxBytes)
    {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;)
    {
        auto count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        // A file that grows while it is read is held to the same limit.
        if (count < 0 || text.size() + static_cast<std::size_t>(count) > maxBytes)
        {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(chunk, static_cast<size_t>(count));
    }
    ::close(fd);
    return text;
}

bool writeFileAtomically(const kesp::FilePath& path, std::string_view data, Durability durability,
                         Access access)
{
    const fs::path target = path.toStdPath();
    const fs::path parent = target.parent_path();
    if (!parent.empty())
    {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
        {
            std::fprintf(stderr, "cinderstore: cannot create %s: %s\n", parent.c_str(),
                         error.message().c_str());
            return false;
        }
    }

    const bool synced = durability == Durability::Synced;
    std::string temporary;
    int fd = createTemporary(path.toString(), access, temporary);
    bool written = fd >= 0 && writeAll(fd, data) && (!synced || ::fsync(fd) == 0);
    if (fd >= 0 && ::close(fd) != 0)
        written = false;
    if (!written)
    {
        std::fprintf(stderr, "cinderstore: failed writing %s\n", temporary.c_str());
        if (fd >= 0)
            ::unlink(temporary.c_str());
        return false;
    }

    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::fprintf(stderr, "cinderstore: cannot replace %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    if (synced && !parent.empty())
        syncFolder(parent);
    removeAbandonedTemporaries(target);
    return true;
}

namespace detail
{

FileStamp stampFile(const kesp::FilePath& path)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return {true, std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(status.st_size)};
}

} // namespace detail

} // namespace cinderstore
