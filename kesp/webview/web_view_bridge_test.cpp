#include "kesp/webview/web_view_bridge.h"

#include <gtest/gtest.h>

#include <limits>

namespace kesp::Graphics
{
namespace
{

TEST(WebViewBridgeText, QuotingEscapesOnlyWhatJsonNeeds)
{
    struct Case
    {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext", "\"line\\nnext\""},
        {std::string("\b\t\f\r", 4), "\"\\b\\t\\f\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"\x7f/slash", "\"\x7f/slash\""},
        {"caf\xc3\xa9 na\xc3\xafve", "\"caf\xc3\xa9 na\xc3\xafve\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::quoteJsonString(c.text), c.quoted);
    }
}

TEST(WebViewBridgeText, ReplyScriptsCarryTheTruncatedIdAndOneOutcome)
{
    Quor::Json::Object object;
    object["b"] = 2;
    object["a"] = "x";
    const std::string failure = "unknown command: nope";
    const std::string empty;
    struct Case
    {
        const char* name;
        double id;
        Quor::Json::Value result;
        const std::string* error;
        std::string script;
    };
    const Case cases[] = {
        {"object result", 1, Quor::Json::Value(object), nullptr, "window.__kesp&&window.__kesp.deliver(1,{\"a\":\"x\",\"b\":2},null);"},
        {"null result", 3.7, Quor::Json::Value(), nullptr, "window.__kesp&&window.__kesp.deliver(3,null,null);"},
        {"negative id", -2.9, Quor::Json::Value(true), nullptr, "window.__kesp&&window.__kesp.deliver(-2,true,null);"},
        {"error", 5, Quor::Json::Value(), &failure, "window.__kesp&&window.__kesp.deliver(5,null,\"unknown command: nope\");"},
        {"empty error", 6, Quor::Json::Value(), &empty, "window.__kesp&&window.__kesp.deliver(6,null,\"Unknown error\");"},
        {"huge id", 1e30, Quor::Json::Value(), nullptr, "window.__kesp&&window.__kesp.deliver(9223372036854775807,null,null);"},
        {"tiny id", -1e30, Quor::Json::Value(), nullptr, "window.__kesp&&window.__kesp.deliver(-9223372036854775808,null,null);"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), Quor::Json::Value(), nullptr,
         "window.__kesp&&window.__kesp.deliver(0,null,null);"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::replyScript(c.id, c.result, c.error), c.script);
    }
}

TEST(WebViewBridgeText, MalformedUtf8BecomesReplacementCharacters)
{
    EXPECT_EQ(detail::validUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(detail::validUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(detail::validUtf8("\xc3"), "\xef\xbf\xbd");
}

} // namespace
} // namespace kesp::Graphics
