/*
 * Walks a directory tree depth first and hands each entry to a visitor, whose answer decides
 * whether to continue, skip a subtree or stop. One directory is read completely, closed and sorted
 * before its entries are visited, so the order does not depend on the file system. Name filters
 * are parsed once per walk and matched without regard to letter case as far as the lower-casing of
 * both sides goes. Errors below the root go to the caller's error callback, which can also stop
 * the walk.
 */
#include "kesp/core/directory_walk.h"

#include "kesp/core/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unordered_set>

namespace kesp::Files
{

namespace detail
{

// Splits at commas and semicolons, trims and lower-cases each part and drops empty ones: "*.CPP;
// *.h,," gives "*.cpp" and "*.h". An empty result means that no filter applies.
std::vector<std::string> parseFilter(std::string_view filter)
{
    std::vector<std::string> patterns;
    size_t start = 0;
    while (start <= filter.size())
    {
        auto end = filter.find_first_of(",;", start);
        if (end == std::string_view::npos)
            end = filter.size();
        auto pattern = Strings::toLowerCase(Strings::trim(filter.substr(start, end - start)));
        if (!pattern.empty())
            patterns.push_back(std::move(pattern));
        start = end + 1;
    }
    return patterns;
}

namespace
{

bool startsCodePoint(char byte)
{
    // UTF-8 continuation bytes have the form 10xxxxxx. In C3 A9, the second byte masks to 0x80 and
    // so belongs to the code point before it.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The length of the code point (or stray byte) that starts at `at`.
size_t codePointLength(std::string_view text, size_t at)
{
    // The length is at least 1 even for a stray byte, so the matcher always advances.
    size_t end = at + 1;
    while (end < text.size() && !startsCodePoint(text[end]))
        ++end;
    return end - at;
}

} // namespace

// Matches greedily and goes back only to the latest '*'. For "a.b.c" against "*.c", the star first
// takes nothing, then "a"; the first '.' matches but "b" is not "c", so the star grows to "a.b"
// and the rest ".c" matches. '?' takes one whole code point, not one byte. Letter case is compared
// as given, so callers lower-case both sides.
bool matchesPattern(std::string_view name, std::string_view pattern)
{
    size_t n = 0, p = 0;
    size_t starPattern = std::string_view::npos, starName = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            // Only the latest star is remembered: whatever an earlier star could still swallow,
            // this one can swallow too.
            starPattern = ++p;
            starName = n;
            continue;
        }
        if (p < pattern.size())
        {
            auto nameLength = codePointLength(name, n);
            if (pattern[p] == '?')
            {
                n += nameLength;
                ++p;
                continue;
            }
            auto patternLength = codePointLength(pattern, p);
            if (patternLength == nameLength && pattern.substr(p, patternLength) == name.substr(n, nameLength))
            {
                n += nameLength;
                p += patternLength;
                continue;
            }
        }
        if (starPattern == std::string_view::npos)
            return false;
        // Let the last '*' swallow one more code point and try again from there.
        starName += codePointLength(name, starName);
        n = starName;
        p = starPattern;
    }
    // Stars left over at the end match nothing, so "a" matches "a**".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace detail

namespace
{

struct DirectoryCloser
{
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

std::string childPath(const std::string& folder, const char* name)
{
    std::string path = folder;
    // A root of "/" gives "/etc" and not "//etc".
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

class Walker
{
public:
    Walker(const DirectoryOptions& options, const std::function<Visit(const DirectoryEntry&)>& visitor)
        : options(options), visitor(visitor), patterns(detail::parseFilter(options.filter))
    {
    }

    // Returns false only when the root cannot be opened. Later errors and a stop by the visitor
    // still return true.
    bool run(const FilePath& root)
    {
        Directory directory(::opendir(root.c_str()));
        if (!directory)
        {
            options.onError({root.toString(), listError(errno)});
            return false;
        }
        // Recording the root keeps a link that points back to it from starting the walk again.
        if (following())
            visited.insert(canonical(root.toString()));
        list(root.toString(), std::move(directory), 0);
        return true;
    }

private:
    bool following() const { return options.symlinks == SymlinkPolicy::Follow; }

    static std::string listError(int error) { return std::string("cannot list: ") + std::strerror(error); }
    static std::string statError(int error) { return std::string("cannot stat: ") + std::strerror(error); }

    static std::string canonical(const std::string& path)
    {
        // realpath allocates the result with malloc, so it must be released with free. A path that
        // cannot be resolved gives an empty string.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    }

    bool isDirectory(const DirectoryEntry& entry) const
    {
        if (entry.kind == EntryKind::Directory)
            return true;
        struct stat status
        {
        };
        // The entry's kind stays Symlink; only the decision to descend looks at the target. A
        // broken link fails stat and is treated like a file.
        return following() && entry.kind == EntryKind::Symlink && ::stat(entry.path.c_str(), &status) == 0 &&
               S_ISDIR(status.st_mode);
    }

    bool passesFilter(const DirectoryEntry& entry) const
    {
        if (patterns.empty())
            return true;
        auto separator = entry.path.find_last_of('/');
        // Without a slash, separator is npos and adding 1 wraps to 0, which selects the whole
        // path.
        auto name = Strings::toLowerCase(std::string_view(entry.path).substr(separator + 1));
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& pattern) { return detail::matchesPattern(name, pattern); });
    }

    // Lists one directory completely, then visits its sorted entries; returns Stop when the walk must end.
    Visit list(const std::string& folder, Directory directory, std::int32_t depth)
    {
        std::vector<DirectoryEntry> entries;
        const int folderFd = ::dirfd(directory.get());
        for (;;)
        {
            // readdir returns null both at the end and on failure, and only a changed errno tells
            // them apart.
            errno = 0;
            const dirent* item = ::readdir(directory.get());
            if (item == nullptr)
            {
                // If the callback does not stop the walk, the entries read before the failure are
                // still visited.
                if (errno != 0 && options.onError({folder, listError(errno)}) == Visit::Stop)
                    return Visit::Stop;
                break;
            }
            const char* name = item->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;

            DirectoryEntry entry;
            entry.path = childPath(folder, name);
            unsigned char type = item->d_type;
            // Some file systems do not report a type with the entry, so it is looked up. Links are
            // not followed here, which keeps them recognisable as links.
            if (type == DT_UNKNOWN)
            {
                struct stat status
                {
                };
                if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                {
                    if (options.onError({entry.path, statError(errno)}) == Visit::Stop)
                        return Visit::Stop;
                    continue;
                }
                type = IFTODT(status.st_mode);
            }
            entry.kind = type == DT_REG   ? EntryKind::File
                         : type == DT_DIR ? EntryKind::Directory
                         : type == DT_LNK ? EntryKind::Symlink
                                          : EntryKind::Other;
            entry.depth = depth;
            entry.hidden = name[0] == '.';
            // A hidden directory left out here is not descended into either, so its whole subtree
            // is missing from the walk.
            if (entry.hidden && !options.includeHidden)
                continue;
            entries.push_back(std::move(entry));
        }
        // The descriptor is released before descending, so deep trees do not hold one per level.
        directory.reset();

        std::sort(entries.begin(), entries.end(),
                  [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.path < b.path; });

        for (const auto& entry : entries)
        {
            const bool directoryLike = isDirectory(entry);
            // Directories pass whatever the filter says; otherwise "*.cpp" would never reach files
            // in subfolders.
            if (!directoryLike && !passesFilter(entry))
                continue;
            auto verdict = visitor(entry);
            if (verdict == Visit::Stop)
                return Visit::Stop;
            if (verdict == Visit::Skip || !options.recursive || !directoryLike)
                continue;
            if (following())
            {
                // A directory reachable by several paths is visited as an entry each time but
                // listed only once, which also ends link cycles. If its path cannot be resolved,
                // the open below is still tried.
                auto resolved = canonical(entry.path);
                if (!resolved.empty() && !visited.insert(resolved).second)
                    continue;
            }
            Directory child(::opendir(entry.path.c_str()));
            if (!child)
            {
                if (options.onError({entry.path, listError(errno)}) == Visit::Stop)
                    return Visit::Stop;
                continue;
            }
            if (list(entry.path, std::move(child), depth + 1) == Visit::Stop)
                return Visit::Stop;
        }
        return Visit::Continue;
    }

    // Both references belong to the caller; the walker exists only for the duration of one
    // walkDirectory call.
    const DirectoryOptions& options;
    const std::function<Visit(const DirectoryEntry&)>& visitor;
    const std::vector<std::string> patterns;
    // Resolved paths of directories already entered, filled only when links are followed.
    std::unordered_set<std::string> visited;
};

} // namespace

bool walkDirectory(const FilePath& root, const DirectoryOptions& options,
                   const std::function<Visit(const DirectoryEntry&)>& visitor)
{
    return Walker(options, visitor).run(root);
}

std::vector<DirectoryEntry> listDirectory(const FilePath& root, const DirectoryOptions& options)
{
    std::vector<DirectoryEntry> entries;
    // The return value is dropped, so a root that cannot be opened gives an empty list and is
    // reported only through the error callback.
    walkDirectory(root, options,
                  [&](const DirectoryEntry& entry)
                  {
                      entries.push_back(entry);
                      return Visit::Continue;
                  });
    return entries;
}

} // namespace kesp::Files
