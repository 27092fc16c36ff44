// The backend the hub installs: one HTTP POST per message to the collection service's data plane
// ("/v1/track", "/v1/identify"), with basic authentication from the build's write key. The dispatcher's
// worker calls it; a failure (no answer, or a status of 300 and above: redirects are not followed, so the
// key reaches no other host) is one log line and the message is dropped.
//
//     RudderStackBackend backend("key", "https://plane.example/"); // posts to https://plane.example/v1/...
//     backend.send(trackMessage);
#pragma once

#include "ostrel/analytics/messages.h"
#include "kesp/core/time.h"

#include <string>
#include <string_view>

namespace ostrel::analytics
{

class RudderStackBackend : public Backend
{
public:
    // Trailing slashes of the URL are dropped; the key is kept only inside the authorization value.
    RudderStackBackend(std::string_view writeKey, std::string_view dataPlaneUrl);
    // The build's settings (in developer mode OSTREL_ANALYTICS_DATA_PLANE_URL in the environment moves the data
    // plane); logs "[analytics] no RudderStack destination baked into this build" when the
    // build has no data plane.
    RudderStackBackend();

    void send(const TrackMessage& message) override;
    void send(const IdentifyMessage& message) override;

    // Blocks for one exchange. Nothing is sent when there is no data plane.
    void post(std::string_view path, const Quor::Json::Value& json) const;

    const std::string& dataPlaneUrl() const { return baseUrl; }

private:
    std::string baseUrl;
    std::string authorization;
};

// Any thread. Cancels every collection-service request in flight, then waits up to `grace` for them to
// return; true when none is left. Quitting uses it so a hung network cannot outlive the process.
bool cancelRequestsInFlight(kesp::Time::MS grace);

} // namespace ostrel::analytics
