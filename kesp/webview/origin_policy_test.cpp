#include "kesp/webview/origin_policy.h"

#include <gtest/gtest.h>

namespace kesp::Graphics
{
namespace
{

TEST(OriginPolicy, TrustedEntriesReduceToTheirOrigin)
{
    struct Case
    {
        const char* entry;
        const char* origin; // null: not an origin
    };
    const Case cases[] = {
        {"HTTPS://Example.COM:443/path?q#f", "https://example.com"},
        {"http://example.com:80", "http://example.com"},
        {"ws://example.com:80", "ws://example.com"},
        {"wss://example.com:443", "wss://example.com"},
        {"http://example.com:443", "http://example.com:443"},
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
        {"https://user:secret@example.com:8443/", "https://example.com:8443"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"http://example.com:/", "http://example.com"},
        {"http://example.com:0", "http://example.com"},
        {"app://local", "app://local"},
        {"http://example.com:80a", nullptr},
        {"example.com", nullptr},
        {"://example.com", nullptr},
        {"http://", nullptr},
        {"http:///path", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry);
        const auto origin = normaliseOrigin(c.entry);
        if (c.origin)
        {
            ASSERT_TRUE(origin);
            EXPECT_EQ(*origin, c.origin);
        }
        else
            EXPECT_FALSE(origin);
    }
}

TEST(OriginPolicy, AcceptsOwnSchemesAndListedOriginsOnly)
{
    OriginPolicy policy = OriginPolicy::make({"App", "media"}, {"http://127.0.0.1:5173", "not an origin"});
    EXPECT_EQ(policy.origins, Zu::Vector<std::string>{"http://127.0.0.1:5173"});
    struct Case
    {
        const char* origin;
        bool opaque;
        bool accepted;
    };
    const Case cases[] = {
        {"app://local", false, true},
        {"app://anything", false, true},
        {"media://local", false, true},
        {"http://127.0.0.1:5173", false, true},
        {"http://127.0.0.1:5174", false, false},
        {"https://example.com", false, false},
        {"", false, false},
        {"app://local", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(policy.accepts(c.origin, c.opaque), c.accepted);
    }
}

TEST(OriginPolicy, AStarAcceptsEveryoneEvenAnOpaqueMainFrame)
{
    OriginPolicy policy = OriginPolicy::make({}, {"*"});
    EXPECT_TRUE(policy.accepts("", true));
    EXPECT_TRUE(policy.accepts("https://example.com", false));
}

TEST(OriginPolicy, EachDroppedOriginIsRememberedOnce)
{
    OriginPolicy policy = OriginPolicy::make({"app"}, {});
    EXPECT_FALSE(policy.accepts("https://example.com", false));
    EXPECT_FALSE(policy.accepts("https://example.com", false));
    EXPECT_FALSE(policy.accepts("", true));
    EXPECT_EQ(policy.reportedOrigins, (std::set<std::string>{"", "https://example.com"}));
}

TEST(OriginPolicy, SenderPartsMakeTheSameOriginText)
{
    EXPECT_EQ(originFromParts("app", "local", ""), "app://local");
    EXPECT_EQ(originFromParts("http", "127.0.0.1", "5173"), "http://127.0.0.1:5173");
    EXPECT_EQ(originFromParts("https", "Example.com", "443"), "https://example.com");
    EXPECT_EQ(originFromParts("", "", ""), "");
}

} // namespace
} // namespace kesp::Graphics
