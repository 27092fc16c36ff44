/*
 * Extracts a zip archive into a folder with libzip while keeping what it writes below that folder.
 * Names are filtered and classified first; entries are then created by walking down from one open
 * descriptor of the destination, refusing symbolic links on the way. If no entries meet and there
 * are at least 64 files, these are written on up to four threads, otherwise everything goes one by
 * one in archive order. Links get a textual check before creation and are resolved on disk once
 * everything is extracted. A failure throws and leaves the entries already extracted where they
 * are.
 */
#include "ostrel/packager/unzip.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

struct ZipCloser
{
    // The archive is only read, so it is discarded rather than closed, which would be the call
    // that writes changes back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser
{
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Sole owner of a file descriptor; -1 stands for none. Declaring the moves removes the copies, so
// a descriptor is not closed twice.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    // Swapping leaves the previous descriptor in `other`, whose destructor closes it. openFolder
    // relies on this to close each parent as it steps down.
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    int get() const { return fd; }

private:
    int fd;
};

// Splits at "/" and keeps empty parts: "a//b/" gives "a", "", "b", "". The views point into
// `name`, which must outlive them.
std::vector<std::string_view> splitName(std::string_view name)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= name.size())
    {
        const size_t end = name.find('/', start);
        const auto part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        parts.push_back(part);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Both kinds are left out of the extraction, but only `outside` is counted as refused in the error
// message.
enum class Skip
{
    no,
    metadata, // empty names, macOS resource forks and metadata
    outside,  // absolute names and names with a parent-folder component
};

// The names the extraction leaves out, and why.
Skip skipOf(std::string_view name)
{
    if (name.empty() || (name.size() >= 9 && name.substr(0, 9) == "__MACOSX/"))
        return Skip::metadata;
    if (name.front() == '/' || name.front() == '\\')
        return Skip::outside;
    // A metadata match does not end the search, because a later ".." weighs more: "a/._b" is
    // metadata, while "._a/../b" is outside.
    Skip skip = Skip::no;
    for (auto part : splitName(name))
    {
        if (part == "..")
            return Skip::outside;
        if (part.substr(0, 2) == "._")
            skip = Skip::metadata;
    }
    return skip;
}

bool isFolderName(std::string_view name)
{
    // The name must not be empty; listEntries has dropped empty names by then.
    return name.back() == '/' || name.back() == '\\';
}

// The components under the destination, with empty and "." components dropped.
std::vector<std::string> pathParts(std::string_view name)
{
    // "./a//b/" becomes {"a", "b"}, and "./" becomes an empty list. A ".." would be kept, but
    // skipOf has already refused such names.
    std::vector<std::string> parts;
    for (auto part : splitName(name))
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    return parts;
}

std::string systemError(int error)
{
    return std::strerror(error);
}

class Extraction
{
public:
    Extraction(const fs::path& archive, const fs::path& destination)
        : archive(archive), destination(destination)
    {
        // The destination itself may be a symbolic link, as O_NOFOLLOW is not given here; links
        // are refused only below it.
        root = Fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0)
            throw UnzipError("Failed to create directory: " + destination.string());
    }

    void run()
    {
        zip = openArchive();
        size_t refused = 0;
        // Needs the archive opened just above. The refusal text wins when both refused and
        // metadata entries were left out.
        const auto entries = listEntries(refused);
        if (entries.empty())
            throw UnzipError(
                "Archive extraction failed for " + archive.string() + ": " +
                (refused > 0 ? "every entry was refused or left out (" + std::to_string(refused) +
                                   " with a name leading outside the destination folder)"
                 : zip_get_num_entries(zip.get(), 0) > 0 ? "the archive holds only macOS metadata"
                                                         : "the archive holds nothing to extract"));

        if (canWriteFilesInParallel(entries))
        {
            // Folders first, then the files on several threads (each with its own reader of the
            // archive), then the links, so that no file is ever written through a link.
            for (const auto& entry : entries)
                if (entry.kind == Entry::folder)
                    makeFolder(pathParts(entry.name));
            writeFilesInParallel(entries);
            for (const auto& entry : entries)
                if (entry.kind == Entry::link)
                    makeLink(entry.index, entry.name);
        }
        else
        {
            // With a name that occurs twice, the later entry replaces the earlier one, so archive
            // order decides the result.
            for (const auto& entry : entries)
            {
                if (entry.kind == Entry::folder)
                    makeFolder(pathParts(entry.name));
                else if (entry.kind == Entry::link)
                    makeLink(entry.index, entry.name);
                else
                    writeFile(zip.get(), buffer, entry.index, entry.name, entry.permissions);
            }
        }

        // Checked only now because a link may lead through another one that comes later in the
        // archive.
        std::vector<std::string> links;
        for (const auto& entry : entries)
            if (entry.kind == Entry::link)
                links.push_back(entry.name);
        checkLinksStayInside(links);
    }

private:
    struct Entry
    {
        enum Kind
        {
            folder,
            link,
            file,
        };
        // Finds the same entry in any reader opened on this archive, which lets the worker threads
        // share one list.
        zip_uint64_t index;
        std::string name;
        Kind kind;
        // The lower nine mode bits; zero is taken as none recorded and leaves the file's creation
        // mode alone.
        uint32_t permissions;
    };

    ZipHandle openArchive() const
    {
        // Also called once by each worker, since one libzip handle must not be used by several
        // threads at a time.
        int error = 0;
        ZipHandle handle(zip_open(archive.c_str(), ZIP_RDONLY, &error));
        if (handle)
            return handle;
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ)
            throw UnzipError("Could not open archive for reading: " + archive.string());
        throw UnzipError("Archive extraction failed for " + archive.string() + ": " + libzipText(error));
    }

    // The entries to extract, in archive order, without the skipped ones; `refused` counts those
    // skipped because they would land outside the destination.
    std::vector<Entry> listEntries(size_t& refused) const
    {
        std::vector<Entry> entries;
        const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
        for (zip_int64_t index = 0; index < count; ++index)
        {
            // The raw flag returns the name's bytes as stored, with no character set conversion.
            const char* rawName = zip_get_name(zip.get(), zip_uint64_t(index), ZIP_FL_ENC_RAW);
            if (!rawName)
                throw UnzipError("Archive extraction failed for " + archive.string() + ": " +
                                 zip_strerror(zip.get()));
            const std::string name = rawName;
            if (const Skip skip = skipOf(name); skip != Skip::no)
            {
                refused += skip == Skip::outside;
                continue;
            }
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(zip.get(), zip_uint64_t(index), 0, &opsys, &attributes);
            // The upper half holds the Unix mode. 0x81ED0000 gives 0x81ED: type 8 is a regular
            // file, permissions 0755. 0xA1FF has type 0xA, a link. Attributes that cannot be read
            // stay 0 and make a plain file, and a trailing slash makes a folder whatever the mode
            // says.
            const uint32_t mode = attributes >> 16;
            const auto kind = isFolderName(name)    ? Entry::folder
                              : (mode >> 12) == 0xA ? Entry::link
                                                    : Entry::file;
            entries.push_back({zip_uint64_t(index), name, kind, mode & 0777});
        }
        return entries;
    }

    // Order only matters when entries meet: the same name twice, or an entry below a link. Such
    // archives are extracted strictly in order, one entry after the other.
    static bool canWriteFilesInParallel(const std::vector<Entry>& entries)
    {
        size_t files = 0;
        std::set<std::string> names;
        std::set<std::string> links;
        for (const auto& entry : entries)
        {
            // Built from the cleaned parts, so "a//b" and "./a/b" both give "a/b/" and count as
            // the same name. A file "a" and a folder "a/" collide too.
            std::string key;
            for (const auto& part : pathParts(entry.name))
                key += part + "/";
            if (!names.insert(key).second)
                return false;
            if (entry.kind == Entry::link)
                links.insert(key);
            files += entry.kind == Entry::file;
        }
        // A second pass, because a link can come after the entries below it. For "a/b/c" it looks
        // up "a/" and "a/b/"; the entry's own name is left out, or each link would match itself.
        for (const auto& entry : entries)
        {
            std::string prefix;
            const auto parts = pathParts(entry.name);
            for (size_t i = 0; i + 1 < parts.size(); ++i)
                if (links.count(prefix += parts[i] + "/"))
                    return false;
        }
        return files >= 64;
    }

    void writeFilesInParallel(const std::vector<Entry>& entries)
    {
        // Points into `entries`, which stays unchanged until the workers have been joined.
        std::vector<const Entry*> files;
        for (const auto& entry : entries)
            if (entry.kind == Entry::file)
                files.push_back(&entry);
        // hardware_concurrency may return 0, which becomes 1; 16 cores become 4.
        const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::atomic<size_t> next = 0;
        std::atomic<bool> failed = false;
        std::mutex errorMutex;
        std::exception_ptr error;
        const auto work = [&]
        {
            // An exception leaving a thread function would end the process, so it is stored
            // instead. The first one is kept, and `failed` stops the others from taking another
            // file once they finish their current one.
            try
            {
                const ZipHandle reader = openArchive();
                std::vector<char> ownBuffer(buffer.size());
                // The atomic increment hands each position to one worker only.
                for (size_t i; !failed && (i = next++) < files.size();)
                    writeFile(reader.get(), ownBuffer, files[i]->index, files[i]->name,
                              files[i]->permissions);
            }
            catch (...)
            {
                failed = true;
                const std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
        };
        // Starts at 1 because the calling thread works as well: four threads mean three new ones.
        std::vector<std::thread> workers;
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back(work);
        work();
        // Joined before the rethrow, as destroying a running thread object ends the process. After
        // the joins `error` can be read without the lock.
        for (auto& worker : workers)
            worker.join();
        if (error)
            std::rethrow_exception(error);
    }

    static std::string libzipText(int error)
    {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        // Copied before the next call, which frees the text held by the error object.
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return text;
    }

    // Opens (creating as needed) the folder made of `parts` below the destination without following
    // any symbolic link on the way, so that an archive cannot write through a link it made earlier.
    Fd openFolder(const std::vector<std::string>& parts, size_t count, const std::string& name) const
    {
        // A duplicate, so that stepping down closes this descriptor and leaves `root` open for the
        // next entry.
        Fd current(::dup(root.get()));
        fs::path sofar = destination;
        for (size_t i = 0; i < count; ++i)
        {
            sofar /= parts[i];
            // An existing name is accepted, also because two workers may create the same parent at
            // once. If it is a file or a link, the open below fails.
            if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                throw UnzipError("Failed to create directory: " + sofar.string());
            Fd next(
                ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0)
            {
                // Looked up only to choose the message. With a link "a" and an entry "a/x", the
                // creation of "a" reports that it exists, the open refuses the link, and this
                // names it as the cause.
                struct stat info;
                if (::fstatat(current.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode))
                    throw UnzipError("Refused to write " + name + " through the symbolic link " +
                                     sofar.string());
                throw UnzipError("Failed to create directory: " + sofar.string());
            }
            current = std::move(next);
        }
        return current;
    }

    void makeFolder(const std::vector<std::string>& parts) const
    {
        // An empty list means the destination itself, which exists already. Folders are created
        // with 0755 less the umask; their stored permissions are not applied.
        if (!parts.empty())
            openFolder(parts, parts.size(), parts.back());
    }

    // Removes a file, link or empty folder in the way of a new entry; a non-empty folder stays and
    // makes the creation fail.
    static void clearEntry(int folder, const std::string& leaf)
    {
        // The first call removes a file or the link itself, not what it points to; the second
        // handles an empty folder. Errors are ignored because usually nothing is there, and
        // whatever remains makes the exclusive creation that follows fail.
        if (::unlinkat(folder, leaf.c_str(), 0) != 0)
            ::unlinkat(folder, leaf.c_str(), AT_REMOVEDIR);
    }

    void writeFile(zip_t* reader, std::vector<char>& buffer, zip_uint64_t index, const std::string& name,
                   uint32_t permissions) const
    {
        const auto parts = pathParts(name);
        if (parts.empty())
            throw UnzipError("Failed to extract " + name);
        const Fd folder = openFolder(parts, parts.size() - 1, name);
        const std::string& leaf = parts.back();

        // Opened before the old file is cleared, so that an entry that cannot be opened leaves the
        // old one in place.
        ZipFileHandle in(zip_fopen_index(reader, index, 0));
        if (!in)
            throw UnzipError("Failed to extract " + name);
        clearEntry(folder.get(), leaf);
        const Fd out(
            ::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0)
            throw UnzipError("Failed to extract " + name);

        for (;;)
        {
            const zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
            if (got < 0)
                throw UnzipError("Archive extraction failed for " + archive.string() + ": " +
                                 zip_file_strerror(in.get()));
            if (got == 0)
                break;
            // A write may take only part of the data: of 131072 bytes it may store 100000, and the
            // next round writes the other 31072.
            for (zip_int64_t written = 0; written < got;)
            {
                const ssize_t n = ::write(out.get(), buffer.data() + written, size_t(got - written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    throw UnzipError("Failed to extract " + name + ": " + systemError(errno));
                written += n;
            }
        }
        // Set through the open descriptor after writing, so a read-only mode does not hinder the
        // writing and the umask does not alter the result.
        if (permissions != 0)
            ::fchmod(out.get(), permissions);
    }

    // The entry's content is the link's text. It is read through the shared `zip` handle, so this
    // must run on the calling thread, as it does after the workers are joined.
    void makeLink(zip_uint64_t index, const std::string& name)
    {
        const auto parts = pathParts(name);
        if (parts.empty())
            throw UnzipError("Failed to extract " + name);
        const Fd folder = openFolder(parts, parts.size() - 1, name);

        ZipFileHandle in(zip_fopen_index(zip.get(), index, 0));
        if (!in)
            throw UnzipError("Could not read symlink target for " + name);
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_stat_index(zip.get(), index, 0, &stat);
        // At most 65536 bytes are read. A size that cannot be looked up stays 0 and, like a failed
        // read, ends in the empty-target error.
        std::string target(size_t(std::min<zip_uint64_t>(stat.size, 65536)), '\0');
        const zip_int64_t got = zip_fread(in.get(), target.data(), target.size());
        target.resize(got > 0 ? size_t(got) : 0);
        if (target.empty())
            throw UnzipError("Symlink target was empty for " + name);

        const fs::path where = destination / name;
        // Tested before clearEntry, so a refused link does not cost the entry already at that
        // name.
        if (!targetStaysInside(parts, target))
            throw UnzipError("Refused symlink " + where.string() + " -> " + target +
                             ": it points outside the archive");
        clearEntry(folder.get(), parts.back());
        if (::symlinkat(target.c_str(), folder.get(), parts.back().c_str()) != 0)
            throw UnzipError("Failed to create symlink " + where.string() + " -> " + target + ": " +
                             systemError(errno));
    }

    // A link's text, read from the folder that holds it, must stay below the destination.
    static bool targetStaysInside(const std::vector<std::string>& linkParts, std::string_view target)
    {
        // symlinkat would stop at a NUL, so the link made would differ from the text checked. The
        // target must not be empty here, which makeLink has ensured.
        if (target.find('\0') != std::string_view::npos || target.front() == '/')
            return false;
        // Counts the folders between the destination and the link: 2 for "a/b/link". The target
        // "../../x" goes 1, 0, 1 and passes; "../../../x" reaches -1 and is refused, even if later
        // parts would lead back in.
        long depth = long(linkParts.size()) - 1;
        for (auto part : splitName(target))
        {
            if (part.empty() || part == ".")
                continue;
            depth += part == ".." ? -1 : 1;
            if (depth < 0)
                return false;
        }
        return true;
    }

    // Links may also escape through each other (a link whose text goes through another link), and
    // the library's canonical forms stop at dangling links; so every link is resolved here component by
    // component, following links whether or not their targets exist.
    void checkLinksStayInside(const std::vector<std::string>& links) const
    {
        std::error_code ec;
        // Resolved paths have no links left, so they are compared with a base that has none
        // either; otherwise a link above the destination would make everything look outside.
        const fs::path base = fs::canonical(destination, ec);
        for (const auto& name : links)
        {
            const Resolved resolved = resolveAll(base / name);
            // With base /d, /d/a gives "a" and passes, /d gives "." and passes, and /e gives
            // "../e" and is refused.
            const auto relative = resolved.path.lexically_relative(base);
            const char* why = resolved.loop           ? "it leads into a loop of links"
                              : resolved.path.empty() ? "it cannot be followed"
                              : relative.empty() || *relative.begin() == ".."
                                  ? "it points outside the archive"
                                  : nullptr;
            if (why)
            {
                // Removes the link itself, not its target. The other extracted entries stay.
                fs::remove(destination / name, ec);
                throw UnzipError("Refused symlink " + (destination / name).string() + ": " + why);
            }
        }
    }

    struct Resolved
    {
        fs::path path; // empty when it cannot be followed
        bool loop = false;
    };

    // The absolute path that `path` names once every link on the way is followed; no path after too
    // many links (a loop) or a link that cannot be read.
    static Resolved resolveAll(const fs::path& path)
    {
        // A stack with the next component at its end: "/d/a/l" is held as "l", "a", "d".
        std::vector<std::string> pending;
        for (const auto& part : path.relative_path())
            pending.insert(pending.begin(), part.string());
        fs::path current = "/";
        int hops = 0;
        while (!pending.empty())
        {
            const std::string part = pending.back();
            pending.pop_back();
            if (part.empty() || part == ".")
                continue;
            if (part == "..")
            {
                // Applied to the path resolved so far, so it means the real parent of a followed
                // link. The parent of "/" is "/" again.
                current = current.parent_path();
                continue;
            }
            const fs::path next = current / part;
            std::error_code ec;
            // Also false for names that do not exist; these are appended as they are, which is how
            // a dangling link still gets a path to judge.
            if (!fs::is_symlink(next, ec))
            {
                current = next;
                continue;
            }
            // The 41st link ends the walk and is reported as a loop.
            if (++hops > 40)
                return {{}, true};
            const fs::path target = fs::read_symlink(next, ec);
            if (ec)
                return {};
            // A relative target is read from `current`, the folder holding the link. makeLink
            // refuses absolute ones, but a link that was in the destination beforehand may have
            // one.
            if (target.is_absolute())
                current = "/";
            std::vector<std::string> parts;
            for (const auto& p : target.relative_path())
                parts.push_back(p.string());
            // Pushed in reverse so that the target's first part comes next: "x/y" on top of "c"
            // gives "c", "y", "x".
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
        }
        return {current};
    }

    fs::path archive;
    fs::path destination;
    // The descriptor from which openFolder starts each walk; shared by the workers, which only
    // duplicate it.
    Fd root;
    // Null until run() opens the archive.
    ZipHandle zip;
    // 128 KiB, used when files are written one by one; workers take only its size for buffers of
    // their own.
    std::vector<char> buffer = std::vector<char>(1 << 17);
};

} // namespace

void unzip(const std::filesystem::path& archive, const std::filesystem::path& destination)
{
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec))
        throw UnzipError("Archive not found: " + archive.string());
    // The error is not looked at here, because opening the destination in the constructor fails
    // and reports it.
    fs::create_directories(destination, ec);
    try
    {
        Extraction(archive, destination).run();
    }
    catch (const UnzipError&)
    {
        // Passed on unchanged, so the handler below does not wrap its message a second time; other
        // standard exceptions, such as those of threads or the file system, are turned into
        // UnzipError.
        throw;
    }
    catch (const std::exception& e)
    {
        throw UnzipError("Archive extraction failed for " + archive.string() + ": " + e.what());
    }
}

} // namespace Ostrel::Packager
