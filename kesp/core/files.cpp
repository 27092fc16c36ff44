/*
 * Writes, replaces, copies, moves and removes files through POSIX calls and std::filesystem. The
 * two writers share writeAll and throw on failure, while the other operations use error codes and
 * report failure as false. Moving tries a plain rename first, then removes an obstructing target
 * and retries, or copies across file systems and removes the source. The only shared state is the
 * counter behind temporary names.
 */
#include "kesp/core/files.h"

#include "kesp/core/app_info.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kesp::Files
{

namespace
{

// Atomic so that threads replacing files at once draw different numbers. Other processes also
// start at 0, so a name can still be taken.
std::atomic<uint32_t> temporaryNameCounter{0};

// Writes every byte, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        auto written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write of 4 out of 10 bytes leaves 6 for the next round.
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void createParentDirectories(const fs::path& path)
{
    auto parent = path.parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
}

bool createParentDirectoriesNoThrow(const fs::path& path)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return true;
    std::error_code error;
    fs::create_directories(parent, error);
    return !error;
}

} // namespace

void writeFile(const FilePath& path, Zu::Span<> span)
{
    auto bytes = span.asStringView();
    createParentDirectories(path.toStdPath());
    // An existing file is emptied but keeps its permission bits; 0666 less the umask applies only
    // to a new one. A link is followed here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot open '" + path.toString() + "' for writing");
    bool written = writeAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write '" + path.toString() + "'");
}

void replaceFileAtomically(const FilePath& path, std::string_view bytes)
{
    createParentDirectories(path.toStdPath());

    // The path itself is replaced, never what a link there names: in a shared folder another user could
    // plant a link that sends a privileged write anywhere.
    const std::string target = path.toString();

    // The temporary file is created exclusively and never through a link, so nothing planted at its name
    // can redirect the write.
    int fd = -1;
    std::string temporary;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt)
    {
        // A sibling is used because rename works only within one file system. Each attempt uses up
        // a number, so a taken .kesp-tmp-5 leads on to .kesp-tmp-6.
        auto candidate = target + ".kesp-tmp-" + std::to_string(temporaryNameCounter.fetch_add(1));
        struct stat status
        {
        };
        if (::lstat(candidate.c_str(), &status) == 0)
            continue;
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // EEXIST means the name was taken after the lstat, so the next one is tried. Other errors
        // end the search at once.
        if (fd >= 0)
            temporary = std::move(candidate);
        else if (errno != EEXIST)
            throw std::runtime_error("cannot open a temporary file beside '" + path.toString() + "'");
    }
    if (fd < 0)
        throw std::runtime_error("no free temporary name beside '" + target + "'");

    bool written = writeAll(fd, bytes.data(), bytes.size());
    struct stat targetStatus
    {
    };
    // The umask limited the mode at creation, so the target's bits are set explicitly, before the
    // rename makes the file visible. For a link or a missing target the new file keeps 0666 less
    // the umask.
    if (written && ::lstat(target.c_str(), &targetStatus) == 0 && S_ISREG(targetStatus.st_mode))
        ::fchmod(fd, targetStatus.st_mode & 07777);
    // Some file systems report a delayed write error only at close, so its result decides whether
    // the rename may go ahead.
    if (::close(fd) != 0)
        written = false;
    if (!written)
    {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write '" + path.toString() + "'");
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot replace '" + path.toString() + "'");
    }
}

bool createDirectories(const FilePath& path)
{
    std::error_code error;
    fs::create_directories(path.toStdPath(), error);
    return !error;
}

bool removeRecursively(const FilePath& path)
{
    std::error_code error;
    fs::remove_all(path.toStdPath(), error);
    return !error;
}

bool removeFile(const FilePath& path)
{
    std::error_code error;
    // Looks at the entry itself, so a dangling link can be removed and a link to a folder does not
    // count as a directory.
    auto status = fs::symlink_status(path.toStdPath(), error);
    if (error || !fs::exists(status) || fs::is_directory(status))
        return false;
    return fs::remove(path.toStdPath(), error) && !error;
}

bool exists(const FilePath& path)
{
    std::error_code error;
    return fs::exists(fs::status(path.toStdPath(), error));
}

bool isFile(const FilePath& path)
{
    std::error_code error;
    return fs::is_regular_file(fs::status(path.toStdPath(), error));
}

bool isDirectory(const FilePath& path)
{
    std::error_code error;
    return fs::is_directory(fs::status(path.toStdPath(), error));
}

bool copyFile(const FilePath& source, const FilePath& target)
{
    if (!isFile(source) || !createParentDirectoriesNoThrow(target.toStdPath()))
        return false;
    std::error_code error;
    // Another spelling of the same file needs no copy. A missing target makes this call report an
    // error, which is cleared before copying.
    if (fs::equivalent(source.toStdPath(), target.toStdPath(), error) && !error)
        return true;
    error.clear();
    fs::copy_file(source.toStdPath(), target.toStdPath(), fs::copy_options::overwrite_existing, error);
    return !error;
}

bool move(const FilePath& source, const FilePath& target)
{
    const auto from = source.toStdPath();
    const auto to = target.toStdPath();
    std::error_code error;
    auto sourceStatus = fs::symlink_status(from, error);
    if (error || !fs::exists(sourceStatus))
        return false;
    if (source.toString() == target.toString())
        return true;

    // isWithin is also true for equal paths, so the guards are skipped when both names reach one
    // entry.
    bool same = fs::equivalent(from, to, error) && !error;
    // Replacing a target that holds the source would delete the source; a folder cannot go into itself.
    if (!same && detail::isWithin(source, target))
        return false;
    if (!same && fs::is_directory(sourceStatus) && detail::isWithin(target, source))
        return false;
    if (!createParentDirectoriesNoThrow(to))
        return false;

    error.clear();
    fs::rename(from, to, error);
    if (!error)
        return true;

    std::error_code targetError;
    // The target is removed only after rename has refused to replace it, for example because it is
    // a filled folder.
    if ((error == std::errc::file_exists || error == std::errc::directory_not_empty ||
         error == std::errc::is_a_directory) &&
        !same && fs::exists(fs::symlink_status(to, targetError)))
    {
        if (!removeRecursively(target))
            return false;
        error.clear();
        fs::rename(from, to, error);
        if (!error)
            return true;
    }

    if (error == std::errc::cross_device_link)
    {
        // The old target goes first, since a recursive copy would merge into it. The source is
        // removed only after a complete copy.
        if (removeRecursively(target) && detail::copyRecursively(source, target))
            return removeRecursively(source);
        removeRecursively(target);
        return false;
    }
    return false;
}

FilePath getAppDataDirectory()
{
    auto folder = getApplicationSupportDirectory();
    const auto& info = Platform::getAppInfo();
    if (!info.company.empty())
        folder = folder.getChild(info.company);
    auto name = Platform::getApplicationName();
    if (!name.empty())
        folder = folder.getChild(name);
    return folder;
}

namespace detail
{

bool isWithin(const FilePath& path, const FilePath& base)
{
    std::error_code error;
    auto canonicalPath = fs::weakly_canonical(path.toStdPath(), error);
    if (error)
        return false;
    auto canonicalBase = fs::weakly_canonical(base.toStdPath(), error);
    if (error)
        return false;
    // Against /a/base, /a/base/inner gives inner, the base itself gives a dot and /a/basement
    // gives ../basement. Comparing whole elements keeps basement out, where a text prefix would
    // let it in.
    auto relative = canonicalPath.lexically_relative(canonicalBase);
    return !relative.empty() && *relative.begin() != "..";
}

bool copyRecursively(const FilePath& source, const FilePath& target)
{
    std::error_code error;
    auto status = fs::symlink_status(source.toStdPath(), error);
    if (error)
        return false;
    // The status was taken without following links, so a link to a folder is copied as a link, not
    // as a tree.
    if (fs::is_directory(status))
        fs::copy(source.toStdPath(), target.toStdPath(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    else if (fs::is_symlink(status))
        fs::copy_symlink(source.toStdPath(), target.toStdPath(), error);
    else
        fs::copy_file(source.toStdPath(), target.toStdPath(), fs::copy_options::overwrite_existing, error);
    return !error;
}

} // namespace detail

} // namespace kesp::Files
