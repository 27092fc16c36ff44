// Opens a session with the maker's API for an identity-provider ID token: one POST to "/api/auth/session"
// carrying the token as a bearer credential and this machine's identity, classified into one of four
// outcomes. The auth controller calls it on its worker; every call blocks.
//
//     OstrelSessionClient client("https://api.example.com");
//     auto result = client.fetch(idToken, [&] { return reMint(); });
//     if (result.kind == SessionFetchKind::registrationRequired) { /* show registration */ }
#pragma once

#include "kesp/http/request.h"

#include "ostrel/analytics/identity.h"
#include "ostrel/auth/records.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel
{

enum class SessionFetchKind : std::int32_t
{
    // 200 with a coherent identity.
    authenticated,
    // 404: the provider's account has no profile at the maker yet.
    registrationRequired,
    // 401: the server refused the ID token.
    rejected,
    // Anything else, transport failures included.
    failed,
};

// Members other than `kind` are filled only for their outcome: the account data when authenticated, the
// error when failed.
struct SessionFetchResult
{
    SessionFetchKind kind = SessionFetchKind::failed;
    SessionUser user;
    std::string handle;
    analytics::Identity identity;
    std::optional<std::vector<std::string>> availableChannels;
    std::string error;
};

class OstrelSessionClient
{
public:
    // `cancel` (may be null) outlives the client; setting its flag ends the request under way.
    explicit OstrelSessionClient(std::string apiBase, kesp::HTTP::DownloadProgress* cancel = nullptr);

    // Up to four requests: while the server reports changed claims, waits 250, 500 then 1000 ms and asks
    // `refreshIdToken` for a fresh token; an empty callback, or one answering nothing, ends the retries.
    // All of it shares one sign-in request's budget; a cancel during a wait ends it with the last answer.
    SessionFetchResult fetch(const std::string& idToken,
                             const std::function<std::optional<std::string>()>& refreshIdToken) const;

    // Exactly one request. Sets `claimsUpdated` only on an authenticated answer.
    SessionFetchResult fetchOnce(const std::string& idToken, bool& claimsUpdated) const;

private:
    SessionFetchResult fetchOnce(const std::string& idToken, bool& claimsUpdated,
                                 std::chrono::steady_clock::time_point deadline) const;
    // False when the cancel was set or the budget ran out before `length` passed.
    bool pause(std::chrono::milliseconds length, std::chrono::steady_clock::time_point deadline) const;

    std::string apiBase;
    kesp::HTTP::DownloadProgress* cancel;
};

} // namespace ostrel
