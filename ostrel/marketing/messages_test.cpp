/*
 * Checks how the marketing records read from JSON, write to it and compare, and what the two event
 * builders fill in. The tests are mainly tables of cases run in a loop, with a trace that names
 * the failing row. Written JSON is compared as exact text, so key order, an explicit null for a
 * missing expiry and enumerations by name are all part of what is pinned down.
 */
#include "ostrel/marketing/messages.h"

#include "quor/json_reflector.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

// Leaves expiry and raw at their defaults, which is why the expected JSON below shows null and an
// empty string for them. The result is a fresh copy that a test may alter.
MessageMeta toastMeta()
{
    MessageMeta meta;
    meta.id = "spring-sale";
    meta.provider = "manual";
    meta.context = "hub";
    meta.type = MessageType::ToastBanner;
    meta.templateName = "test-toast-banner";
    meta.priority = 7;
    return meta;
}

TEST(MarketingRecords, ActionTypeReadsNamesAndNumbersAndKeepsItsDefaultOtherwise)
{
    struct Case
    {
        const char* json;
        MarketingActionType expected;
    } cases[] = {
        {R"({"type":"Deleted","id":"a"})", MarketingActionType::Deleted},
        {R"({"type":1,"id":"a"})", MarketingActionType::Deleted},
        {R"({"type":"deleted","id":"a"})", MarketingActionType::Opened},
        {R"({"type":"Opened","id":"a"})", MarketingActionType::Opened},
        {R"({"type":null,"id":"a"})", MarketingActionType::Opened},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        // Fresh for each row, so an expected Opened can only be the default and not a value left
        // by the row before. The id check shows that a type that can't be read doesn't stop the
        // rest of the record.
        MarketingAction action;
        Quor::fromJsonText(c.json, action);
        EXPECT_EQ(action.type, c.expected);
        EXPECT_EQ(action.id, "a");
    }
}

TEST(MarketingRecords, ExpiryMissingOrNullMeansNone)
{
    struct Case
    {
        const char* json;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"meta":{"id":"m"},"content":"{}"})", std::nullopt},
        {R"({"meta":{"id":"m","expiry":null},"content":"{}"})", std::nullopt},
        {R"({"meta":{"id":"m","expiry":"2030-01-01T00:00:00Z"},"content":"{}"})", "2030-01-01T00:00:00Z"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        MarketingMessage message;
        Quor::fromJsonText(c.json, message);
        EXPECT_EQ(message.meta.id, "m");
        EXPECT_EQ(message.meta.expiry, c.expected);
    }
}

TEST(MarketingRecords, MessageTravelsWithContentAsTextAndTypeByName)
{
    // The content is deliberately not JSON: it must come out as a quoted string and not be parsed
    // or nested.
    MarketingMessage message{toastMeta(), "not json at all"};
    const std::string text = Quor::toJsonText(message);
    EXPECT_EQ(text, R"({"content":"not json at all","meta":{"context":"hub","expiry":null,"id":"spring-sale",)"
                    R"("priority":7,"provider":"manual","raw":"","templateName":"test-toast-banner",)"
                    R"("type":"ToastBanner"}})");
    MarketingMessage back;
    Quor::fromJsonText(text, back);
    // Compares header and content together, so the type written as a name has to be read back to
    // the same enumerator.
    EXPECT_EQ(back, message);
}

TEST(MarketingRecords, EqualityCountsEveryHeaderFieldAndTheContent)
{
    const MarketingMessage base{toastMeta(), R"({"message":"hi"})"};
    // Two rows are subtle: an expiry that is present but empty differs from an absent one, and a
    // blank added to the content counts although the JSON would mean the same.
    struct Case
    {
        const char* name;
        void (*change)(MarketingMessage&);
        bool equal;
        bool headersEqual;
    } cases[] = {
        {"unchanged", [](MarketingMessage&) {}, true, true},
        {"raw differs", [](MarketingMessage& m) { m.meta.raw = "x"; }, false, false},
        {"expiry present", [](MarketingMessage& m) { m.meta.expiry = ""; }, false, false},
        {"priority differs", [](MarketingMessage& m) { m.meta.priority = 8; }, false, false},
        {"content differs", [](MarketingMessage& m) { m.content += " "; }, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MarketingMessage other = base;
        c.change(other);
        EXPECT_EQ(other == base, c.equal);
        EXPECT_EQ(other.meta == base.meta, c.headersEqual);
    }
}

TEST(MarketingRecords, OpenedEventIsDismissibleUnlessPermanent)
{
    struct Case
    {
        MessageType type;
        bool dismissible;
    } cases[] = {
        {MessageType::Overlay, true},
        {MessageType::PermaBanner, false},
        {MessageType::ToastBanner, true},
    };
    for (const Case& c : cases)
    {
        // Cast because a scoped enumeration has no stream output of its own.
        SCOPED_TRACE(static_cast<int>(c.type));
        MessageMeta meta = toastMeta();
        meta.type = c.type;
        EXPECT_EQ(openedEventFor(meta, "local.ostrel.velnik").dismissible, c.dismissible);
    }
}

TEST(MarketingRecords, EventPropertiesUseTheirSnakeCaseKeysAndNames)
{
    EXPECT_EQ(Quor::toJsonText(openedEventFor(toastMeta(), "local.ostrel.velnik")),
              R"({"context":"hub","dismissible":true,"message_id":"spring-sale","message_type":"ToastBanner",)"
              R"("priority":7,"provider":"manual","shown_in":"local.ostrel.velnik","template_name":"test-toast-banner"})");
    EXPECT_EQ(Quor::toJsonText(deletedEventFor(toastMeta(), MessageRemovalReason::providerReplaced)),
              R"({"context":"hub","message_id":"spring-sale","message_type":"ToastBanner","priority":7,)"
              R"("provider":"manual","reason":"providerReplaced","template_name":"test-toast-banner"})");
}

} // namespace
} // namespace ostrel::marketing
