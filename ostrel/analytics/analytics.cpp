/*
 * Carries events from sendEvent through the consent check and the identity gate to the dispatcher,
 * which gets them as track messages built with the identity current at posting. The facade, gate
 * and dispatcher are shared singletons; the facade and gate have no lock, so sending, identifying
 * and flushing assert the message thread. The gate is opened by an identify or flush with consent
 * on, by the 64-event limit or by the grace timer, whichever comes first. While consent is off the
 * gate stays empty: sendEvent returns before parking, and switching off discards what was parked.
 */
#include "ostrel/analytics/analytics.h"

#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/context.h"
#include "ostrel/analytics/dispatcher.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "kesp/core/log.h"
#include "kesp/core/singleton.h"
#include "kesp/core/threads.h"

#include <cassert>
#include <memory>
#include <optional>

namespace ostrel::analytics
{

namespace
{

constexpr std::chrono::seconds gracePeriod{10};

struct Facade
{
    // Empty means the stored consent has not been read yet; consent() fills it on first use.
    std::optional<bool> enabled;
    Identity identity;
    std::unique_ptr<kesp::Threads::Timer> graceTimer;
    std::chrono::steady_clock::time_point graceDeadline;
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
    detail::EventObserver observer;
};

Facade& facade()
{
    return kesp::Singleton::get<Facade>();
}

IdentityGate& gate()
{
    return kesp::Singleton::get<IdentityGate>();
}

Dispatcher& dispatcher()
{
    return kesp::Singleton::get<Dispatcher>();
}

bool consent()
{
    auto& state = facade();
    if (!state.enabled)
        state.enabled = loadConsent();
    return *state.enabled;
}

void changeConsent(bool value)
{
    if (consent() == value)
        return;
    // Set before the discards and the broadcast, so a listener that calls isEnabled() reads the
    // new value.
    facade().enabled = value;
    // A failed write changes nothing here: the new consent holds for the rest of the run.
    (void)storeConsent(value);
    if (!value)
    {
        dispatcher().discard();
        // Leaves a holding gate holding: if consent returns before the gate opens, new events are
        // parked again.
        gate().discard();
    }
    consentChanged().broadcast();
}

void postTrack(std::string name, Quor::Json::Value properties, std::string timestamp)
{
    // Read at posting, not when the event was sent, which is how a parked event gains the user id;
    // its timestamp still tells when it happened.
    const auto& identity = facade().identity;
    dispatcher().post(TrackMessage{std::move(name), hydrate(std::move(properties)), messageContext(identity),
                                   identity.userId, anonymousId(), std::move(timestamp)});
}

void releaseHeldEvents()
{
    for (auto& event : gate().release())
        postTrack(std::move(event.name), std::move(event.properties), std::move(event.timestamp));
}

void checkGrace()
{
    // The timer outlives the gate's opening, so a late tick must return here without logging.
    if (!gate().isHolding() || facade().steadyNow() < facade().graceDeadline)
        return;
    kesp::log("[analytics] no identity after ", std::to_string(gracePeriod.count()),
              "s — releasing held events unattributed");
    releaseHeldEvents();
}

void armIdentityGrace()
{
    auto& state = facade();
    // The timer is kept after it has done its work, so a second configure neither restarts the
    // wait nor moves the deadline.
    if (state.graceTimer)
        return;
    state.graceDeadline = state.steadyNow() + gracePeriod;
    state.graceTimer = std::make_unique<kesp::Threads::Timer>(checkGrace, 1);
}

} // namespace

void IdentityGate::hold(HeldEvent event)
{
    held.push_back(std::move(event));
    // The event is stored before the check: the 64th makes the size 64 and opens the gate, with
    // all 64 still in `held` for the caller to release.
    if (held.size() >= capacity)
    {
        kesp::log("[analytics] identity hold full at ", std::to_string(capacity), " — releasing unattributed");
        released = true;
    }
}

Zu::Vector<IdentityGate::HeldEvent> IdentityGate::release()
{
    released = true;
    auto events = std::move(held);
    held.clear();
    return events;
}

void IdentityGate::discard()
{
    held.clear();
}

void configure()
{
    Zu::OwnedVector<Backend> backends;
    backends.emplace<RudderStackBackend>();
    configure(std::move(backends));
}

void configure(Zu::OwnedVector<Backend> backends)
{
    assert(kesp::Threads::isMessageThread());
    dispatcher().use(std::move(backends));
    armIdentityGrace();
}

void enable()
{
    assert(kesp::Threads::isMessageThread());
    changeConsent(true);
}

void disable()
{
    assert(kesp::Threads::isMessageThread());
    changeConsent(false);
}

bool isEnabled()
{
    return consent();
}

Zu::Broadcaster& consentChanged()
{
    return kesp::Singleton::get<Zu::Broadcaster>();
}

void sendEvent(std::string_view name, Quor::Json::Value properties)
{
    assert(kesp::Threads::isMessageThread());
    if (facade().observer)
        facade().observer(name, properties);
    if (!consent())
        return;
    if (gate().isHolding())
    {
        gate().hold({std::string(name), std::move(properties), nowTimestamp()});
        // hold() may just have opened the gate by reaching capacity; without this second look the
        // parked events would stay behind while later ones are posted directly.
        if (!gate().isHolding())
            releaseHeldEvents();
        return;
    }
    postTrack(std::string(name), std::move(properties), nowTimestamp());
}

void identify(const Identity& identity)
{
    assert(kesp::Threads::isMessageThread());
    if (!isCoherent(identity))
        kesp::log("[analytics] incoherent identity: auth=", nameOf(identity.auth), " tier=", nameOf(identity.tier),
                  identity.userId.empty() ? " with no user id" : " with a user id");
    // Applied first, so a grant lets this same identity be reported below, while a denial stops at
    // the consent check. Listeners of consentChanged still see the previous identity.
    if (identity.consent != ConsentState::unspecified)
        changeConsent(identity.consent == ConsentState::granted);
    auto& state = facade();
    // Compared before the assignment overwrites the old value.
    const bool unchanged = state.identity == identity;
    state.identity = identity;
    if (!consent())
        return;
    if (!unchanged)
        dispatcher().post(IdentifyMessage{identityTraits(identity), messageContext(identity), identity.userId,
                                          anonymousId(), nowTimestamp()});
    // Runs for an unchanged identity too, and after the identify message is posted. On an open
    // gate it finds nothing to post.
    releaseHeldEvents();
}

const Identity& currentIdentity()
{
    return facade().identity;
}

void flush(kesp::Time::MS timeout)
{
    assert(kesp::Threads::isMessageThread());
    if (!consent())
        return;
    // Parked events must reach the dispatcher first, or its flush would not cover them.
    if (gate().isHolding())
        releaseHeldEvents();
    dispatcher().flush(timeout);
}

void flushThenCall(std::function<void()> callback, kesp::Time::MS timeout)
{
    assert(kesp::Threads::isMessageThread());
    assert(callback);
    if (!consent())
    {
        callback();
        return;
    }
    if (gate().isHolding())
        releaseHeldEvents();
    dispatcher().flushThenCall(timeout, std::move(callback));
}

namespace detail
{

void setEventObserver(EventObserver observer)
{
    facade().observer = std::move(observer);
}

void setSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock)
{
    facade().steadyNow = std::move(clock);
}

void resetForTesting()
{
    auto& state = facade();
    state.enabled.reset();
    state.identity = {};
    state.graceTimer.reset();
    // Drops a test's clock, so set it again after a reset and before configure, which computes the
    // deadline from it.
    state.steadyNow = [] { return std::chrono::steady_clock::now(); };
    gate() = IdentityGate();
    dispatcher().resetForTesting();
}

} // namespace detail

} // namespace ostrel::analytics
