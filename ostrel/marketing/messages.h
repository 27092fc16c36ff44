// The records that the marketing store, the hub's page feed and the marketing channel exchange: messages
// and their headers, the slice one application is shown, actions and button clicks reported back, the
// revision that tells readers to refetch, and the two analytics events of openings and deletions.
//
//     MarketingMessage message;
//     message.meta.type = MessageType::ToastBanner;
//     Quor::toJsonText(message.meta);   // {"context":"","expiry":null,...,"type":"ToastBanner"}
//     ostrel::analytics::sendEvent(openedEventFor(message.meta, "local.ostrel.velnik"));
//
// Plain values, copied freely, on any thread. Enumerations travel by name.
#pragma once

#include "quor/reflector.h"
#include "zu/vector.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::marketing
{

// The surface a message is drawn on; the slice holds at most one of each, in this order.
enum class MessageType : std::int32_t
{
    Overlay = 0,
    PermaBanner = 1,
    ToastBanner = 2,
};

struct MessageMeta
{
    // Unique within its provider.
    std::string id;
    std::string provider;
    std::string context;
    MessageType type = MessageType::Overlay;
    std::string templateName;
    // Larger wins a surface.
    std::int32_t priority = 0;
    // ISO-8601; absent (or null in JSON) never expires.
    std::optional<std::string> expiry;
    // Carried along; nothing in the hub reads it.
    std::string raw;

    friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};
QUOR_RECORD(MessageMeta, id, provider, context, type, templateName, priority, expiry, raw)

struct MarketingMessage
{
    MessageMeta meta;
    // The template's content object as JSON text; text that is no JSON still travels, it only fails
    // validation.
    std::string content;

    friend bool operator==(const MarketingMessage&, const MarketingMessage&) = default;
};
QUOR_RECORD(MarketingMessage, meta, content)

struct SimulationStatus
{
    bool simulated = false;
    std::string pushedMessages;

    friend bool operator==(const SimulationStatus&, const SimulationStatus&) = default;
};
QUOR_RECORD(SimulationStatus, simulated, pushedMessages)

struct MessageSlice
{
    Zu::Vector<MarketingMessage> messages;
    SimulationStatus simulation;
};
QUOR_RECORD(MessageSlice, messages, simulation)

enum class MarketingActionType : std::int32_t
{
    Opened = 0,
    Deleted = 1,
};

struct MarketingAction
{
    MarketingActionType type = MarketingActionType::Opened;
    std::string id;
    // Bundle id of the application that showed the message.
    std::string appId;
};
QUOR_RECORD(MarketingAction, type, id, appId)

struct CtaRequest
{
    std::string id;
    std::string buttonId;
};
QUOR_RECORD(CtaRequest, id, buttonId)

struct Revision
{
    std::int32_t revision = 0;
};
QUOR_RECORD(Revision, revision)

enum class MessageRemovalReason : std::int32_t
{
    user = 0,
    providerReplaced = 1,
};

struct MarketingMessageOpened
{
    static constexpr const char* eventName = "marketing_message_opened";

    std::string message_id;
    std::string provider;
    std::string context;
    std::string shown_in;
    MessageType message_type = MessageType::Overlay;
    std::string template_name;
    std::int32_t priority = 0;
    bool dismissible = true;
};
QUOR_RECORD(MarketingMessageOpened, message_id, provider, context, shown_in, message_type, template_name, priority,
            dismissible)

struct MarketingMessageDeleted
{
    static constexpr const char* eventName = "marketing_message_deleted";

    std::string message_id;
    std::string provider;
    std::string context;
    MessageType message_type = MessageType::Overlay;
    std::string template_name;
    std::int32_t priority = 0;
    MessageRemovalReason reason = MessageRemovalReason::user;
};
QUOR_RECORD(MarketingMessageDeleted, message_id, provider, context, message_type, template_name, priority, reason)

// Permanent banners cannot be dismissed; every other surface can.
MarketingMessageOpened openedEventFor(const MessageMeta& meta, const std::string& shownIn);
MarketingMessageDeleted deletedEventFor(const MessageMeta& meta, MessageRemovalReason reason);

} // namespace ostrel::marketing
