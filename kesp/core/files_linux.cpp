// Whole-file reads and the standard folders on Linux: XDG base directories for Application Support and
// Caches, the runtime folder (or a private folder of our own) for temporary files, and /proc/self/exe for the
// executable.
#include "kesp/core/files.h"

#include "kesp/core/environment.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kesp::Files
{

namespace
{

// An XDG variable counts only when it holds an absolute path; otherwise the default folder applies.
std::string getAbsoluteVariable(std::string_view name)
{
    auto value = getEnvironmentVariableOrEmpty(name);
    return !value.empty() && value.front() == '/' ? value : std::string();
}

std::string withoutTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Created once per process with mode 0700, so no other user can plant files in it.
// Kept outside any object with a destructor: the exit handler runs after the statics are gone.
char privateFolderToRemove[PATH_MAX];
pid_t privateFolderOwner = 0;

// Without this every process that ran without a runtime folder left its folder behind in /tmp. A forked
// child that exits shares the path but not the folder's lifetime, so only the maker removes it.
void removePrivateFolderAtExit()
{
    if (::getpid() != privateFolderOwner || privateFolderToRemove[0] != '/')
        return;
    std::error_code ignored;
    std::filesystem::remove_all(privateFolderToRemove, ignored);
}

std::string getPrivateTemporaryFolder()
{
    static const std::string folder = []
    {
        auto base = getAbsoluteVariable("TMPDIR");
        if (base.empty())
            base = "/tmp";
        std::string pattern = withoutTrailingSlash(base) + "/kesp-" + std::to_string(::getuid()) + "-XXXXXX";
        if (pattern.size() >= sizeof privateFolderToRemove || ::mkdtemp(pattern.data()) == nullptr)
            return std::string();
        std::memcpy(privateFolderToRemove, pattern.c_str(), pattern.size() + 1);
        privateFolderOwner = ::getpid();
        std::atexit(removePrivateFolderAtExit);
        return pattern;
    }();
    return folder;
}

// Fresh memory is faulted in a page at a time; for big buffers 2 MB pages cut the faults 512-fold, which
// makes reading a large file several times faster.
void adviseHugePages(char* data, size_t size)
{
    constexpr uintptr_t hugePage = 2 << 20;
    if (size < 2 * hugePage)
        return;
    const auto start = (reinterpret_cast<uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(hugePage - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

} // namespace

std::string readFile(const FilePath& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes;
    struct stat status
    {
    };
    if (::fstat(fd, &status) == 0 && status.st_size > 0)
    {
        const auto size = static_cast<size_t>(status.st_size);
        bytes.reserve(size);
        adviseHugePages(bytes.data(), size);
        bytes.resize(size);
        size_t filled = 0;
        while (filled < bytes.size())
        {
            auto count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            filled += static_cast<size_t>(count);
        }
        bytes.resize(filled);
    }
    // Files that grew meanwhile or report no size (/proc, pipes) are read on to their end.
    char chunk[65536];
    for (;;)
    {
        auto count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(count));
    }
    ::close(fd);
    return bytes;
}

FilePath getHomeDirectory()
{
    auto home = getEnvironmentVariableOrEmpty("HOME");
    if (!home.empty())
        return FilePath(home);
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return FilePath(result->pw_dir);
    return {};
}

FilePath getApplicationSupportDirectory()
{
    auto folder = getAbsoluteVariable("XDG_DATA_HOME");
    if (!folder.empty())
        return FilePath(withoutTrailingSlash(folder));
    auto home = getHomeDirectory();
    return home.isEmpty() ? FilePath() : home.getChild(".local/share");
}

FilePath getCachesDirectory()
{
    auto folder = getAbsoluteVariable("XDG_CACHE_HOME");
    if (!folder.empty())
        return FilePath(withoutTrailingSlash(folder));
    auto home = getHomeDirectory();
    return home.isEmpty() ? FilePath() : home.getChild(".cache");
}

FilePath getTemporaryDirectory()
{
    auto runtime = getAbsoluteVariable("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return FilePath(withoutTrailingSlash(runtime));
    return FilePath(getPrivateTemporaryFolder());
}

FilePath getExecutablePath()
{
    std::string buffer(256, '\0');
    for (;;)
    {
        auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        if (static_cast<size_t>(length) < buffer.size())
        {
            buffer.resize(static_cast<size_t>(length));
            return FilePath(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace kesp::Files
