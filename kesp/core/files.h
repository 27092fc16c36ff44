// The framework's file layer: whole-file reads and writes, atomic replacement through a temporary sibling,
// small file-system queries and operations, and the platform's standard folders. Writing operations throw
// a std::runtime_error naming the path; queries and removals answer false or empty and never throw.
#pragma once

#include "kesp/core/file_path.h"
#include "zu/span.h"

#include <string>
#include <string_view>

namespace kesp::Files
{

// The whole file as bytes; empty when it cannot be opened.
std::string readFile(const FilePath& path);

// Creates the parent folders, then writes the file from scratch (not atomic). Throws on failure; a partly
// written file stays.
// Texts convert to the byte span, so one signature serves bytes and text.
void writeFile(const FilePath& path, Zu::Span<> bytes);

// The new content reaches `path` all at once or not at all. A link at `path` is replaced by the new file,
// never written through; a regular file's permission bits carry over. Throws on failure, leaving the
// target untouched.
void replaceFileAtomically(const FilePath& path, std::string_view bytes);

bool createDirectories(const FilePath& path);
// A missing path is no error.
bool removeRecursively(const FilePath& path);
// Removes one entry that is not a directory; true only when something was removed.
bool removeFile(const FilePath& path);

// These follow links.
bool exists(const FilePath& path);
bool isFile(const FilePath& path);
bool isDirectory(const FilePath& path);

// Copies one regular file, replacing the target and creating its parent folders.
bool copyFile(const FilePath& source, const FilePath& target);
// Moves a file, link or tree, replacing the target; across file systems it copies, then removes the source.
bool move(const FilePath& source, const FilePath& target);

// Standard folders; empty when the platform gives nothing.
FilePath getHomeDirectory();
FilePath getApplicationSupportDirectory();
FilePath getCachesDirectory();
FilePath getTemporaryDirectory();
FilePath getExecutablePath();
// Application Support / company (when set) / application name (when set); computed on every call.
FilePath getAppDataDirectory();

namespace detail
{
// `path` lies inside `base` or is `base`, after resolving links and ".." as far as they exist.
bool isWithin(const FilePath& path, const FilePath& base);
// Copies a file, link (as a link) or directory tree; true when no error occurred.
bool copyRecursively(const FilePath& source, const FilePath& target);
} // namespace detail

} // namespace kesp::Files
