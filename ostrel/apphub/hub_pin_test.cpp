/*
 * Gives small manifests to hub::bakedHubPin() through the embedded resource registry and checks
 * both the pin it picks and whether it logs the fall back to defaults. Each row registers its
 * text, reads the pin, then registers the same entry again with length zero.
 */
#include "ostrel/apphub/hub_pin.h"

#include "kesp/resources/resources.h"
#include "ostrel/analytics/log_testing.h"
#include "quor/json_reflector.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::Testing
{
namespace
{

TEST(BakedHubPin, TakesTheOstrelHubEntryElseTheFirstHubElseDefaults)
{
    struct Case
    {
        const char* name;
        std::string embedded;
        std::string expected; // name/kind/channel
        bool logged;
    };
    // In the first row "Helper" is the first hub entry, yet the later one named "Ostrel" wins. In
    // the second, "Ostrel" is only an app, so the first hub entry is taken.
    const Case cases[] = {
        {"Ostrel's hub entry", R"({"components": [{"name": "Helper", "kind": "hub", "channel": "x"},
             {"name": "Ostrel", "kind": "app"}, {"name": "Ostrel", "kind": "hub", "channel": "stable"}]})",
         "Ostrel/hub/stable", false},
        {"the first hub entry", R"({"components": [{"name": "Ostrel", "kind": "app"},
             {"name": "OstrelHub", "kind": "hub", "channel": "beta"}, {"name": "Other", "kind": "hub"}]})",
         "OstrelHub/hub/beta", false},
        {"no hub entry", R"({"components": [{"name": "Ostrel", "kind": "app", "channel": "beta"}]})",
         "Ostrel/hub/", true},
        {"nothing embedded", "", "Ostrel/hub/", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const analytics::Testing::LogFile log;
        // The entry is a pointer and a length into c.embedded, which lives as long as cases does.
        res_embed::registerEntries(
            {{c.embedded.data(), c.embedded.size(), "manifest.json", "OstrelManifest"}});
        const auto pin = hub::bakedHubPin();
        EXPECT_EQ(pin.name + "/" + pin.kind + "/" + pin.channel, c.expected);
        EXPECT_EQ(log.contains("[hub] no hub pin in the baked manifest \u2014 using defaults"), c.logged);
        res_embed::registerEntries({{c.embedded.data(), 0, "manifest.json", "OstrelManifest"}});
    }
}

} // namespace
} // namespace ostrel::Testing
