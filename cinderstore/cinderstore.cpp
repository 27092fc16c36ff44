#include "cinderstore/cinderstore.h"

#include "kesp/core/strings.h"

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

// A number in the form the store writes it: decimal digits, no sign, no leading zero.
std::optional<std::uint64_t> canonicalNumber(std::string_view text, size_t maximumDigits)
{
    if (text.empty() || text.size() > maximumDigits || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
}

// The largest process id the system hands out; a larger number in a name was never a writer's.
pid_t largestProcessId()
{
    static const pid_t largest = []
    {
        auto text = readTextFile(kesp::FilePath("/proc/sys/kernel/pid_max"), 64);
        auto value = text ? canonicalNumber(kesp::Strings::trimView(*text), 9) : std::nullopt;
        return value && *value > 0 ? pid_t(*value) : pid_t(4194304);
    }();
    return largest;
}

// The writer's process id when the entry is one of this store's temporaries of `target`
// ("<target>.tmp.<pid>.<n>"), or 0. Names of other files, and look-alikes the store never writes, give 0.
pid_t writerOfTemporary(std::string_view entry, std::string_view target)
{
    constexpr std::string_view marker = ".tmp.";
    if (target.empty() || !entry.starts_with(target) || entry.substr(target.size(), marker.size()) != marker)
        return 0;
    entry.remove_prefix(target.size() + marker.size());
    const auto dot = entry.find('.');
    if (dot == std::string_view::npos)
        return 0;
    const auto pid = canonicalNumber(entry.substr(0, dot), 9);
    const auto counter = canonicalNumber(entry.substr(dot + 1), 10);
    if (!pid || !counter || *pid == 0 || *pid > std::uint64_t(largestProcessId()) || *counter > UINT32_MAX)
        return 0;
    return static_cast<pid_t>(*pid);
}

// True the first time this process writes the target. Listing a large folder at every write would cost far
// more than the write; what a killed writer of the target left is cleared once per process, at its first
// write of it. Past the bound every target counts as new, which costs time but stays correct.
bool firstWriteOfTarget(const fs::path& target)
{
    constexpr size_t maximumTargets = 1024;
    static std::mutex mutex;
    static std::set<std::string> cleared;
    std::lock_guard hold(mutex);
    if (cleared.size() >= maximumTargets)
        return !cleared.contains(target.string());
    return cleared.insert(target.string()).second;
}

// A writer killed mid-write leaves its temporary behind; the first write of the target clears the target's
// temporaries whose writer no longer runs. Other files, however alike their names, another live process's
// temporaries, this process's own and files of another user are left alone: the folder may be /tmp.
void removeAbandonedTemporaries(const fs::path& target)
{
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string targetName = target.filename().string();
    std::error_code error;
    if (targetName.empty() || !firstWriteOfTarget(fs::absolute(target, error)))
        return;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        const pid_t writer = writerOfTemporary(name, targetName);
        if (writer <= 0 || writer == ::getpid())
            continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH)
            continue;
        struct stat status{};
        if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid())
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
