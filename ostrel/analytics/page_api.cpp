/*
 * Passes the page's calls on to the analytics facade and tells the page about consent changes.
 * setEnabled raises no event itself; the news comes back through consentListener, as it does for
 * changes made elsewhere.
 */
#include "ostrel/analytics/page_api.h"

#include "ostrel/analytics/analytics.h"

namespace ostrel::analytics
{

CommonAnalyticsApi::CommonAnalyticsApi()
    : consentListener([this] { enabledChanged.raise(EnabledState{isEnabled()}); })
{
    consentChanged().addListener(consentListener);
}

void CommonAnalyticsApi::sendEvent(const SendEventRequest& request)
{
    // The namespace is needed: inside the class, plain sendEvent would find this member and not
    // the facade's function.
    analytics::sendEvent(request.id, Quor::Json::parseOrNull(request.propertiesJson));
}

void CommonAnalyticsApi::setEnabled(const EnabledState& state)
{
    if (state.enabled)
        enable();
    else
        disable();
}

EnabledState CommonAnalyticsApi::getEnabled()
{
    return EnabledState{isEnabled()};
}

void reflectApi(Quor::ApiReflector& r, CommonAnalyticsApi& api)
{
    // A level of its own without a name: the rows stay "analytics.<name>" under the aggregate.
    r.pushScope(&api, "");
    r.command(&CommonAnalyticsApi::sendEvent, "sendEvent");
    r.command(&CommonAnalyticsApi::setEnabled, "setEnabled");
    r.command(&CommonAnalyticsApi::getEnabled, "getEnabled");
    r.event<&CommonAnalyticsApi::enabledChanged>();
    r.popScope();
}

} // namespace ostrel::analytics
