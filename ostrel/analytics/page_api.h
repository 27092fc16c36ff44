// The page's view of analytics: the web front end sends its own events, reads and sets the consent, and
// hears when the consent changes. The hub's API aggregate holds it as its member `analytics`, so the page
// sees analytics.sendEvent, analytics.setEnabled, analytics.getEnabled and analytics.enabledChanged.
//
//     struct HubApi { CommonAnalyticsApi analytics; };
//     inline void reflectApi(Quor::ApiReflector& r, HubApi& h) { r.api(h.analytics, "analytics"); }
//     bridge.dispatchAsync("analytics.getEnabled", {}, done);   // {"enabled": true}
//
// Everything goes through the analytics facade, on the message thread.
#pragma once

#include "quor/bridge.h"
#include "quor/reflector.h"
#include "zu/broadcaster.h"

#include <string>

namespace ostrel::analytics
{

struct SendEventRequest
{
    std::string id;
    // The properties as JSON text; text that is no JSON sends {}.
    std::string propertiesJson;
};
QUOR_RECORD(SendEventRequest, id, propertiesJson)

struct EnabledState
{
    bool enabled = true;
};
QUOR_RECORD(EnabledState, enabled)

class CommonAnalyticsApi
{
public:
    // Subscribes to the facade's consent changes.
    CommonAnalyticsApi();
    // The listener is declared last, so it leaves the consent broadcaster before the event goes.
    ~CommonAnalyticsApi() = default;
    CommonAnalyticsApi(const CommonAnalyticsApi&) = delete;
    CommonAnalyticsApi& operator=(const CommonAnalyticsApi&) = delete;

    static void sendEvent(const SendEventRequest& request);
    static void setEnabled(const EnabledState& state);
    static EnabledState getEnabled();

    // Raised with the new consent after every change, whoever made it.
    Quor::Event<EnabledState> enabledChanged;
    Zu::Listener consentListener;
};

void reflectApi(Quor::ApiReflector& r, CommonAnalyticsApi& api);

} // namespace ostrel::analytics
