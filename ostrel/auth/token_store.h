// The stored session: the refresh token that keeps the user signed in across restarts, with the last
// known account data for an offline start. The auth controller owns one and calls it from its worker.
//
//     TokenStore store(ostrel::Files::getSharedAppDataDir() / "hub-auth.json");
//     store.save(session);
//     store.load();   // the session, or nothing when no refresh token is stored
//
// When a Secret Service on the session bus takes it, the refresh token lives in the keyring and the file
// holds "" in its place; otherwise the file keeps it, readable by the user alone. Nothing here logs the
// token or the file's content.
#pragma once

#include "kesp/core/file_path.h"
#include "ostrel/analytics/identity.h"
#include "ostrel/auth/records.h"
#include "quor/reflector.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel
{

struct StoredSession
{
    std::string refreshToken;
    std::string uid;
    std::string email;
    // The last known session data: user and identity are set together, or all three are absent.
    std::optional<SessionUser> user;
    std::optional<std::vector<std::string>> availableChannels;
    std::optional<analytics::Identity> identity;

    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};
QUOR_RECORD(StoredSession, refreshToken, uid, email, user, availableChannels, identity)

class TokenStore
{
public:
    explicit TokenStore(kesp::FilePath path);

    // Nothing when the file is missing, unreadable, no regular file, larger than a megabyte, not JSON, or no
    // refresh token is found (in the file or, when the file's is empty, in the keyring). Never waits on a
    // FIFO or device in the file's place. Logs nothing.
    std::optional<StoredSession> load() const;

    // Replaces the file atomically, creating missing folders private to the user and narrowing the file's
    // own folder to its user when others may enter it. A failure logs one line
    // and leaves the old file in place; nothing is thrown.
    void save(const StoredSession& session);

    // Removes the file and the keyring's token; every failure is ignored.
    void clear();

private:
    kesp::FilePath path;
};

namespace detail
{
// The keyring, keyed by the session file's absolute path. Each answers false or nothing when no Secret
// Service is reachable on the session bus.
bool keyringAvailable();
bool storeInKeyring(const std::string& file, const std::string& token);
std::optional<std::string> lookupInKeyring(const std::string& file);
void removeFromKeyring(const std::string& file);
} // namespace detail

} // namespace ostrel
