// Fixtures for the marketing tests: a provider whose set the test writes, messages of each template that
// pass their checks, identities that allow or forbid marketing, and the analytics facade reset around
// each test with its consent kept in the test's own folder.
#pragma once

#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/marketing/store.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::marketing::Testing
{

class ListProvider : public MarketingProvider
{
public:
    explicit ListProvider(std::string id = "list") : id(std::move(id)) {}

    std::string provider() const override { return id; }
    Zu::Vector<MarketingMessage> getMessages() override
    {
        ++fetches;
        return set;
    }
    bool markOpened(const MarketingMessage& message) override
    {
        opened.push_back(message.meta.id);
        return answer;
    }
    bool markDeleted(const MarketingMessage& message) override
    {
        deleted.push_back(message.meta.id);
        std::erase_if(set, [&](const MarketingMessage& held) { return held.meta.id == message.meta.id; });
        return answer;
    }
    void start(Deliver callable) override
    {
        deliver = std::move(callable);
        ++starts;
    }
    void stop() override
    {
        deliver = nullptr;
        ++stops;
    }

    // Delivers a batch as a real source would; a replace batch becomes the provider's set.
    void push(Zu::Vector<MarketingMessage> batch, DeliverMode mode = DeliverMode::replace)
    {
        if (mode == DeliverMode::replace)
            set = batch;
        ASSERT_TRUE(deliver) << "the provider is not started";
        deliver(std::move(batch), mode);
    }

    std::string id;
    Zu::Vector<MarketingMessage> set;
    Deliver deliver;
    bool answer = true;
    int starts = 0;
    int stops = 0;
    int fetches = 0;
    std::vector<std::string> opened;
    std::vector<std::string> deleted;
};

inline MarketingMessage messageOf(std::string id, MessageType type, std::string context, int priority = 0,
                                  std::optional<std::string> expiry = std::nullopt)
{
    MarketingMessage message;
    message.meta.id = std::move(id);
    message.meta.context = std::move(context);
    message.meta.type = type;
    message.meta.priority = priority;
    message.meta.expiry = std::move(expiry);
    switch (type)
    {
    case MessageType::Overlay:
        message.meta.templateName = "test-overlay";
        message.content = R"({"copy":"c","cta":{"action":"dismiss","label":"OK"},"title":"t"})";
        break;
    case MessageType::PermaBanner:
        message.meta.templateName = "test-banner";
        message.content = R"({"message":"m"})";
        break;
    case MessageType::ToastBanner:
        message.meta.templateName = "test-toast-banner";
        message.content = R"({"cta":{"action":"openUrl","label":"Go","url":"https://ostrel.example/sale"},"message":"m"})";
        break;
    }
    return message;
}

inline MarketingMessage toast(std::string id, std::string context = "hub", int priority = 0)
{
    return messageOf(std::move(id), MessageType::ToastBanner, std::move(context), priority);
}

inline analytics::Identity identityWith(analytics::ConsentState marketing,
                                        analytics::AuthState auth = analytics::AuthState::signedOut)
{
    analytics::Identity identity = analytics::anonymousIdentity();
    identity.auth = auth;
    identity.marketing = marketing;
    if (auth == analytics::AuthState::signedIn)
    {
        identity.tier = analytics::UserTier::member;
        identity.userId = "user-1";
    }
    return identity;
}

inline analytics::Identity granted()
{
    return identityWith(analytics::ConsentState::granted);
}

inline std::vector<std::string> idsOf(const MessageSlice& slice)
{
    std::vector<std::string> ids;
    for (const auto& message : slice.messages)
        ids.push_back(message.meta.id);
    return ids;
}

// The analytics facade as at process start, its consent in the test's folder; the log in a file of its own.
class MarketingTest : public ::testing::Test
{
protected:
    MarketingTest()
    {
        analytics::detail::useConsentFileForTesting(folder / "analytics-consent.json");
        analytics::detail::resetForTesting();
    }
    ~MarketingTest() override { analytics::detail::resetForTesting(); }

    // The properties of every event of that name, in order.
    std::vector<Quor::Json::Value> eventsNamed(const std::string& name) const
    {
        std::vector<Quor::Json::Value> found;
        for (const auto& event : recorder.events())
            if (event.name == name)
                found.push_back(event.properties);
        return found;
    }

    kesp::Testing::TemporaryFolder folder;
    analytics::Testing::LogFile log;
    analytics::Testing::EventRecorder recorder;
};

} // namespace ostrel::marketing::Testing
