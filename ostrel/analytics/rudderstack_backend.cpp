/*
 * Turns each analytics message into a JSON envelope and posts it to the data plane, blocking the
 * calling thread until the exchange ends. While a request runs, its progress record is listed in a
 * process-wide registry guarded by a mutex. Cancelling marks every listed record and waits for the
 * senders to take themselves off the list. Failures end as a log line and are not reported to the
 * caller.
 */
#include "ostrel/analytics/rudderstack_backend.h"

#include "ostrel/analytics/context.h"
#include "ostrel/core/base64.h"
#include "ostrel/core/developer_mode.h"
#include "kesp/core/log.h"
#include "kesp/http/client.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace ostrel::analytics
{

namespace
{

// The progress records of the requests in flight, so a quitting process can cancel them.
struct InFlight
{
    std::mutex mutex;
    // Signalled whenever a request leaves the set; cancelRequestsInFlight waits on it.
    std::condition_variable left;
    std::set<kesp::HTTP::DownloadProgress*> requests;
};

InFlight& inFlight()
{
    // Never destroyed: a detached flush thread may still post while static objects go away at exit.
    static auto* registry = new InFlight;
    return *registry;
}

// Lists a progress record for as long as the entry lives, also when the request ends by an
// exception. The record must outlive the entry, since the set holds only its address.
class InFlightEntry
{
public:
    explicit InFlightEntry(kesp::HTTP::DownloadProgress& progress) : progress(progress)
    {
        std::lock_guard lock(inFlight().mutex);
        inFlight().requests.insert(&progress);
    }
    ~InFlightEntry()
    {
        // Erasing under the lock means a canceller, which holds the same lock while it walks the
        // set, never touches a record that is already gone.
        std::lock_guard lock(inFlight().mutex);
        inFlight().requests.erase(&progress);
        inFlight().left.notify_all();
    }
    InFlightEntry(const InFlightEntry&) = delete;
    InFlightEntry& operator=(const InFlightEntry&) = delete;

private:
    kesp::HTTP::DownloadProgress& progress;
};

std::string trimTrailingSlashes(std::string_view url)
{
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

} // namespace

// Basic authentication encodes "user:password". The write key is the user and the password is left
// blank, which is why the colon follows the key.
RudderStackBackend::RudderStackBackend(std::string_view writeKey, std::string_view dataPlaneUrl)
    : baseUrl(trimTrailingSlashes(dataPlaneUrl)),
      authorization("Basic " + ostrel::toBase64(std::string(writeKey) + ":"))
{
}

RudderStackBackend::RudderStackBackend()
    : RudderStackBackend(OSTREL_ANALYTICS_WRITE_KEY,
                         ostrel::developerSetting("OSTREL_ANALYTICS_DATA_PLANE_URL", OSTREL_ANALYTICS_DATA_PLANE_URL))
{
    // Only this constructor logs the missing destination. Sends without one return silently, so
    // the log gets one line per backend and not one per message.
    if (baseUrl.empty())
        kesp::log("[analytics] no RudderStack destination baked into this build");
}

void RudderStackBackend::send(const TrackMessage& message)
{
    post("/v1/track", toEnvelope(message));
}

void RudderStackBackend::send(const IdentifyMessage& message)
{
    post("/v1/identify", toEnvelope(message));
}

void RudderStackBackend::post(std::string_view path, const Quor::Json::Value& json) const
{
    if (baseUrl.empty())
        return;
    kesp::HTTP::Request request(baseUrl + std::string(path), Quor::Json::stringify(json, 0));
    request.method = "POST";
    request.headers["Content-Type"] = "application/json";
    request.headers["Authorization"] = authorization;
    // The write key goes to the data plane only; a redirect is answered as a failed send.
    request.followRedirects = false;
    kesp::HTTP::DownloadProgress progress;
    request.progress = &progress;
    kesp::HTTP::Response response;
    {
        // The inner scope takes the record off the list before the outcome is logged, so a
        // canceller can return while the log line is still to come.
        InFlightEntry entry(progress);
        response = kesp::HTTP::request(request);
    }
    // Without an answer the status is 0, which is below 300, so the error text has to be tested as
    // well.
    if (!response.error.empty() || response.status >= 300)
        kesp::log("[analytics] rudderstack ", path, " failed: ", std::to_string(response.status), " ",
                  response.error);
}

bool cancelRequestsInFlight(kesp::Time::MS grace)
{
    auto& registry = inFlight();
    std::unique_lock lock(registry.mutex);
    for (auto* progress : registry.requests)
        progress->cancel = true;
    // Waiting releases the lock, which lets the finishing senders erase their entries. If the
    // grace runs out, the result is whether the set is empty at that moment.
    return registry.left.wait_for(lock, grace, [&] { return registry.requests.empty(); });
}

} // namespace ostrel::analytics
