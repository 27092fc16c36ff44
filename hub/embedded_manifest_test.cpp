#include "kesp/resources/resources.h"
#include "ostrel/packager/embedded_manifest.h"

#include <gtest/gtest.h>

namespace
{

// The manifest the hub carries is data that comes with the build; a broken one must fail here, not in
// a user's start-up.
TEST(HubManifest, FollowsTheCatalogueRules)
{
    const auto bytes = res_embed::getResource(Ostrel::Packager::embeddedManifestName,
                                              Ostrel::Packager::embeddedManifestGroup);
    if (bytes.size() == 0)
        GTEST_SKIP() << "the hub embeds no manifest";
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string report;
    for (const auto& problem :
         Ostrel::Packager::embeddedManifestProblems(text, Ostrel::Packager::artifactsBaseUrl()))
        report += problem + "\n";
    EXPECT_EQ(report, "");
}

} // namespace
