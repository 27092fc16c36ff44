/*
 * Walks folders one name at a time and copies or removes trees by system calls relative to open
 * descriptors. openRootFolder starts at "/" and hands each name to openRootChild, which opens
 * first and then judges the opened folder, so a later rename can't change what was judged.
 * copyInto and removeTree keep an explicit stack of open folders and take one entry of the deepest
 * one per turn. A copy starts with a private mode and gets its final one after root owns it.
 * Failures come back as an empty Descriptor or false, with no cleanup of a partial copy.
 */
#include "ostrel/install/root_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel::install
{

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    // Without this test, moving an object onto itself would close the very descriptor it is meant
    // to keep.
    if (this != &other)
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

Descriptor::~Descriptor()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

namespace
{

// O_NOFOLLOW guards only the last component of a path, which is why the walks pass a single name
// per openat call.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Bounds the open descriptors: a copy holds two a level, so 256 levels mean up to 512, a removal
// one a level.
constexpr std::size_t depthLimit = 256;

bool onlyRootWrites(const struct stat& status)
{
    // The sticky bit makes up for group or other write access: 0755 and 01777 pass, 0775 and 0777
    // don't.
    const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    return S_ISDIR(status.st_mode) && status.st_uid == 0 && !othersWrite;
}

bool isPlainName(const std::string& name)
{
    // A slash would let one openat cross several folders, of which only the last would be checked;
    // ".." would climb out of the parent.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Closes a folder stream when it goes.
struct FolderStream
{
    DIR* stream = nullptr;
    explicit FolderStream(DIR* opened) : stream(opened) {}
    // A growing vector of levels moves its streams; the emptied source then closes nothing, so
    // each stream is closed once.
    FolderStream(FolderStream&& other) noexcept : stream(std::exchange(other.stream, nullptr)) {}
    FolderStream& operator=(FolderStream&&) = delete;
    ~FolderStream()
    {
        if (stream != nullptr)
            ::closedir(stream);
    }
    int fd() const { return ::dirfd(stream); }
};

// A stream over the folder that leaves `folder` open for the caller.
DIR* streamOf(int folder)
{
    // The duplicate shares its read position with `folder`, hence the rewind below: a folder
    // listed before would otherwise seem empty.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    // fdopendir takes the descriptor over only when it succeeds, so after a failure the duplicate
    // is still ours to close.
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr)
        ::close(copy);
    else
        ::rewinddir(stream);
    return stream;
}

// The next entry's name other than "." and ".."; false at the end or on an error.
bool nextName(DIR* stream, std::string& name)
{
    // readdir returns null both at the end and on an error; a caller that must tell them apart
    // clears errno first, as copyInto does.
    while (const dirent* entry = ::readdir(stream))
    {
        name = entry->d_name;
        if (name != "." && name != "..")
            return true;
    }
    return false;
}

bool copyBytes(int from, int to)
{
    for (;;)
    {
        // Null offsets make the kernel advance both files' own positions, so the next call, or the
        // buffer loop below, carries on where this one ended. At most 1 GiB goes per call.
        const auto copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These four errors mean that this pair of files can't be copied this way, so the buffer
        // takes over; any other error is a real failure.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;
    }
    // No copy in the kernel between these two: through a buffer, from where the copy stopped.
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;)
    {
        const auto count = ::read(from, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        // A write may take only part of the buffer: with 1048576 bytes read and 400000 written,
        // the next turn writes the remaining 648576 from offset 400000.
        for (ssize_t written = 0; written < count;)
        {
            const auto done = ::write(to, buffer.data() + written, std::size_t(count - written));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return false;
            written += done;
        }
    }
}

mode_t installedMode(mode_t mode)
{
    // Keeps the owner's bits and others' read and execute bits: 06777 becomes 0755, 0664 becomes
    // 0644 and 0600 stays.
    return mode & 0755;
}

// One entry of a folder being copied: a file's bytes, a link's target or a folder to descend into.
bool copyEntry(int sourceFolder, int targetFolder, const std::string& name, Descriptor& folderOut,
               Descriptor& targetOut)
{
    // Only a folder fills the two output descriptors; after a file or link they stay empty, which
    // tells copyInto not to descend.
    struct stat status{};
    if (::fstatat(sourceFolder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(status.st_mode))
    {
        std::string target(std::size_t(PATH_MAX), '\0');
        const auto length = ::readlinkat(sourceFolder, name.c_str(), target.data(), target.size());
        // readlinkat cuts a long target without an error, so a result that fills the buffer may be
        // incomplete and is refused.
        if (length <= 0 || std::size_t(length) >= target.size())
            return false;
        target.resize(std::size_t(length));
        // symlinkat fails on an existing name, and the owner change must not follow the link, or
        // it would give the link's target to root.
        return ::symlinkat(target.c_str(), targetFolder, name.c_str()) == 0 &&
               ::fchownat(targetFolder, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (S_ISDIR(status.st_mode))
    {
        folderOut = Descriptor(::openat(sourceFolder, name.c_str(), folderFlags));
        // Mode 0700 keeps other users out until owner and final mode are set through the
        // descriptor opened next.
        if (!folderOut || ::mkdirat(targetFolder, name.c_str(), 0700) != 0)
            return false;
        targetOut = Descriptor(::openat(targetFolder, name.c_str(), folderFlags));
        struct stat opened{};
        // The mode comes from the folder actually opened, not from the earlier look at its name.
        return targetOut && ::fstat(folderOut.get(), &opened) == 0 && S_ISDIR(opened.st_mode) &&
               ::fchown(targetOut.get(), 0, 0) == 0 && ::fchmod(targetOut.get(), installedMode(opened.st_mode)) == 0;
    }
    if (!S_ISREG(status.st_mode))
        return false;
    // The kind is checked again on what was opened: the name may have changed since fstatat.
    Descriptor file(::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened{};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return false;
    // O_EXCL refuses a name that already exists, so bytes never go into somebody else's file; 0600
    // lasts until the content is whole.
    Descriptor copy(::openat(targetFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return copy && copyBytes(file.get(), copy.get()) && ::fchown(copy.get(), 0, 0) == 0 &&
           ::fchmod(copy.get(), installedMode(opened.st_mode)) == 0;
}

} // namespace

Descriptor openRootChild(int parent, const std::string& name, FolderCreation creation)
{
    if (!isPlainName(name))
        return {};
    // A link or a plain file under this name fails with an error other than ENOENT, so it is
    // refused and not treated as missing.
    Descriptor child(::openat(parent, name.c_str(), folderFlags));
    if (!child && errno == ENOENT && creation == FolderCreation::create)
    {
        // Made by root with no write access for others; a folder someone else made meanwhile fails the check.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return {};
        child = Descriptor(::openat(parent, name.c_str(), folderFlags));
    }
    struct stat status{};
    // The check applies to a folder just made as well as to one found, because both are judged by
    // the opened descriptor.
    if (!child || ::fstat(child.get(), &status) != 0 || !onlyRootWrites(status))
        return {};
    return child;
}

Descriptor openRootFolder(const fs::path& folder, FolderCreation creation)
{
    if (!folder.is_absolute())
        return {};
    Descriptor current(::open("/", folderFlags));
    struct stat status{};
    if (!current || ::fstat(current.get(), &status) != 0 || !onlyRootWrites(status))
        return {};
    for (const auto& part : folder.relative_path())
    {
        const auto name = part.string();
        // A trailing separator leaves an empty last part.
        if (name.empty())
            continue;
        // The child is opened before the assignment closes its parent, so the walk holds just one
        // folder between steps. A "." or ".." part ends it here, since openRootChild refuses such
        // names.
        current = openRootChild(current.get(), name, creation);
        if (!current)
            return {};
    }
    return current;
}

bool onlyRootCanChange(const fs::path& folder)
{
    if (!folder.is_absolute())
        return false;
    Descriptor current(::open("/", folderFlags));
    struct stat status{};
    if (!current || ::fstat(current.get(), &status) != 0 || !onlyRootWrites(status))
        return false;
    for (const auto& part : folder.relative_path())
    {
        const auto name = part.string();
        if (name.empty())
            continue;
        if (!isPlainName(name))
            return false;
        struct stat entry{};
        // Looking at the name first separates missing from refused, since openRootChild returns an
        // empty descriptor for both. With "/opt" fine and "/opt/Ostrel" absent the answer is true;
        // with a link there it is false.
        if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT; // root makes the rest
        current = openRootChild(current.get(), name, FolderCreation::none);
        if (!current)
            return false;
    }
    return true;
}

Descriptor makePrivateFolder(int parent, const std::string& prefix, std::string& name)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        unsigned char random[6];
        // Fewer than six bytes, or an error, gives up instead of building a predictable name.
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return {};
        name = prefix;
        // The subtraction leaves out the array's terminating zero, so 62 characters remain: byte
        // 200 gives 200 % 62 = 14, the letter "o".
        for (unsigned char byte : random)
            name += letters[byte % (sizeof letters - 1)];
        // mkdirat fails if anything has this name, a link included, so success means the folder is
        // new; a taken name leads to another draw.
        if (::mkdirat(parent, name.c_str(), 0700) != 0)
        {
            if (errno == EEXIST)
                continue;
            return {};
        }
        return openRootChild(parent, name, FolderCreation::none);
    }
    return {};
}

bool copyInto(int source, int target, const std::string& name)
{
    if (!isPlainName(name))
        return false;
    struct stat status{};
    if (::fstat(source, &status) != 0)
        return false;
    if (S_ISREG(status.st_mode))
    {
        Descriptor copy(::openat(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The caller may have read from the descriptor already, and copyBytes starts at the
        // current position.
        if (::lseek(source, 0, SEEK_SET) != 0)
            return false;
        return copy && copyBytes(source, copy.get()) && ::fchown(copy.get(), 0, 0) == 0 &&
               ::fchmod(copy.get(), installedMode(status.st_mode)) == 0;
    }
    if (!S_ISDIR(status.st_mode) || ::mkdirat(target, name.c_str(), 0700) != 0)
        return false;
    Descriptor top(::openat(target, name.c_str(), folderFlags));
    if (!top || ::fchown(top.get(), 0, 0) != 0 || ::fchmod(top.get(), installedMode(status.st_mode)) != 0)
        return false;

    // Depth first with an explicit stack, so only two descriptors a level stay open.
    struct Level
    {
        FolderStream source;
        Descriptor target;
    };
    std::vector<Level> levels;
    // The caller keeps `source`, so the stream runs on a duplicate; folders opened further down
    // are handed to their streams directly.
    DIR* stream = streamOf(source);
    if (stream == nullptr)
        return false;
    levels.push_back({FolderStream(stream), std::move(top)});
    while (!levels.empty())
    {
        auto& level = levels.back();
        std::string entry;
        // Cleared each turn so that a leftover error isn't mistaken for a failed read, which would
        // turn a finished folder into a failure.
        errno = 0;
        if (!nextName(level.source.stream, entry))
        {
            if (errno != 0)
                return false;
            levels.pop_back();
            continue;
        }
        Descriptor sourceFolder;
        Descriptor targetFolder;
        if (!copyEntry(level.source.fd(), level.target.get(), entry, sourceFolder, targetFolder))
            return false;
        if (!sourceFolder)
            continue;
        // The top folder is level 1, so a folder that would become level 257 is refused. copyEntry
        // has already made it in the target by then.
        if (levels.size() >= depthLimit)
            return false;
        DIR* inner = ::fdopendir(sourceFolder.get());
        if (inner == nullptr)
            return false;
        // The stream owns the descriptor now.
        (void)sourceFolder.release();
        // Pushing may move the vector's storage, so `level` must not be used after this.
        levels.push_back({FolderStream(inner), std::move(targetFolder)});
    }
    return true;
}

bool removeTree(int parent, const std::string& name)
{
    if (!isPlainName(name))
        return false;
    struct stat status{};
    // A name that is already gone counts as removed, so callers need not look first.
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;

    struct Level
    {
        FolderStream stream;
        std::string name;
    };
    std::vector<Level> levels;
    Descriptor top(::openat(parent, name.c_str(), folderFlags));
    DIR* stream = top ? streamOf(top.get()) : nullptr;
    if (stream == nullptr)
        return false;
    levels.push_back({FolderStream(stream), name});
    bool whole = true;
    while (!levels.empty())
    {
        auto& level = levels.back();
        std::string entry;
        // End and read error are treated alike here: if an error left entries behind, removing the
        // folder below fails and the result is false.
        if (!nextName(level.stream.stream, entry))
        {
            // The name is saved before the level goes, and the stack is popped first so that its
            // new top is the folder holding the emptied one.
            const auto emptied = std::move(level.name);
            levels.pop_back();
            const int holder = levels.empty() ? parent : levels.back().stream.fd();
            if (::unlinkat(holder, emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                whole = false;
            continue;
        }
        struct stat inner{};
        // An entry that can't be examined is passed over; if it is still there, its folder can't
        // be removed and that reports it.
        if (::fstatat(level.stream.fd(), entry.c_str(), &inner, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(inner.st_mode))
        {
            if (::unlinkat(level.stream.fd(), entry.c_str(), 0) != 0 && errno != ENOENT)
                whole = false;
            continue;
        }
        Descriptor folder(::openat(level.stream.fd(), entry.c_str(), folderFlags));
        // A folder that can't be opened or lies too deep is left, yet the loop goes on and removes
        // as much as it can.
        DIR* innerStream = folder && levels.size() < depthLimit ? ::fdopendir(folder.get()) : nullptr;
        if (innerStream == nullptr)
        {
            whole = false;
            continue;
        }
        (void)folder.release();
        levels.push_back({FolderStream(innerStream), entry});
    }
    // Asks once more because the name may have been made again during the removal.
    return whole && !existsIn(parent, name);
}

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    DIR* stream = streamOf(folder);
    // A folder that can't be read gives an empty list, the same as an empty folder.
    if (stream == nullptr)
        return names;
    FolderStream held(stream);
    for (std::string name; nextName(stream, name);)
        names.push_back(name);
    return names;
}

bool existsIn(int parent, const std::string& name)
{
    struct stat status{};
    // Without following links, a link counts by itself; a failed lookup of whatever cause reads as
    // absent.
    return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace ostrel::install
