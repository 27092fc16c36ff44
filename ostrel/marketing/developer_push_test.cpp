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
        const char* scenario;
        const char* app;
        bool known;
        const char* logged;
        SimulationStatus status;
    };
    const Case cases[] = {
        {"test-toast-banner-one-app", "hub", true, nullptr, {true, "test-toast-banner-one-app hub"}},
        {"test-modal-one-app",
         "nowhere",
         true,
         "[marketing] no modals for scenario test-modal-one-app app=nowhere",
         {true, "test-toast-banner-one-app hub"}},
        {"Test-Modal-All-Apps",
         "hub",
         false,
         "[marketing] unknown modal scenario: Test-Modal-All-Apps",
         {true, "test-toast-banner-one-app hub"}},
        {"test-modal-all-apps", "", true, nullptr, {true, "test-toast-banner-one-app hub, test-modal-all-apps"}},
        {"clear", "", true, nullptr, {false, ""}},
    };
    store.setIdentity(Testing::granted());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(pushTestMessages({c.scenario, c.app}, manualProvider, store), c.known);
        if (c.logged)
        {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        EXPECT_EQ(simulationStatusOf(manualProvider), c.status);
        // The store hands the status to every application with its next slice.
        EXPECT_EQ(store.sliceFor("local.ostrel.hub").simulation, c.status);
    }
    EXPECT_TRUE(store.sliceFor("local.ostrel.hub").messages.empty());
}

} // namespace
} // namespace ostrel::marketing
