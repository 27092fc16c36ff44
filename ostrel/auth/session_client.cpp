/*
 * Sends an ID token and the machine's identity to the session endpoint and sorts the answer into
 * an outcome by its HTTP status. fetch sets one deadline and loops over fetchOnce, pause and the
 * caller's token callback for as long as the server reports changed claims. A 200 still has to
 * pass readAuthenticated, whose exceptions become failures. Failures go through failedWith, which
 * logs them, while 401 and 404 are returned without a log line.
 */
#include "ostrel/auth/session_client.h"

#include "kesp/core/log.h"
#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "ostrel/auth/account.h"
#include "ostrel/auth/firebase_token_client.h"
#include "ostrel/auth/machine_id.h"
#include "ostrel/auth/reply_text.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ostrel
{

namespace
{

struct SessionRequestBody
{
    MachineIdResponse machine;
};
QUOR_RECORD(SessionRequestBody, machine)

struct SessionResponseBody
{
    SessionUser user;
    std::optional<std::vector<std::string>> availableChannels;
    std::optional<bool> claimsUpdated;
};
QUOR_RECORD(SessionResponseBody, user, availableChannels, claimsUpdated)

SessionFetchResult failedWith(std::string error)
{
    // Logged before the move below, which may leave the string empty.
    kesp::log("[auth] ", error);
    SessionFetchResult result;
    result.kind = SessionFetchKind::failed;
    result.error = std::move(error);
    return result;
}

// Throws when the body yields no coherent identity, and fetchOnce turns that into a failed result.
// `claimsUpdated` is written last, so a throw leaves the caller's value alone.
SessionFetchResult readAuthenticated(const std::string& body, bool& claimsUpdated)
{
    SessionResponseBody response;
    // A body that is not JSON does not stop here. It leaves the response at its defaults, and the
    // identity check below refuses it.
    Quor::fromJson(Quor::Json::parseOrNull(body), response);
    SessionFetchResult result;
    result.kind = SessionFetchKind::authenticated;
    result.user = std::move(response.user);
    // Read from result.user, because response.user has just been moved from.
    result.handle = result.user.handle;
    result.availableChannels = std::move(response.availableChannels);
    // The identity is worked out from the raw body, not from the user parsed above.
    result.identity = analyticsIdentityFromSessionResponse(body);
    if (!analytics::isCoherent(result.identity))
        throw std::runtime_error("session response did not contain a coherent analytics identity");
    claimsUpdated = response.claimsUpdated.value_or(false);
    return result;
}

} // namespace

OstrelSessionClient::OstrelSessionClient(std::string apiBase, kesp::HTTP::DownloadProgress* cancel)
    : apiBase(std::move(apiBase)), cancel(cancel)
{
}

SessionFetchResult OstrelSessionClient::fetch(const std::string& idToken,
                                              const std::function<std::optional<std::string>()>& refreshIdToken) const
{
    // The retries share one budget with the requests, so that all four together never outlast a single one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(signInRequestBudgetMs);
    std::string token = idToken;
    for (int attempt = 0;; ++attempt)
    {
        // Reset for each attempt, since fetchOnce writes it only on an authenticated answer. A
        // true left from the round before would otherwise make a 401 look worth retrying.
        bool claimsUpdated = false;
        auto result = fetchOnce(token, claimsUpdated, deadline);
        // Attempts count from 0, so 3 is the fourth request and its answer is final.
        if (!claimsUpdated || !refreshIdToken || attempt == 3)
            return result;
        // The shift doubles the wait: 250, 500, then 1000 ms, at most 1750 ms in all.
        if (!pause(std::chrono::milliseconds(250) * (1 << attempt), deadline))
            return result;
        auto fresh = refreshIdToken();
        if (!fresh)
            return result;
        token = std::move(*fresh);
    }
}

bool OstrelSessionClient::pause(std::chrono::milliseconds length,
                                std::chrono::steady_clock::time_point deadline) const
{
    // Checked in short steps: the flag has no wake-up of its own, and quitting must not wait out a retry.
    constexpr auto step = std::chrono::milliseconds(10);
    // Capped at the deadline. With 300 ms left, a 1000 ms wait ends after 300 ms and returns
    // false.
    const auto until = std::min(std::chrono::steady_clock::now() + length, deadline);
    for (;;)
    {
        // Looked at before the clock, so a cancel wins even when the wait has just finished.
        if (cancel && cancel->cancel.load())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return now < deadline;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, step));
    }
}

SessionFetchResult OstrelSessionClient::fetchOnce(const std::string& idToken, bool& claimsUpdated) const
{
    return fetchOnce(idToken, claimsUpdated,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(signInRequestBudgetMs));
}

SessionFetchResult OstrelSessionClient::fetchOnce(const std::string& idToken, bool& claimsUpdated,
                                                  std::chrono::steady_clock::time_point deadline) const
{
    // The path is appended as it is, so a base ending in "/" gives "//api/auth/session".
    kesp::HTTP::Request request(apiBase + "/api/auth/session",
                                Quor::toJsonText(SessionRequestBody{machineIdResponse()}));
    request.method = "POST";
    request.headers["Content-Type"] = "application/json";
    request.headers["Authorization"] = "Bearer " + idToken;
    boundSignInRequest(request, cancel);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one whole millisecond counts as nothing left and no
    // request is sent. Status 0 in the text matches that of a transport failure.
    if (left.count() <= 0)
        return failedWith("session fetch failed (0): the sign-in budget ran out");
    // Applied after boundSignInRequest so that the time left has the last word. A late retry gets
    // only what the earlier requests and waits have not used.
    request.totalTimeoutMs = std::min<std::int64_t>(request.totalTimeoutMs, left.count());
    const auto reply = kesp::HTTP::request(request);

    // Only exactly 200 opens a session; a 201 with the same body lands in the default branch as
    // failed.
    switch (reply.status)
    {
    case 200:
        try
        {
            return readAuthenticated(reply.body, claimsUpdated);
        }
        catch (const std::exception& error)
        {
            return failedWith(std::string("session response parse failed: ") + error.what());
        }
    case 401:
        return {SessionFetchKind::rejected, {}, {}, {}, {}, {}};
    case 404:
        return {SessionFetchKind::registrationRequired, {}, {}, {}, {}, {}};
    default:
        // The transport's error text is preferred, and the body is used only when there is none.
        // Either one is shortened and stripped of control characters, so "boom\nline" is logged as
        // "boom line".
        return failedWith("session fetch failed (" + std::to_string(reply.status) +
                          "): " + detail::cleanReplyText(reply.error.empty() ? reply.body : reply.error));
    }
}

} // namespace ostrel
