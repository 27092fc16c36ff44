// The fixed vocabulary by which the marketing store decides what a message may be and where it may
// appear: the contexts (which applications a message reaches), the templates (the surface, the content
// check and the button planner of each kind of message), the fetch triggers and the expiry reader.
// The tables are compiled in; nothing is read from files or the network.
//
//     ContextTable contexts;
//     contexts.covers("all-pro-apps", "local.ostrel.harnet");   // false
//     contexts.contextForAppId("local.ostrel.velnik");          // "velnik"
//     defaultCtaPlanner()(message, "cta");                      // CtaPlan{openUrl, "https://..."}
//     parseIso8601("2024-05-01T10:00:00+0530");                 // 04:30 UTC
//
// Everything here is read-only after construction and safe on any thread. Failed checks answer false,
// failed plans and parses an empty optional, unknown names none, 0 or "".
#pragma once

#include "ostrel/marketing/messages.h"
#include "quor/json.h"
#include "zu/vector.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::marketing
{

struct ContextEntry
{
    std::string name;
    // "*" stands for every application.
    Zu::Vector<std::string> appIds;
};

class ContextTable
{
public:
    ContextTable();

    const ContextEntry* findEntry(std::string_view name) const;
    bool contains(std::string_view name) const;
    bool covers(std::string_view context, const std::string& appId) const;
    // INT_MAX for a context covering every application, 0 for an unknown one.
    std::int32_t breadthOf(std::string_view context) const;
    // The contexts of exactly one application, in table order: "hub" and one per application.
    Zu::Vector<std::string> appContexts() const;
    // "" when no single-application context names the id.
    std::string contextForAppId(std::string_view appId) const;

private:
    Zu::Vector<ContextEntry> entries;
};

enum class CtaAction : std::int32_t
{
    // Delete the message as if the user did.
    dismiss = 0,
    openUrl = 1,
};

struct CtaPlan
{
    CtaAction action = CtaAction::dismiss;
    // Empty unless the plan opens a URL.
    std::string url;

    friend bool operator==(const CtaPlan&, const CtaPlan&) = default;
};

struct MessageTemplate
{
    std::string name;
    MessageType surface = MessageType::Overlay;
    // Given the parsed content (null when it was no JSON).
    std::function<bool(const Quor::Json::Value& content)> validate;
    std::function<std::optional<CtaPlan>(const Quor::Json::Value& content, const std::string& buttonId)> plan;
};

class TemplateRegistry
{
public:
    TemplateRegistry();

    const MessageTemplate* find(std::string_view name) const;

private:
    Zu::Vector<MessageTemplate> templates;
};

// What a click on one of a message's buttons resolves to; none when nothing is to be done.
using CtaPlanner = std::function<std::optional<CtaPlan>(const MarketingMessage& message, const std::string& buttonId)>;

// Bound to a process-wide registry built on the first call; the feed and the marketing channel use it.
CtaPlanner defaultCtaPlanner();
// The registry must outlive the planner.
CtaPlanner registryPlanner(const TemplateRegistry& registry);
// Plans a click and carries it out: `openUrl` with the plan's link, `dismiss` for a dismissing plan,
// nothing without a plan.
void followCta(const CtaPlanner& planner, const MarketingMessage& message, const std::string& buttonId,
               const std::function<void(const std::string& url)>& openUrl, const std::function<void()>& dismiss);

// Why the store refetches its providers.
enum class FetchTrigger : std::int32_t
{
    startup = 0,
    appConnected = 1,
    windowActivated = 2,
    identityChanged = 3,
    messageDeleted = 4,
    systemWake = 5,
    spare = 6,
};

struct FetchTriggerSet
{
    // One flag per trigger, in value order.
    bool flags[7] = {true, true, true, true, true, true, true};

    // False for values beyond the last trigger.
    bool allows(FetchTrigger trigger) const;
};

// Every trigger allowed, whatever the application.
FetchTriggerSet fetchTriggersFor(const std::string& appId);

using ExpiryInstant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction (dropped), then nothing (UTC), "Z", or an offset "+HH",
// "+HH:MM" or "+HHMM". Impossible days roll over into the next month; a leap second is accepted.
std::optional<ExpiryInstant> parseIso8601(const std::string& text);

} // namespace ostrel::marketing
