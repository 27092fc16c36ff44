/*
 * Builds a small HTML page that redirects to a given address, and removes it again. create() makes
 * a fresh folder and hands it to a BouncePage before the file exists, so a later failure returns
 * null and the destructor clears up what was made. The page text and the file URL come from
 * functions in detail that never touch the disk.
 */
#include "ostrel/auth/bounce_page.h"

#include "kesp/core/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrel
{

namespace
{

// Works in one pass, so the ampersands it adds are not escaped again.
std::string escapedForAttribute(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
        switch (c)
        {
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    return escaped;
}

// write() may take only part of the text; the loop drops that part and goes on with the rest.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

namespace detail
{

std::string bouncePageText(std::string_view address)
{
    const auto target = escapedForAttribute(address);
    // No referrer: the sign-in page learns nothing of the local file's path.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           target +
           "\">\n<title>Ostrel sign-in</title></head>\n"
           "<body><p><a href=\"" +
           target + "\">Continue to sign in</a></p></body></html>\n";
}

std::string fileUrlOf(const std::filesystem::path& path)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.string())
    {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            url += c;
        else
        {
            // A space is 0x20, so its halves 2 and 0 give "%20".
            url += '%';
            url += digits[byte >> 4];
            url += digits[byte & 0x0F];
        }
    }
    return url;
}

} // namespace detail

std::unique_ptr<BouncePage> BouncePage::create(const std::string& address)
{
    const auto base = kesp::Files::getTemporaryDirectory();
    if (base.isEmpty())
        return nullptr;
    // mkdtemp fills in the X's in place, hence the writable, null-terminated copy.
    std::string pattern = (std::filesystem::path(base.toString()) / "ostrel-sign-in-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(buffer.data()) == nullptr)
        return nullptr;
    std::unique_ptr<BouncePage> page(new BouncePage(std::filesystem::path(buffer.data())));
    const int fd = ::open(page->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // The umask can take bits from the mode given to open(); fchmod sets exactly 0600, before the
    // secret is written.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, detail::bouncePageText(address));
    // close() stands first so that the descriptor is released even after a failed write.
    if (::close(fd) != 0 || !written)
        return nullptr;
    return page;
}

BouncePage::BouncePage(std::filesystem::path folderIn) : folder(std::move(folderIn))
{
}

// The file goes first, since rmdir removes only an empty folder.
BouncePage::~BouncePage()
{
    ::unlink(file().c_str());
    ::rmdir(folder.c_str());
}

std::string BouncePage::url() const
{
    return detail::fileUrlOf(file());
}

} // namespace ostrel
