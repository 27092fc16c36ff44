// The hub's one collection of marketing messages. Providers deliver batches into it; it admits only
// messages that fit a known template, surface and context, keeps them in arrival order and serves each
// application the slice it may show. Openings and deletions that applications report become analytics
// events and provider calls. Every change raises the revision and notifies the revision listeners (the
// page's feed and the marketing channel), which tell their readers to refetch.
//
//     MarketingStore store;
//     store.registerProvider(manualProvider);          // not started: no identity yet
//     store.setIdentity(identityWithMarketingGranted); // starts it
//     store.fire(FetchTrigger::startup);               // refetches it
//     store.sliceFor("local.ostrel.hub");              // at most one message per surface
//
// Nothing runs while the identity's marketing consent is not granted or its sign-in state is unknown:
// providers are stopped and slices are empty, but stored messages are kept. The store holds at most
// storeCapacity messages and its work stays linear in a batch's size. Rejections and failures are
// logged with "[marketing] ", never thrown. Everything runs on the message thread; listeners are called
// synchronously inside the call that changed the store and may read it.
#pragma once

#include "ostrel/analytics/identity.h"
#include "ostrel/marketing/messages.h"
#include "ostrel/marketing/vocabulary.h"
#include "zu/broadcaster.h"
#include "zu/vector.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::marketing
{

// What the page's feed and the marketing channel read and act on.
class MessageStore
{
public:
    virtual ~MessageStore();

    virtual MessageSlice sliceFor(const std::string& appId) const = 0;
    // Among every stored message, whatever its context.
    virtual std::optional<MarketingMessage> find(const std::string& id) const = 0;
    virtual void dispatch(const MarketingAction& action) = 0;
    virtual std::uint32_t revision() const = 0;

    // Called after every increase of the revision.
    Zu::Broadcaster& revisionBroadcaster() { return revisionListeners; }

protected:
    void notifyRevision() { revisionListeners.broadcast(); }

private:
    // Destroyed with the store, which clears each remaining listener's link to it.
    Zu::Broadcaster revisionListeners;
};

enum class DeliverMode : std::int32_t
{
    // The batch is the provider's whole set.
    replace = 0,
    // The batch is merged into what the provider delivered before.
    add = 1,
};

using Deliver = std::function<void(Zu::Vector<MarketingMessage> batch, DeliverMode mode)>;

// A message source. The store does not own its providers; they must outlive it.
class MarketingProvider
{
public:
    virtual ~MarketingProvider();

    // Constant for the provider's lifetime.
    virtual std::string provider() const = 0;
    // The complete current set.
    virtual Zu::Vector<MarketingMessage> getMessages() = 0;
    [[nodiscard]] virtual bool markOpened(const MarketingMessage& message) = 0;
    // The provider is expected to drop the message from its set.
    [[nodiscard]] virtual bool markDeleted(const MarketingMessage& message) = 0;
    // Keeps `deliver` and calls it with every new batch, possibly from inside start itself.
    virtual void start(Deliver deliver) = 0;
    // Drops the callable.
    virtual void stop() = 0;
};

class MarketingStore : public MessageStore
{
public:
    using Clock = std::function<ExpiryInstant()>;

    // Messages held at most; a batch's messages past the room are refused with one log line.
    static constexpr std::size_t storeCapacity = 1000;
    // Rejections logged one by one per batch; the rest are counted in one line.
    static constexpr int loggedRejectionsPerBatch = 10;

    explicit MarketingStore(Clock clock);
    // The system clock.
    MarketingStore();
    // Stops every started provider, in registration order; the providers must still be alive.
    ~MarketingStore() override;
    MarketingStore(const MarketingStore&) = delete;
    MarketingStore& operator=(const MarketingStore&) = delete;

    // Starts the registered providers when the identity allows marketing, stops them when it does not.
    void setIdentity(const analytics::Identity& identity);
    // A second provider with the same id is ignored.
    void registerProvider(MarketingProvider& provider);
    void setFetchTriggers(const FetchTriggerSet& triggers);
    // Refetches every started provider when the trigger is allowed and marketing is.
    void fire(FetchTrigger trigger);
    // A status equal to the current one changes nothing.
    void setSimulation(const SimulationStatus& status);

    MessageSlice sliceFor(const std::string& appId) const override;
    std::optional<MarketingMessage> find(const std::string& id) const override;
    // Opened: an analytics event and the provider told. Deleted: the event, the provider told and a
    // refetch; permanent banners are refused with a log line.
    void dispatch(const MarketingAction& action) override;
    std::uint32_t revision() const override { return revisionCount; }

    struct Registration
    {
        MarketingProvider* provider;
        bool started = false;
    };

private:
    // The expiry is read once, on admission: slices are asked for far more often than messages change.
    struct StoredMessage
    {
        explicit StoredMessage(MarketingMessage message);

        MarketingMessage message;
        std::optional<ExpiryInstant> expiresAt;
        // An expiry that cannot be read hides the message for good.
        bool unreadableExpiry = false;
    };

    bool marketingAllowed() const;
    void startProvider(Registration& registration);
    void refetchStarted();
    void fetchFrom(Registration& registration);
    void deliverFrom(const std::string& providerId, Zu::Vector<MarketingMessage> batch, DeliverMode mode);
    // Logs the reason of a rejection when `logged`.
    bool admit(MarketingMessage& message, const std::string& providerId, bool logged) const;
    void replaceFrom(const std::string& providerId, Zu::Vector<MarketingMessage> messages);
    void addFrom(Zu::Vector<MarketingMessage> messages);
    Registration* registrationOf(const std::string& providerId);
    const MarketingMessage* findMessage(const std::string& id) const;
    void raiseRevision();

    TemplateRegistry templates;
    ContextTable contexts;
    Clock clock;
    analytics::Identity identity;
    FetchTriggerSet triggers;
    Zu::Vector<Registration> registrations;
    Zu::Vector<StoredMessage> messages;
    SimulationStatus simulation;
    // Set only while a user deletion refetches, so the provider's new set sends no second event for it.
    std::optional<std::string> pendingDeletionId;
    std::uint32_t revisionCount = 0;
};

} // namespace ostrel::marketing
