/*
 * Builds the fixed test messages and keeps those that were pushed. A scenario text is parsed by
 * pushScenarioFrom, turned into messages by pushedMessagesFor and into a description by
 * describePushedMessages, and both results go to addPushedMessages. The provider holds the pushed
 * messages and a current set copied from them; each push or clear rebuilds that set and delivers
 * it whole if a receiver is set. Openings and deletions change the provider's records without
 * delivering.
 */
#include "ostrel/marketing/manual_provider.h"

#include "quor/json.h"

#include <algorithm>

#ifndef OSTREL_MARKETING_PUBLIC_URL
#error "OSTREL_MARKETING_PUBLIC_URL names the product's public web address"
#endif

namespace ostrel::marketing
{
namespace
{

using Quor::Json::Object;

// One table serves both directions, textOf and pushScenarioFrom, so a new scenario needs one entry
// here for its text to be parsed and described alike.
struct ScenarioText
{
    PushScenario scenario;
    const char* text;
};

constexpr ScenarioText scenarioTexts[] = {
    {PushScenario::testModalAllApps, "test-modal-all-apps"},
    {PushScenario::testModalOneApp, "test-modal-one-app"},
    {PushScenario::testPermabannerOneApp, "test-permabanner-one-app"},
    {PushScenario::testToastBannerOneApp, "test-toast-banner-one-app"},
    {PushScenario::clear, "clear"},
};

std::string textOf(PushScenario scenario)
{
    for (const auto& entry : scenarioTexts)
        if (entry.scenario == scenario)
            return entry.text;
    return {};
}

// Content is JSON text. Its keys come out sorted, whatever the order of insertion: copy, cta,
// title.
std::string modalContent(const std::string& title, const std::string& copy)
{
    Object cta;
    cta.emplace("label", "Got it");
    cta.emplace("action", "dismiss");
    Object content;
    content.emplace("title", title);
    content.emplace("copy", copy);
    content.emplace("cta", std::move(cta));
    return Quor::Json::stringify(std::move(content), 0);
}

std::string bannerContent(const std::string& kind, const std::string& scenario, const std::string& app)
{
    Object cta;
    cta.emplace("label", "Take a look");
    cta.emplace("action", "openUrl");
    cta.emplace("url", productWebAddress());
    Object content;
    content.emplace("message", "Test " + kind + ", pushed to " + app + " by `manually-push " + scenario + " " + app + "`.");
    content.emplace("emphasis", "Test " + kind);
    content.emplace("tone", "mint");
    content.emplace("icon", "pass");
    content.emplace("cta", std::move(cta));
    return Quor::Json::stringify(std::move(content), 0);
}

// Provider name and raw text stay unset here; addPushedMessages fills them in for whatever it is
// given.
MarketingMessage testMessage(std::string id, std::string context, MessageType type, std::string templateName,
                             std::string content)
{
    MarketingMessage message;
    message.meta.id = std::move(id);
    message.meta.context = std::move(context);
    message.meta.type = type;
    message.meta.templateName = std::move(templateName);
    message.meta.priority = 100;
    message.content = std::move(content);
    return message;
}

} // namespace

std::string productWebAddress()
{
    return OSTREL_MARKETING_PUBLIC_URL;
}

// A repeated opening still answers true, because the answer tells whether the message is held, not
// whether the record changed.
bool ManualProvider::markOpened(const MarketingMessage& message)
{
    const bool present = std::any_of(messages.begin(), messages.end(),
                                     [&](const MarketingMessage& held) { return held.meta.id == message.meta.id; });
    if (!present)
        return false;
    if (Zu::indexOf(opened, message.meta.id) == Zu::notFound)
        opened.push_back(message.meta.id);
    return true;
}

// Both lists must lose the message: if it stayed in pushedMessages, the next rebuild would copy it
// back into the current set. The scenario's description is left in place, so the simulation status
// still names the push until a clear.
bool ManualProvider::markDeleted(const MarketingMessage& message)
{
    auto sameId = [&](const MarketingMessage& held) { return held.meta.id == message.meta.id; };
    std::erase_if(pushedMessages, sameId);
    return std::erase_if(messages, sameId) > 0;
}

void ManualProvider::setHandle(const std::string& newHandle)
{
    // Setting the same handle again must not wipe the record of opened messages.
    if (newHandle == handle)
        return;
    handle = newHandle;
    opened.clear();
}

// Replacing means erasing and appending, so a message pushed again moves to the end: pushes A, B,
// A leave B, A. The description is recorded even when the list of messages is empty, so a caller
// that wants to refuse such a push has to check before calling.
void ManualProvider::addPushedMessages(std::string scenario, Zu::Vector<MarketingMessage> pushed)
{
    for (auto& message : pushed)
    {
        message.meta.provider = "manual";
        // Copied before the message is moved into the list below.
        message.meta.raw = message.content;
        std::erase_if(pushedMessages, [&](const MarketingMessage& held) { return held.meta.id == message.meta.id; });
        pushedMessages.push_back(std::move(message));
    }
    if (!scenario.empty() && Zu::indexOf(pushedScenarios, scenario) == Zu::notFound)
        pushedScenarios.push_back(std::move(scenario));
    rebuildAndDeliver();
}

void ManualProvider::clearPushedMessages()
{
    pushedScenarios.clear();
    pushedMessages.clear();
    // Delivers an empty set in replace mode, which is how the messages leave the store.
    rebuildAndDeliver();
}

std::string ManualProvider::pushedMessagesScenario() const
{
    std::string joined;
    for (const auto& scenario : pushedScenarios)
    {
        if (!joined.empty())
            joined += ", ";
        joined += scenario;
    }
    return joined;
}

void ManualProvider::rebuildAndDeliver()
{
    messages = pushedMessages;
    // There is no receiver before start and after stop. The set is still updated then, and a later
    // getMessages returns it.
    if (deliver)
        deliver(messages, DeliverMode::replace);
}

std::optional<PushScenario> pushScenarioFrom(const std::string& text)
{
    for (const auto& entry : scenarioTexts)
        if (text == entry.text)
            return entry.scenario;
    return std::nullopt;
}

std::string describePushedMessages(PushScenario scenario, const std::string& app)
{
    const std::string text = textOf(scenario);
    // The app plays no part in these two scenarios, so it is left out even when given: all-apps
    // with "velnik" is still "test-modal-all-apps".
    if (scenario == PushScenario::testModalAllApps || scenario == PushScenario::clear || app.empty())
        return text;
    return text + " " + app;
}

Zu::Vector<MarketingMessage> pushedMessagesFor(PushScenario scenario, const std::string& app)
{
    if (scenario == PushScenario::clear)
        return {};
    // Handled before the app is checked, so any app text, even an unknown one, gives the message.
    if (scenario == PushScenario::testModalAllApps)
        return {testMessage("test-modal-all-apps", "any-app", MessageType::Overlay, "test-overlay",
                            modalContent("Test modal \u2014 every app",
                                         "Test content, pushed by `manually-push test-modal-all-apps`. It went to "
                                         "the any-app context, so every running app should be showing it. One "
                                         "that is not has no live feed."))};

    // The app must be a listed context, compared exactly: "hub" passes, "Hub", "any-app" and a
    // bundle id give an empty list.
    if (Zu::indexOf(ContextTable().appContexts(), app) == Zu::notFound)
        return {};
    const std::string text = textOf(scenario);
    // The app is part of the id, for example "test-modal-one-app-hub". Pushes of one scenario to
    // two apps therefore stand side by side, while a second push to the same app replaces the
    // first.
    const std::string id = text + "-" + app;
    switch (scenario)
    {
    case PushScenario::testModalOneApp:
        return {testMessage(id, app, MessageType::Overlay, "test-overlay",
                            modalContent("Test modal \u2014 " + app,
                                         "Test content, pushed by `manually-push test-modal-one-app " + app +
                                             "`. It targets the " + app +
                                             " context alone. Seeing it in any other app means context routing "
                                             "is broken."))};
    case PushScenario::testPermabannerOneApp:
        return {testMessage(id, app, MessageType::PermaBanner, "test-banner", bannerContent("permabanner", text, app))};
    case PushScenario::testToastBannerOneApp:
        return {testMessage(id, app, MessageType::ToastBanner, "test-toast-banner", bannerContent("toast", text, app))};
    default:
        return {};
    }
}

} // namespace ostrel::marketing
