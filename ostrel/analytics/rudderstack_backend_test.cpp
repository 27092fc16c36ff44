/*
 * Sends messages through the backend to a local collector and checks both what arrived and what
 * was logged. The text given to the collector chooses its behaviour: a status, a redirect or no
 * answer at all. The sends block, so the requests can be read right after them; only the
 * cancellation test needs a second thread. A log file opened in a test or case captures the lines
 * that it compares.
 */
#include "ostrel/analytics/rudderstack_backend.h"

#include "ostrel/analytics/collector_testing.h"
#include "ostrel/analytics/log_testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::analytics
{
namespace
{

using Quor::Json::Object;
using Testing::Collector;
using Testing::LogFile;

constexpr const char* writeKey = "2fK9dLwqXb7Rm3ZpQe8TnYc1Hs4";

// A track message with fixed context, id and time, so that the assertions can compare exact
// values; only the event name varies.
TrackMessage track(std::string event)
{
    return {std::move(event), Object{{"n", 1}}, Object{{"auth", "signedOut"}}, "", "ANON", "2025-03-01T08:05:09.042Z"};
}

// Decodes with the system's base64 tool, so the header is checked against something other than the
// encoder that made it. The single quotes are enough because base64 text contains none.
std::string decodeBase64(const std::string& text)
{
    const auto result = kesp::HTTP::Testing::runCommand("printf %s '" + text + "' | base64 -d");
    return result.output;
}

TEST(RudderStackBackend, PostsEachMessageAsJsonWithBasicAuthentication)
{
    Collector server;
    // Two extra slashes are added on purpose; the exact path "/v1/track" below shows that they
    // were dropped.
    RudderStackBackend backend(writeKey, server.url() + "//");
    backend.send(track("app_opened"));
    backend.send(IdentifyMessage{Object{{"tier", "member"}}, Object{}, "u-1", "ANON", "T"});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/track");
    EXPECT_EQ(requests[0].contentType, "application/json");
    ASSERT_TRUE(requests[0].authorization.starts_with("Basic "));
    // "Basic " is 6 characters long, so the encoded credentials start at index 6.
    EXPECT_EQ(decodeBase64(requests[0].authorization.substr(6)), std::string(writeKey) + ":");
    const auto& body = requests[0].body.asObject();
    EXPECT_EQ(body.at("type"), Quor::Json::Value("track"));
    EXPECT_EQ(body.at("event"), Quor::Json::Value("app_opened"));
    EXPECT_EQ(body.at("properties"), Quor::Json::Value(Object{{"n", 1}}));
    EXPECT_EQ(body.at("context"), Quor::Json::Value(Object{{"auth", "signedOut"}}));
    EXPECT_EQ(body.at("anonymousId"), Quor::Json::Value("ANON"));
    EXPECT_EQ(body.at("originalTimestamp"), Quor::Json::Value("2025-03-01T08:05:09.042Z"));
    EXPECT_FALSE(body.contains("userId"));
    // Compact text, as the service's own examples are.
    EXPECT_EQ(requests[0].raw.find('\n'), std::string::npos);
    // The timestamp holds colons too, but none followed by a space, so this finds only spacing
    // between a name and its value.
    EXPECT_EQ(requests[0].raw.find(": "), std::string::npos);

    EXPECT_EQ(requests[1].path, "/v1/identify");
    const auto& identify = requests[1].body.asObject();
    EXPECT_EQ(identify.at("type"), Quor::Json::Value("identify"));
    EXPECT_EQ(identify.at("traits"), Quor::Json::Value(Object{{"tier", "member"}}));
    // An identify envelope carries traits in place of an event and its properties.
    EXPECT_FALSE(identify.contains("event"));
    EXPECT_FALSE(identify.contains("properties"));
}

TEST(RudderStackBackend, AnEmptyKeyStillEncodesTheColon)
{
    Collector server;
    RudderStackBackend backend("", server.url());
    backend.send(track("e"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The colon alone is one byte, which base64 writes as two characters and two padding signs.
    EXPECT_EQ(requests[0].authorization, "Basic Og==");
    EXPECT_EQ(decodeBase64("Og=="), ":");
}

TEST(RudderStackBackend, LogsRefusalsAndTransportFailuresOnly)
{
    struct Case
    {
        const char* answer;
        const char* line; // "" when nothing may be logged
    };
    // 299 is still a success and logs nothing, while 399 and above log one line. The blank before
    // the line break separates the status from an error text that has nothing in it when the
    // server did answer.
    const Case cases[] = {
        {"200", ""},
        {"299", ""},
        {"399", "[analytics] rudderstack /v1/track failed: 399 \n"},
        {"400", "[analytics] rudderstack /v1/track failed: 400 \n"},
        {"401", "[analytics] rudderstack /v1/track failed: 401 \n"},
        {"500", "[analytics] rudderstack /v1/track failed: 500 \n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answer);
        // Each case has its own collector and log, so the counts of 1 are not blurred by earlier
        // cases.
        Collector server(c.answer);
        LogFile log;
        RudderStackBackend(writeKey, server.url()).send(track("e"));
        EXPECT_EQ(server.requests().size(), 1u);
        if (*c.line == '\0')
            EXPECT_FALSE(log.contains("[analytics]")) << log.text();
        else
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        EXPECT_FALSE(log.contains(writeKey));
    }

    LogFile log;
    // Nothing listens on a port that was just found free, so the connection is refused: the status
    // stays 0 and the line carries the transport's error text.
    const int closedPort = kesp::HTTP::Testing::findFreePort();
    RudderStackBackend(writeKey, "http://127.0.0.1:" + std::to_string(closedPort)).send(track("e"));
    EXPECT_EQ(log.count("[analytics] rudderstack /v1/track failed: 0 Could not connect to the server.\n"), 1)
        << log.text();
    EXPECT_FALSE(log.contains(writeKey));
    EXPECT_FALSE(log.contains("MmZLOWRMd3FYYjdSbTNacFFlOFRuWWMxSHM0Og=="));
}

// The write key goes to the data plane only: a redirect elsewhere is a failed send, not followed.
TEST(RudderStackBackend, ARedirectIsAFailedSendAndIsNotFollowed)
{
    // This collector comes first because its address is part of the other one's answer. A 307 asks
    // the client to repeat the same POST, so a followed redirect would show up here as a request.
    Collector elsewhere;
    Collector server("redirect=" + elsewhere.url());
    LogFile log;
    RudderStackBackend(writeKey, server.url()).send(track("e"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(log.count("[analytics] rudderstack /v1/track failed: 307 \n"), 1) << log.text();
}

TEST(RudderStackBackend, WithoutADataPlaneNothingIsSent)
{
    LogFile log;
    // The constructor that takes a URL does not report a missing destination, and neither send
    // does, so the log stays without a line.
    RudderStackBackend backend(writeKey, "");
    backend.send(track("e"));
    backend.send(IdentifyMessage{});
    EXPECT_EQ(log.text(), "");
}

TEST(RudderStackBackend, TheDefaultBuildNamesItsMissingDestinationOnce)
{
    LogFile log;
    RudderStackBackend backend;
    // The outcome depends on the build's settings: with a data plane built in there is no such
    // line to look for, and the send below would go out for real.
    if (!backend.dataPlaneUrl().empty())
        GTEST_SKIP() << "this build has a data plane";
    backend.send(track("e"));
    EXPECT_EQ(log.count("[analytics] no RudderStack destination baked into this build"), 1);
    // Counting the bare tag as well shows that the send added no line of its own.
    EXPECT_EQ(log.count("[analytics]"), 1);
}

TEST(RudderStackBackend, CancellingReleasesAHungRequest)
{
    Collector server("stall");
    LogFile log;
    std::thread sender([&] { RudderStackBackend(writeKey, server.url()).send(track("e")); });
    // The request is listed before it is sent, so once the collector has seen it the cancellation
    // is certain to find it.
    while (server.requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(cancelRequestsInFlight(std::chrono::milliseconds(1000)));
    // The grace is 1000 ms. Returning within 900 ms shows that the request was released by the
    // cancellation and that the wait did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // The sender logs after it has left the list, so the log is complete only once the thread has
    // ended.
    sender.join();
    EXPECT_TRUE(log.contains("[analytics] rudderstack /v1/track failed: 0 cancelled"));
}

} // namespace
} // namespace ostrel::analytics
