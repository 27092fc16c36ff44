#include "ostrel/auth/token_store.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/log.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel
{

namespace
{

std::string absolutePathOf(const kesp::FilePath& path)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(path.toString()), error);
    return error ? path.toString() : absolute.lexically_normal().string();
}

// A session file is a few kilobytes; anything far larger is not one.
constexpr std::size_t sessionFileLimit = 1 << 20;

// The store would create missing folders with the default mode; the session's folder is made private
// first, so the file never sits in a folder others can list.
void createPrivateFolders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    std::error_code error;
    if (std::filesystem::exists(folder, error))
        return;
    createPrivateFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

// A folder made by an older version, or by hand, may let others list it: the session's own folder is
// narrowed to its user. Not through a link, and only a folder of ours.
void narrowToOwner(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, info.st_mode & 0700);
    ::close(fd);
}

void noteKeyringUnavailableOnce()
{
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true))
        kesp::log("[auth] keyring unavailable — the session is kept in a private file");
}

} // namespace

TokenStore::TokenStore(kesp::FilePath path) : path(std::move(path))
{
}

std::optional<StoredSession> TokenStore::load() const
{
    const auto text = cinderstore::readTextFile(path, sessionFileLimit);
    if (!text)
        return std::nullopt;
    const auto json = Quor::Json::parseOrNull(*text);
    if (!json.isObject())
        return std::nullopt;
    StoredSession session;
    Quor::fromJson(json, session);
    if (session.refreshToken.empty())
    {
        auto kept = detail::lookupInKeyring(absolutePathOf(path));
        if (!kept || kept->empty())
            return std::nullopt;
        session.refreshToken = std::move(*kept);
    }
    return session;
}

void TokenStore::save(const StoredSession& session)
{
    StoredSession written = session;
    if (!session.refreshToken.empty())
    {
        if (detail::storeInKeyring(absolutePathOf(path), session.refreshToken))
            written.refreshToken.clear();
        else
            noteKeyringUnavailableOnce();
    }
    const auto folder = std::filesystem::path(path.toString()).parent_path();
    createPrivateFolders(folder);
    if (!folder.empty())
        narrowToOwner(folder);
    const auto text = Quor::Json::stringify(Quor::toJson(written), 2) + "\n";
    if (!cinderstore::writeFileAtomically(path, text, cinderstore::Durability::Synced, cinderstore::Access::Private))
        kesp::log("[auth] could not persist the session");
}

void TokenStore::clear()
{
    ::unlink(path.toString().c_str());
    detail::removeFromKeyring(absolutePathOf(path));
}

} // namespace ostrel
