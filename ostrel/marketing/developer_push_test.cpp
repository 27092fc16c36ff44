/*
 * Pushes developer scenarios through a provider registered with a real store, and compares the
 * refusal text, the log and the simulation status after each push. The cases of the first test
 * share both objects and run in order, so an expected status carries what earlier cases left
 * behind. The second test sends line breaks, control characters and ten-megabyte texts, and
 * measures what one refusal adds to the log.
 */
#include "ostrel/marketing/developer_push.h"

#include "ostrel/marketing/store_testing.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

class DeveloperPush : public Testing::MarketingTest
{
protected:
    DeveloperPush() { store.registerProvider(manualProvider); }

    ManualProvider manualProvider;
    MarketingStore store;
};

TEST_F(DeveloperPush, TestPushesChangeTheSimulationStatus)
{
    EXPECT_EQ(simulationStatusOf(manualProvider), (SimulationStatus{false, ""}));
    struct Case
    {
        std::string scenario;
        std::string app;
        const char* refused; // empty: taken
        SimulationStatus status;
    };
    // The order matters: both refusals must leave the first push's status as it was, the fourth
    // case appends its description after a comma, and "clear" empties the list.
    const Case cases[] = {
        {"test-toast-banner-one-app", "hub", "", {true, "test-toast-banner-one-app hub"}},
        {"test-modal-one-app",
         "nowhere",
         "no modals for scenario test-modal-one-app app=nowhere",
         {true, "test-toast-banner-one-app hub"}},
        {"Test-Modal-All-Apps", "hub", "unknown modal scenario: Test-Modal-All-Apps",
         {true, "test-toast-banner-one-app hub"}},
        {"test-modal-all-apps", "", "", {true, "test-toast-banner-one-app hub, test-modal-all-apps"}},
        {"clear", "", "", {false, ""}},
    };
    store.setIdentity(Testing::granted());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(pushTestMessages({c.scenario, c.app}, manualProvider, store), c.refused);
        if (*c.refused != 0)
        {
            EXPECT_TRUE(log.contains(std::string("[marketing] ") + c.refused)) << log.text();
        }
        EXPECT_EQ(simulationStatusOf(manualProvider), c.status);
        // The store hands the status to every application with its next slice.
        EXPECT_EQ(store.sliceFor("local.ostrel.hub").simulation, c.status);
    }
    // The status holds descriptions alone, so the slice is read too, to show that "clear" also
    // took the messages out of the store.
    EXPECT_TRUE(store.sliceFor("local.ostrel.hub").messages.empty());
}

// Any peer that reaches the channel writes these texts: none may split the log's lines, forge one, or make
// one of megabytes.
TEST_F(DeveloperPush, RefusedTextsReachTheLogEscapedAndCut)
{
    const std::string forged = "x\n[crash-reporting] upload of report 1 finished";
    struct Case
    {
        std::string scenario;
        std::string app;
    };
    // Each kind of text is tried as the scenario and as the app of a known scenario where it
    // matters, because the two refusals are worded separately. 10 << 20 is 10,485,760 characters.
    const Case cases[] = {
        {forged, "hub"},
        {"test-modal-one-app", forged},
        {std::string(10 << 20, 'a'), "hub"},
        {"test-modal-one-app", std::string(10 << 20, 'b')},
        {"test-modal-one-app", "\r\x1b[2Jhub"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario.substr(0, 40) + " / " + c.app.substr(0, 40));
        // The log keeps growing over the cases, so the size before the push marks where this
        // case's text begins.
        const auto before = log.text().size();
        const std::string refused = pushTestMessages({c.scenario, c.app}, manualProvider, store);
        EXPECT_FALSE(refused.empty());
        EXPECT_LT(refused.size(), 2000u);
        const std::string written = log.text().substr(before);
        EXPECT_LT(written.size(), 2000u);
        // The one line break allowed is the one that ends the log line.
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_EQ(written.find('\r'), std::string::npos) << written;
        EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
        EXPECT_EQ(written.find("\n[crash-reporting]"), std::string::npos) << written;
    }
}

} // namespace
} // namespace ostrel::marketing
