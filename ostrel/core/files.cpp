/*
 * Wraps standard-library file calls so that failures come back as values, and derives the
 * product's folders. The install root and the components folder both build on getSharedAppDataDir,
 * so a change there moves them together.
 */
#include "ostrel/core/files.h"

#include "kesp/core/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace Ostrel::Files
{

std::string toUtf8(const Path& path)
{
    return path.string();
}

std::string toNativeUtf8(const Path& path)
{
    return path.string();
}

Path fromUtf8(std::string_view text)
{
    return Path(text);
}

bool existsAsFile(const Path& path)
{
    std::error_code error;
    // For a missing path or broken link the status is "not found", which is simply not a regular
    // file.
    return fs::is_regular_file(fs::status(path, error));
}

bool isDirectory(const Path& path)
{
    std::error_code error;
    return fs::is_directory(fs::status(path, error));
}

bool createDirectories(const Path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    return !error;
}

bool remove(const Path& path)
{
    std::error_code error;
    // A missing path sets no error but makes fs::remove return false, so the result is false.
    return fs::remove(path, error) && !error;
}

bool removeRecursive(const Path& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    return !error;
}

bool rename(const Path& from, const Path& to)
{
    std::error_code error;
    fs::rename(from, to, error);
    return !error;
}

void recreateFile(const Path& path)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a link, even a broken one, is removed and its
    // target stays untouched.
    if (fs::exists(fs::symlink_status(path, error)))
        fs::remove(path, error);
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), error);
    // The temporary stream creates the file and closes it at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc);
}

void writeText(const Path& path, std::string_view text)
{
    recreateFile(path);
    std::ofstream stream(path, std::ios::binary | std::ios::app);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string loadAsString(const Path& path)
{
    return kesp::Files::readFile(kesp::FilePath(path));
}

Path getSharedAppDataDir()
{
    return Path(kesp::Files::getApplicationSupportDirectory().toString()) / "Ostrel";
}

Path getInstallRootDir()
{
    return getSharedAppDataDir();
}

Path getComponentsDir()
{
    return getSharedAppDataDir() / "components";
}

Path getLegacyAppComponentsDir()
{
    return getUserHome() / "Applications" / "Ostrel";
}

Path getCurrentApplicationFile()
{
    return detail::findEnclosingApplication(getCurrentExecutable());
}

namespace detail
{

Path findEnclosingApplication(const Path& executable)
{
    // Stops at the root, which is its own parent, or at the empty path that ends a relative one.
    // "/opt/A.app/bin/x" gives "/opt/A.app"; "bin/x" gives itself.
    for (auto folder = executable.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path())
    {
        if (folder.extension() == ".app")
            return folder;
    }
    return executable;
}

} // namespace detail

} // namespace Ostrel::Files
