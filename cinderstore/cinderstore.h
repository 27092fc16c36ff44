// The small store through which the hub keeps its own state files (session, settings, analytics state,
// page storage). Writes replace a file atomically and never throw: a failure prints one "cinderstore: "
// line to standard error and returns false, leaving the target as it was.
#pragma once

#include "kesp/core/file_path.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cinderstore
{

enum class Durability : std::int32_t
{
    // Written, flushed to the system and renamed into place; nothing forced to the disk.
    Buffered = 0,
    // Also synchronises the new file before the rename and its folder after it.
    Synced = 1,
};

// Who may read the file while and after it is written. Private files (the stored session) are created
// with mode 0600, so a secret never sits in a world-readable file, not even briefly.
enum class Access : std::int32_t
{
    Shared = 0,
    Private = 1,
};

// A cheap identity of a file's content, so that a reader notices outside changes and reads again.
struct FileStamp
{
    bool exists = false;
    // Last-write time in nanoseconds since the Unix epoch.
    std::int64_t modified = 0;
    std::uint64_t size = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Far beyond any state file the hub keeps.
inline constexpr std::size_t defaultReadLimit = 64 << 20;

// The whole content; no value when the file cannot be opened or read, is no regular file (a FIFO, a
// device: nothing is waited for) or holds more than `maxBytes`.
std::optional<std::string> readTextFile(const kesp::FilePath& path, std::size_t maxBytes = defaultReadLimit);

// True when the new content is in place. Concurrent writers of one target each use their own temporary
// file ("<path>.tmp.<pid>.<n>"), so the target always holds one whole version. The first successful write
// of a target by a process also removes that target's temporaries left by writers that no longer run;
// nothing else in the folder is touched.
bool writeFileAtomically(const kesp::FilePath& path, std::string_view data, Durability durability,
                         Access access = Access::Shared);

namespace detail
{
// All fields zero when the modification time or the size cannot be read.
FileStamp stampFile(const kesp::FilePath& path);
} // namespace detail

} // namespace cinderstore
