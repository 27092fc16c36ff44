// The hub's one entry for usage reporting. Start-up configures it once, every subsystem sends named events,
// authentication hands it each new identity, the page switches it on or off, and the quit and relaunch
// paths flush it. Consent decides whether anything leaves; until an identity is known events wait in the
// identity gate, so the first events of a run are attributed to the signed-in user.
//
//     ostrel::analytics::configure();
//     ostrel::analytics::sendEvent("app_opened", Quor::Json::Object{});
//     ostrel::analytics::identify(signedInIdentity);   // the identify, then "app_opened" with the user id
//     ostrel::analytics::sendEventAsync(ManualUpdateFailed{...});   // from a worker thread
//     ostrel::analytics::flush(std::chrono::milliseconds(2000));
//
// Everything runs on the message thread except sendEventAsync, which may be called from any thread.
#pragma once

#include "ostrel/analytics/identity.h"
#include "ostrel/analytics/messages.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/time.h"
#include "quor/json.h"
#include "quor/json_reflector.h"
#include "zu/broadcaster.h"
#include "zu/owned_vector.h"
#include "zu/vector.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::analytics
{

// Events parked until the first identity. Once released it never holds again.
class IdentityGate
{
public:
    struct HeldEvent
    {
        std::string name;
        // As sendEvent got them, not yet hydrated.
        Quor::Json::Value properties;
        std::string timestamp;
    };

    static constexpr std::size_t capacity = 64;

    bool isHolding() const { return !released; }
    // Appends; at 64 held events logs "[analytics] identity hold full at 64 — releasing unattributed" and
    // stops holding. Posts nothing itself.
    void hold(HeldEvent event);
    // Stops holding and hands over every held event, oldest first.
    Zu::Vector<HeldEvent> release();
    // Drops the held events; whether it holds is unchanged.
    void discard();

private:
    bool released = false;
    Zu::Vector<HeldEvent> held;
};

// Installs the build's collection-service backend.
void configure();
// Installs the backends and, on the first call only, starts the 10 s identity grace period.
void configure(Zu::OwnedVector<Backend> backends);

// Change the consent: stored, queued and parked events dropped when it goes off, consentChanged raised.
// Setting the current value again does nothing.
void enable();
void disable();
// Loads the stored consent on first use.
bool isEnabled();
// Raised after every change of consent, synchronously on the message thread.
Zu::Broadcaster& consentChanged();

// Dropped while consent is off; parked while the gate holds; otherwise queued at once. Properties that are
// not an object are sent as {}.
void sendEvent(std::string_view name, Quor::Json::Value properties);

// An event record: reflected fields with snake_case names and `static constexpr const char* eventName`.
template <class Record> void sendEvent(const Record& record);
// Any thread: moves the record to the message thread and sends it there; the caller never waits.
template <class Record> void sendEventAsync(Record record);

// Makes `identity` current. An incoherent one is logged and still accepted; a consent it carries switches
// analytics on or off; a change (consent on) is reported with an identify message and opens the gate.
void identify(const Identity& identity);
// The default Identity (auth unknown) before the first identify.
const Identity& currentIdentity();

// Consent on: opens the gate and blocks at most `timeout` getting the queue out. Consent off: nothing.
void flush(kesp::Time::MS timeout);
// Consent on: opens the gate and calls `callback` (not empty) on the message thread once the queue has
// drained or `timeout` has passed. Consent off: calls it before returning.
void flushThenCall(std::function<void()> callback, kesp::Time::MS timeout);

namespace detail
{

// Called with every sendEvent's name and properties, on the calling thread, before consent is looked at.
using EventObserver = std::function<void(std::string_view name, const Quor::Json::Value& properties)>;
// Tests only.
void setEventObserver(EventObserver observer);
// Tests only: the steady clock the grace period is measured on.
void setSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);
// Tests only: the facade, gate, dispatcher and consent as at process start (consent not loaded yet).
void resetForTesting();

} // namespace detail

// ---------------------------------------------------------------------------------------------------------

template <class Record> void sendEvent(const Record& record)
{
    sendEvent(Record::eventName, Quor::toJson(record));
}

template <class Record> void sendEventAsync(Record record)
{
    kesp::Threads::callAsync([record = std::move(record)] { sendEvent(record); });
}

} // namespace ostrel::analytics
