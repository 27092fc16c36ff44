// Recursive directory walks with name filters, hidden-entry handling, optional link following and an error
// callback. The crash reporter lists its report folders with listDirectory; the install lists payloads.
// Nothing here throws on file errors: they go to the options' onError.
#pragma once

#include "kesp/core/file_path.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kesp::Files
{

enum class EntryKind : std::int32_t
{
    File = 0,
    Directory = 1,
    Symlink = 2,
    Other = 3,
};

enum class SymlinkPolicy : std::int32_t
{
    // A link is reported as a link and never descended.
    Report = 0,
    // A link to a directory counts as a directory; each directory is descended once per walk.
    Follow = 1,
};

enum class Visit : std::int32_t
{
    // Go on; for a directory of a recursive walk, descend into it.
    Continue = 0,
    // Go on with the next sibling without descending.
    Skip = 1,
    // End the whole walk.
    Stop = 2,
};

struct TraversalError
{
    // The directory that failed to list, or the entry whose type could not be read.
    std::string path;
    // "cannot list: <reason>" or "cannot stat: <reason>".
    std::string message;
};

struct DirectoryEntry
{
    // The listed directory's path joined with the entry's name.
    std::string path;
    // The entry's own type; a link is not followed for it.
    EntryKind kind = EntryKind::Other;
    // 0 for entries of the root, one more per level below.
    std::int32_t depth = 0;
    // The name starts with '.'.
    bool hidden = false;
};

struct DirectoryOptions
{
    bool recursive = false;
    bool includeHidden = false;
    SymlinkPolicy symlinks = SymlinkPolicy::Report;
    // File-name patterns separated by ',' or ';' ("*.json; *.txt"), with '*' and '?', matched without regard
    // to ASCII case. Directories are never filtered out. Empty: every entry.
    std::string filter{};
    std::function<Visit(const TraversalError&)> onError = [](const TraversalError&)
    { return Visit::Continue; };
};

// Visits the entries under root depth first, each directory's entries in byte order of their paths. False
// only when root itself cannot be listed (also when the walk was stopped it is true).
bool walkDirectory(const FilePath& root, const DirectoryOptions& options,
                   const std::function<Visit(const DirectoryEntry&)>& visitor);

// Every entry a walk with these options would visit, in visiting order.
std::vector<DirectoryEntry> listDirectory(const FilePath& root, const DirectoryOptions& options = {});

namespace detail
{
// The filter's patterns: split at ',' and ';', trimmed, ASCII lower-cased, empty items dropped.
std::vector<std::string> parseFilter(std::string_view filter);
// A name against one pattern, '*' and '?' standing for UTF-8 code points.
bool matchesPattern(std::string_view name, std::string_view pattern);
} // namespace detail

} // namespace kesp::Files
