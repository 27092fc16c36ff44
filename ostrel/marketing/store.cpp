/*
 * Keeps the messages of all registered providers and decides which of them an application is
 * shown. Batches arrive in deliverFrom, pushed through the callback given at start or pulled by
 * fetchFrom; admit checks each message, and replaceFrom or addFrom stores the result and raises
 * the revision only when something changed. Consent governs the whole path: without it providers
 * are stopped, batches dropped and slices left without messages. Openings and deletions go through
 * dispatch to analytics and to the message's provider.
 */
#include "ostrel/marketing/store.h"

#include "ostrel/analytics/analytics.h"
#include "kesp/core/log.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::marketing
{
namespace
{

ExpiryInstant systemNow()
{
    // The system clock's tick differs between platforms, so the time is brought to microseconds
    // explicitly.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void logProviderFailure(const char* operation, const MessageMeta& meta)
{
    kesp::log("[marketing] ", operation, " failed for '", meta.id, "' on provider '", meta.provider, "'");
}

} // namespace

MessageStore::~MessageStore() = default;

// Parses the expiry once, so that slices compare instants and not text. No expiry leaves both
// fields unset; one that can't be read sets the flag, and sliceFor then never shows the message.
MarketingStore::StoredMessage::StoredMessage(MarketingMessage admitted) : message(std::move(admitted))
{
    if (message.meta.expiry)
    {
        expiresAt = parseIso8601(*message.meta.expiry);
        unreadableExpiry = !expiresAt;
    }
}

MarketingProvider::~MarketingProvider() = default;

MarketingStore::MarketingStore(Clock clock) : clock(std::move(clock)) {}

MarketingStore::MarketingStore() : MarketingStore(systemNow) {}

MarketingStore::~MarketingStore()
{
    for (auto& registration : registrations)
    {
        if (!registration.started)
            continue;
        // Cleared before stop, so that a batch delivered from inside stop is dropped by
        // deliverFrom.
        registration.started = false;
        registration.provider->stop();
    }
}

// Consent alone is not enough: while the sign-in state is unknown, nothing is fetched or shown.
bool MarketingStore::marketingAllowed() const
{
    return identity.marketing == analytics::ConsentState::granted && identity.auth != analytics::AuthState::unknown;
}

// Acts only on a change, so setting the same identity twice starts nothing twice. The identity is
// stored first because a provider may deliver from inside start, and deliverFrom checks it.
// Messages already held stay when consent goes; sliceFor hides them.
void MarketingStore::setIdentity(const analytics::Identity& newIdentity)
{
    identity = newIdentity;
    const bool allowed = marketingAllowed();
    for (auto& registration : registrations)
    {
        if (allowed && !registration.started)
            startProvider(registration);
        else if (!allowed && registration.started)
        {
            registration.started = false;
            registration.provider->stop();
        }
    }
}

void MarketingStore::registerProvider(MarketingProvider& provider)
{
    // The provider's name is the key for its messages and its callback, so a second provider of
    // the same name is ignored.
    if (registrationOf(provider.provider()) != nullptr)
        return;
    registrations.push_back(Registration{&provider, false});
    if (marketingAllowed())
        startProvider(registrations.back());
}

void MarketingStore::startProvider(Registration& registration)
{
    // Started first: the provider may deliver from inside start.
    registration.started = true;
    // The callback keeps the name and looks the registration up on delivery, since a reference
    // would dangle once the vector grows. It also holds this, which is why the destructor stops
    // the providers.
    registration.provider->start(
        [this, id = registration.provider->provider()](Zu::Vector<MarketingMessage> batch, DeliverMode mode)
        { deliverFrom(id, std::move(batch), mode); });
}

void MarketingStore::setFetchTriggers(const FetchTriggerSet& newTriggers)
{
    triggers = newTriggers;
}

void MarketingStore::fire(FetchTrigger trigger)
{
    if (triggers.allows(trigger) && marketingAllowed())
        refetchStarted();
}

void MarketingStore::refetchStarted()
{
    // By index: a delivery never adds registrations, but the vector must not be walked by reference
    // across calls into providers.
    for (std::size_t i = 0; i < registrations.size(); ++i)
        if (registrations[i].started)
            fetchFrom(registrations[i]);
}

// An empty result is a valid set: it replaces the old one and so removes all of this provider's
// messages.
void MarketingStore::fetchFrom(Registration& registration)
{
    const std::string id = registration.provider->provider();
    deliverFrom(id, registration.provider->getMessages(), DeliverMode::replace);
}

void MarketingStore::deliverFrom(const std::string& providerId, Zu::Vector<MarketingMessage> batch, DeliverMode mode)
{
    const Registration* registration = registrationOf(providerId);
    // Drops batches that arrive late, after the provider was stopped or consent withdrawn.
    if (registration == nullptr || !registration->started || !marketingAllowed())
        return;
    // A replacing batch may take the room its provider's old set held; an added one only what is free.
    std::size_t held = messages.size();
    // With 10 places free and 5 messages held by this provider, a replacing batch has room for 15
    // and an added one for 10.
    if (mode == DeliverMode::replace)
        held -= std::size_t(std::count_if(messages.begin(), messages.end(), [&](const StoredMessage& stored)
                                          { return stored.message.meta.provider == providerId; }));
    // The minimum keeps the unsigned subtraction from wrapping around.
    const std::size_t room = storeCapacity - std::min(held, storeCapacity);
    Zu::Vector<MarketingMessage> admitted;
    int rejected = 0;
    std::size_t looked = 0;
    // Messages past the room are refused unchecked, so a flood costs neither time nor log lines.
    for (; looked < batch.size() && admitted.size() < room; ++looked)
    {
        if (admit(batch[looked], providerId, rejected < loggedRejectionsPerBatch))
            admitted.push_back(std::move(batch[looked]));
        else
            ++rejected;
    }
    if (rejected > loggedRejectionsPerBatch)
        kesp::log("[marketing] … and ", rejected - loggedRejectionsPerBatch, " more messages rejected from provider '",
                  kesp::textForLog(providerId), "'");
    if (looked < batch.size())
        kesp::log("[marketing] store full at ", storeCapacity, " messages — refused ", batch.size() - looked,
                  " from provider '", kesp::textForLog(providerId), "'");
    if (mode == DeliverMode::replace)
        replaceFrom(providerId, std::move(admitted));
    else
        addFrom(std::move(admitted));
}

bool MarketingStore::admit(MarketingMessage& message, const std::string& providerId, bool logged) const
{
    // Overwrites whatever the batch claimed, so a provider can't store or replace messages under
    // another one's name.
    message.meta.provider = providerId;
    // The names come from the provider's source: escaped and cut before they reach the log.
    auto reject = [&](std::string_view before, std::string_view name, std::string_view after)
    {
        if (logged)
            kesp::log("[marketing] rejected message '", kesp::textForLog(message.meta.id), "': ", before,
                      kesp::textForLog(name), after);
        return false;
    };
    const std::string& templateName = message.meta.templateName;
    const MessageTemplate* found = templates.find(templateName);
    if (found == nullptr)
        return reject("unknown template '", templateName, "'");
    // Content that is no JSON reaches the validator as null.
    if (!found->validate(Quor::Json::parseOrNull(message.content)))
        return reject("content failed the '", templateName, "' validator");
    // Slices are picked by type, so a mismatch would put a template on a surface it isn't made
    // for.
    if (message.meta.type != found->surface)
        return reject("meta.type disagrees with the surface of '", templateName, "'");
    if (!contexts.contains(message.meta.context))
        return reject("unknown context '", message.meta.context, "'");
    return true;
}

void MarketingStore::replaceFrom(const std::string& providerId, Zu::Vector<MarketingMessage> admitted)
{
    // The old set is compared where it lies: a provider that sends the same set again changes nothing.
    std::vector<const MarketingMessage*> old;
    for (const auto& stored : messages)
        if (stored.message.meta.provider == providerId)
            old.push_back(&stored.message);
    // Order counts as well: the same messages in another order are a change, because sliceFor
    // settles full ties by position.
    if (std::equal(old.begin(), old.end(), admitted.begin(), admitted.end(),
                   [](const MarketingMessage* held, const MarketingMessage& incoming) { return *held == incoming; }))
        return;

    // These views point into admitted, and old points into messages, so both are good only until
    // the erase and the moves below. The events have to be sent before that.
    std::unordered_set<std::string_view> incomingIds;
    incomingIds.reserve(admitted.size());
    for (const auto& incoming : admitted)
        incomingIds.insert(incoming.meta.id);
    for (const MarketingMessage* message : old)
    {
        // A message whose id comes again is updated, not removed, and the one the user is deleting
        // was already reported by dispatch. With a, b and c held, b and d incoming and a pending,
        // only c is reported.
        if (incomingIds.contains(message->meta.id) || (pendingDeletionId && *pendingDeletionId == message->meta.id))
            continue;
        analytics::sendEvent(deletedEventFor(message->meta, MessageRemovalReason::providerReplaced));
    }

    // The new set goes to the end, behind the messages of other providers, which then win full
    // ties against it.
    std::erase_if(messages, [&](const StoredMessage& stored) { return stored.message.meta.provider == providerId; });
    for (auto& message : admitted)
        messages.emplace_back(std::move(message));
    raiseRevision();
}

void MarketingStore::addFrom(Zu::Vector<MarketingMessage> admitted)
{
    // A batch comes from one provider: its stored messages by id, the first of each id as the walk finds
    // them, and appended ones joining as they come.
    std::unordered_map<std::string, std::size_t> positions;
    if (!admitted.empty())
    {
        const std::string& providerId = admitted.front().meta.provider;
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].message.meta.provider == providerId)
                positions.emplace(messages[i].message.meta.id, i);
    }
    bool changed = false;
    for (auto& incoming : admitted)
    {
        const auto found = positions.find(incoming.meta.id);
        if (found == positions.end())
        {
            // Noted before the append, while the size is still the new message's index and its id
            // hasn't been moved away. A later message with the same id in this batch then replaces
            // this one.
            positions.emplace(incoming.meta.id, messages.size());
            messages.emplace_back(std::move(incoming));
            changed = true;
        }
        else if (!(messages[found->second].message == incoming))
        {
            // Builds a new StoredMessage so that the expiry is parsed again. The position stays,
            // and with it the message's rank in ties.
            messages[found->second] = StoredMessage(std::move(incoming));
            changed = true;
        }
    }
    // One revision for the whole batch, so readers refetch once.
    if (changed)
        raiseRevision();
}

void MarketingStore::dispatch(const MarketingAction& action)
{
    const MarketingMessage* stored = findMessage(action.id);
    if (stored == nullptr)
        return;
    // A copy, because the provider may deliver from inside the calls below and erase or move the
    // stored message.
    const MarketingMessage message = *stored;
    Registration* registration = registrationOf(message.meta.provider);
    // With its provider stopped, an action is neither reported nor passed on.
    if (registration == nullptr || !registration->started)
        return;
    MarketingProvider& provider = *registration->provider;

    if (action.type == MarketingActionType::Opened)
    {
        analytics::sendEvent(openedEventFor(message.meta, action.appId));
        if (!provider.markOpened(message))
            logProviderFailure("markOpened", message.meta);
        return;
    }
    if (action.type != MarketingActionType::Deleted)
        return;
    if (message.meta.type == MessageType::PermaBanner)
    {
        kesp::log("[marketing] refusing to delete a permabanner: ", message.meta.provider, "/", message.meta.id);
        return;
    }
    analytics::sendEvent(deletedEventFor(message.meta, MessageRemovalReason::user));
    // Set before markDeleted, as the provider may deliver its shortened set from inside that call,
    // and kept through the refetch. The store doesn't erase the message itself; it goes when a
    // replacing batch no longer contains it.
    pendingDeletionId = message.meta.id;
    if (!provider.markDeleted(message))
        logProviderFailure("markDeleted", message.meta);
    if (triggers.allows(FetchTrigger::messageDeleted) && marketingAllowed())
        refetchStarted();
    // Left set, it would suppress the event of a later replacement that removes a message with
    // this id.
    pendingDeletionId.reset();
}

std::optional<MarketingMessage> MarketingStore::find(const std::string& id) const
{
    if (const MarketingMessage* message = findMessage(id))
        return *message;
    return std::nullopt;
}

MessageSlice MarketingStore::sliceFor(const std::string& appId) const
{
    MessageSlice slice;
    // Filled in before the consent check, so the simulation status is reported even when no
    // messages may be shown.
    slice.simulation = simulation;
    if (!marketingAllowed())
        return slice;
    // Read once, so that all surfaces are judged at the same instant.
    const ExpiryInstant now = clock();
    for (MessageType surface : {MessageType::Overlay, MessageType::PermaBanner, MessageType::ToastBanner})
    {
        const MarketingMessage* pick = nullptr;
        std::int32_t pickBreadth = 0;
        for (const auto& stored : messages)
        {
            const MarketingMessage& message = stored.message;
            // A message is gone at the very instant of its expiry: one that expires at 12:00:00 is
            // no longer shown at 12:00:00.
            if (message.meta.type != surface || stored.unreadableExpiry || (stored.expiresAt && !(*stored.expiresAt > now)))
                continue;
            if (!contexts.covers(message.meta.context, appId))
                continue;
            // Breadth matters only between equal priorities. Given priority 5 with breadth 1, then
            // 5 with breadth 3, then 4 with breadth 9, the second is picked.
            const std::int32_t breadth = contexts.breadthOf(message.meta.context);
            // Strictly better only: on a full tie the one stored earlier stays.
            if (pick == nullptr || message.meta.priority > pick->meta.priority ||
                (message.meta.priority == pick->meta.priority && breadth > pickBreadth))
            {
                pick = &message;
                pickBreadth = breadth;
            }
        }
        if (pick != nullptr)
            slice.messages.push_back(*pick);
    }
    return slice;
}

void MarketingStore::setSimulation(const SimulationStatus& status)
{
    // Setting the same status again raises no revision, so readers don't refetch for nothing.
    if (status == simulation)
        return;
    simulation = status;
    raiseRevision();
}

// The pointer leads into the vector and is good only until another provider is registered.
MarketingStore::Registration* MarketingStore::registrationOf(const std::string& providerId)
{
    for (auto& registration : registrations)
        if (registration.provider->provider() == providerId)
            return &registration;
    return nullptr;
}

// Returns the first match in stored order. The pointer holds only until the messages change, so
// callers copy what they need.
const MarketingMessage* MarketingStore::findMessage(const std::string& id) const
{
    for (const auto& stored : messages)
        if (stored.message.meta.id == id)
            return &stored.message;
    return nullptr;
}

void MarketingStore::raiseRevision()
{
    // Counted before the notice, because a listener such as the server's reads the new number from
    // the store when it is called.
    ++revisionCount;
    notifyRevision();
}

} // namespace ostrel::marketing
