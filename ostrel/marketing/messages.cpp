/*
 * Builds the two analytics events from a message's header by copying its fields, so an event stays
 * usable after the message itself has been erased.
 */
#include "ostrel/marketing/messages.h"

namespace ostrel::marketing
{

MarketingMessageOpened openedEventFor(const MessageMeta& meta, const std::string& shownIn)
{
    MarketingMessageOpened event;
    event.message_id = meta.id;
    event.provider = meta.provider;
    event.context = meta.context;
    event.shown_in = shownIn;
    event.message_type = meta.type;
    event.template_name = meta.templateName;
    event.priority = meta.priority;
    // Follows from the type alone: Overlay and ToastBanner give true, PermaBanner false, in step
    // with the store's refusal to delete a permanent banner.
    event.dismissible = meta.type != MessageType::PermaBanner;
    return event;
}

MarketingMessageDeleted deletedEventFor(const MessageMeta& meta, MessageRemovalReason reason)
{
    MarketingMessageDeleted event;
    event.message_id = meta.id;
    event.provider = meta.provider;
    event.context = meta.context;
    event.message_type = meta.type;
    event.template_name = meta.templateName;
    event.priority = meta.priority;
    event.reason = reason;
    return event;
}

} // namespace ostrel::marketing
