/*
 * Reads a small file whole and replaces one in such a way that a reader sees either the old text
 * or the new. The replacement is built under a second name and takes over the target's name only
 * after every byte is written and synced, so a failure before that leaves the target untouched.
 */
#include "ostrel/packager/file_text.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Ostrel::Packager::detail
{

std::optional<std::string> readTextFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeTextAtomically(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    const std::string temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < text.size())
    {
        // A write may take fewer bytes than asked, so the next one starts after those already
        // written. An error or zero ends the loop with written short of the size, which the test
        // below turns into failure.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += size_t(n);
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is already done here, so a folder that cannot be opened or synced does not change
    // the result. A target without a parent path lies in the current folder, hence ".".
    if (const int folder = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0)
    {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace Ostrel::Packager::detail
