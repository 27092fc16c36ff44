/*
 * Gives a page one app's view of a message store. Commands read the slice for the app id fixed at
 * start, and actions go back to the store under that same id. A button click is looked up in the
 * slice first, then handed to followCta with two ways out: opening a link or dispatching a
 * deletion. Store changes travel the other way, from its broadcaster through the listener to
 * revisionChanged.
 */
#include "ostrel/marketing/feed.h"

#include "kesp/core/apps.h"

namespace ostrel::marketing
{

MarketingFeed::MarketingFeed()
    : ctaPlanner(defaultCtaPlanner()), openUrl([](const std::string& url) { (void)kesp::Apps::openURL(url); })
{
}

void MarketingFeed::startLocal(std::string newAppId, MessageStore& newStore)
{
    if (started)
        return;
    started = true;
    appId = std::move(newAppId);
    store = &newStore;
    // Set before the listener joins the broadcaster, so no change can find the callback empty.
    revisionListener.callback = [this] { revisionChanged.raise(Revision{static_cast<std::int32_t>(store->revision())}); };
    store->revisionBroadcaster().addListener(revisionListener);
}

MessageSlice MarketingFeed::getMessages()
{
    if (store == nullptr)
        return {};
    return store->sliceFor(appId);
}

void MarketingFeed::dispatch(const MarketingAction& action)
{
    if (store == nullptr)
        return;
    MarketingAction own = action;
    own.appId = appId;
    store->dispatch(own);
}

std::optional<MarketingMessage> MarketingFeed::findVisible(const std::string& id)
{
    // The message is moved out of a slice made for this call, so the store keeps its own.
    for (auto& message : getMessages().messages)
        if (message.meta.id == id)
            return std::move(message);
    return std::nullopt;
}

void MarketingFeed::ctaClicked(const CtaRequest& request)
{
    const auto message = findVisible(request.id);
    if (!message)
        return;
    followCta(ctaPlanner, *message, request.buttonId, openUrl,
              [&] { dispatch(MarketingAction{MarketingActionType::Deleted, request.id, {}}); });
}

void reflectApi(Quor::ApiReflector& r, MarketingFeed& feed)
{
    (void)feed;
    r.command<&MarketingFeed::getMessages>();
    r.command<&MarketingFeed::dispatch>();
    r.command<&MarketingFeed::ctaClicked>();
    r.command<&MarketingFeed::windowOpened>();
    r.event<&MarketingFeed::revisionChanged>();
}

} // namespace ostrel::marketing
