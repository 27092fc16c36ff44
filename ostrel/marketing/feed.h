// The marketing API of the hub's own page: the member `marketing` of the page's API aggregate, so the
// page calls marketing.getMessages, marketing.dispatch, marketing.ctaClicked and marketing.windowOpened
// and hears marketing.revisionChanged. It reads and acts on the same store as the marketing channel, but
// always for one app id given when it is started (the hub's own).
//
//     feed.startLocal("local.ostrel.hub", store);
//     feed.getMessages();                              // the hub's slice
//     feed.ctaClicked({"test-modal-one-app-hub", "cta"});   // a dismiss button deletes the message
//
// Before startLocal the commands answer an empty slice and do nothing. Message thread.
#pragma once

#include "ostrel/marketing/store.h"
#include "quor/bridge.h"

#include <functional>
#include <optional>
#include <string>

namespace ostrel::marketing
{

class MarketingFeed
{
public:
    MarketingFeed();
    MarketingFeed(const MarketingFeed&) = delete;
    MarketingFeed& operator=(const MarketingFeed&) = delete;

    // Only the first call counts. The store must outlive the feed.
    void startLocal(std::string appId, MessageStore& store);

    MessageSlice getMessages();
    // The action's appId is replaced with the feed's own.
    void dispatch(const MarketingAction& action);
    // Only a message of the feed's own slice can be acted on.
    void ctaClicked(const CtaRequest& request);
    void windowOpened() {}
    std::optional<MarketingMessage> findVisible(const std::string& id);

    // Raised with the store's revision after every change of the store.
    Quor::Event<Revision> revisionChanged;
    CtaPlanner ctaPlanner;
    // Opens a call to action's link; the system's handler by default.
    std::function<void(const std::string& url)> openUrl;

private:
    std::string appId;
    bool started = false;
    MessageStore* store = nullptr;
    // Last, so it leaves the store's broadcaster before anything it calls goes.
    Zu::Listener revisionListener;
};

void reflectApi(Quor::ApiReflector& r, MarketingFeed& feed);

} // namespace ostrel::marketing
