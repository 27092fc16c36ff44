#include "ostrel/auth/token_store.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/log.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <atomic>
#include <cerrno>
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
    const auto text = cinderstore::readTextFile(path);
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
    createPrivateFolders(std::filesystem::path(path.toString()).parent_path());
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
