// The hub's own message source: messages put in by hand. Its only content is developer test pushes: a
// developer tool asks the hub over the marketing channel to push a fixed test scenario to one application
// context or to every application, and the provider delivers its whole set to the store, which checks
// and routes it like any other message.
//
//     auto scenario = pushScenarioFrom("test-toast-banner-one-app");        // testToastBannerOneApp
//     auto messages = pushedMessagesFor(*scenario, "hub");                 // one toast for the hub
//     provider.addPushedMessages(describePushedMessages(*scenario, "hub"), messages);
//     provider.pushedMessagesScenario();                                   // "test-toast-banner-one-app hub"
//
// Everything runs on the message thread; deliveries happen synchronously inside the push.
#pragma once

#include "ostrel/marketing/store.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::marketing
{

class ManualProvider : public MarketingProvider
{
public:
    // Set by the hub application; the provider itself never reads it.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

    std::string provider() const override { return "manual"; }
    Zu::Vector<MarketingMessage> getMessages() override { return messages; }
    // True when the message is in the current set; its id is recorded once.
    bool markOpened(const MarketingMessage& message) override;
    // Removes every pushed message with that id; true when the current set became shorter.
    bool markDeleted(const MarketingMessage& message) override;
    // Delivers nothing by itself: pushes and refetches do.
    void start(Deliver callable) override { deliver = std::move(callable); }
    void stop() override { deliver = nullptr; }

    // A new handle forgets which messages were opened.
    void setHandle(const std::string& newHandle);
    // A message pushed again under the same id replaces the earlier one; an empty description is not
    // recorded.
    void addPushedMessages(std::string scenario, Zu::Vector<MarketingMessage> pushed);
    void clearPushedMessages();
    // The descriptions of the pushes so far, joined with ", ".
    std::string pushedMessagesScenario() const;
    void rebuildAndDeliver();

    const Zu::Vector<std::string>& openedIds() const { return opened; }

private:
    std::string handle;
    Zu::Vector<std::string> pushedScenarios;
    Zu::Vector<MarketingMessage> pushedMessages;
    Zu::Vector<MarketingMessage> messages;
    Zu::Vector<std::string> opened;
    Deliver deliver;
};

enum class PushScenario : std::int32_t
{
    testModalAllApps = 0,
    testModalOneApp = 1,
    testPermabannerOneApp = 2,
    testToastBannerOneApp = 3,
    clear = 4,
};

// Exact, case-sensitive: "test-modal-all-apps", "test-modal-one-app", "test-permabanner-one-app",
// "test-toast-banner-one-app" or "clear".
std::optional<PushScenario> pushScenarioFrom(const std::string& text);
// The scenario's text, and for the one-application scenarios " <app>" when `app` is not empty.
std::string describePushedMessages(PushScenario scenario, const std::string& app);
// `app` is a context name such as "hub", not a bundle id; any other text gives nothing for the
// one-application scenarios.
Zu::Vector<MarketingMessage> pushedMessagesFor(PushScenario scenario, const std::string& app);

// The target of the test banners' button: the product's public web address.
std::string productWebAddress();

} // namespace ostrel::marketing
