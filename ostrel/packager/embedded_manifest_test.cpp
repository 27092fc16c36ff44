/*
 * Tests the building of archive URLs, their move to another base and the manifest rules, on small
 * JSON texts put together from shared entries. The strings below are single entries, support()
 * makes a support component with chosen values, and manifest() joins entries into a whole text.
 * One test shows that a manifest with every sort of entry passes; the table at the end breaks one
 * rule per row and expects exactly one problem. The constants build on each other, so base and sha
 * must stay defined above the entries that use them.
 */
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/embedded_manifest.h"

#include <gtest/gtest.h>

namespace Ostrel::Packager
{
namespace
{

// Has no trailing slash, as supportArchiveUrl adds its own.
const std::string base = "https://cdn.example/artifacts";
// The sixteen lower-case hex digits four times over: 64 characters, with each allowed digit
// present.
const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Almost every row of the table needs this entry and the next one, since without both the rule
// about the hub's entries would add a second problem.
const std::string hub = R"({"name": "Ostrel", "kind": "hub", "displayName": "Ostrel", "channel": "stable"})";
const std::string oldHub =
    R"({"name": "OstrelHub", "kind": "hub", "displayName": "Ostrel Hub", "channel": "stable"})";
// The application that the plug-ins and the companion below name in "installsWith"; a manifest
// with one of them needs this entry too, before or after it.
const std::string studio = R"({"name": "Studio", "kind": "app", "displayName": "Studio", "variants": []})";
// Covers the allowed use of "executableName" on an application: "Tool Pro" differs from the name
// "Tool".
const std::string tool =
    R"({"name": "Tool", "kind": "app", "displayName": "Tool", "executableName": "Tool Pro", "variants": []})";
const std::string synth = R"({"name": "Synth", "kind": "plugin", "executableName": "Synth.vst3",
                              "installsWith": "Studio", "variants": []})";
// Has no "kind", so "installsWith" alone makes it a companion instead of a support component.
const std::string kit = R"({"name": "Kit", "installsWith": "Studio", "variants": []})";
const std::string grain = R"({"name": "Grain", "kind": "plugin", "executableName": "Grain.clap",
                              "installsWith": "Studio", "variants": []})";

// Name and version are fixed to "Dxc" and "1.8", while the URL is passed whole and not derived
// from the platform and arch. A test can therefore make the URL disagree with the other fields, or
// break one field and keep the URL matching.
std::string support(const std::string& platform, const std::string& arch, const std::string& url,
                    const std::string& digest = sha)
{
    return R"({"name": "Dxc", "variants": [{"platform": ")" + platform + R"(", "arch": ")" + arch +
           R"(", "version": "1.8", "archiveUrl": ")" + url + R"(", "sha256": ")" + digest + R"("}]})";
}

const std::string dxc = support("win", "x64", base + "/Dxc/1.8/win-x64.zip");
// A support component of this platform, which the start-up shell puts in place before the hub opens.
const std::string runtime = R"({"name": "Runtime", "variants": [{"platform": "linux", "arch": "x64",
    "version": "1.0", "archiveUrl": ")" + base + R"(/Runtime/1.0/linux-x64.zip", "sha256": ")" + sha + R"("}]})";

// The separator goes before each entry but the first, so no comma trails, and an empty list gives
// an empty array.
std::string manifest(const std::vector<std::string>& entries)
{
    std::string text = R"({"components": [)";
    for (size_t i = 0; i < entries.size(); ++i)
        text += (i ? ", " : "") + entries[i];
    return text + "]}";
}

TEST(EmbeddedManifest, SupportArchivesLieUnderTheArtifactsBase)
{
    // The expected URL is written out in full, so a change in the order of the parts or in the
    // separators shows up here.
    EXPECT_EQ(supportArchiveUrl(base, "Dxc", "1.8", "win", "arm64"),
              "https://cdn.example/artifacts/Dxc/1.8/win-arm64.zip");
}

TEST(EmbeddedManifest, AManifestThatFollowsTheRules)
{
    // The hubs must stay in front; the order of the rest is free. The runtime entry is for
    // "linux", which the rules accept only when that is the current target's platform.
    const std::string text = manifest({hub, oldHub, studio, tool, synth, grain, kit, dxc, runtime});
    EXPECT_EQ(embeddedManifestProblems(text, base), std::vector<std::string>{});
    // Without a base set in the build only the archive's path below it can be checked.
    EXPECT_EQ(embeddedManifestProblems(text, ""), std::vector<std::string>{});
    // The same text must also be readable by parseManifest: nine entries go in and nine components
    // come out, the hubs still first.
    const auto parsed = parseManifest(text);
    ASSERT_EQ(parsed.components.size(), 9u);
    EXPECT_EQ(parsed.components[0].kind, "hub");
    EXPECT_EQ(parsed.components[1].kind, "hub");
}

TEST(EmbeddedManifest, ArchivesMoveToAnotherBaseOnlyWhenUnderTheBuildsOwn)
{
    const std::string moved = "http://127.0.0.1:40001/artifacts";
    // Entries 1 and 2 lie under the base and must move. Entry 3 only shares its leading
    // characters, with "-old" where a slash would have to be, and entry 4 lies elsewhere, so both
    // must stay.
    const std::string text = manifest({hub, dxc, runtime, support("linux", "x64", base + "-old/Old/1.0/linux-x64.zip"),
                                       support("linux", "x64", "https://elsewhere.example/Dxc.zip")});
    const auto parsed = parseManifest(rebasedArchiveUrls(text, base, moved));
    ASSERT_EQ(parsed.components.size(), 5u);
    // Starts at entry 1 below, because entry 0 is a hub without variants, for which at(0) would
    // throw.
    const auto urlOf = [&](size_t i) { return parsed.components[i].variants.at(0).archiveUrl; };
    EXPECT_EQ(urlOf(1), moved + "/Dxc/1.8/win-x64.zip");
    EXPECT_EQ(urlOf(2), moved + "/Runtime/1.0/linux-x64.zip");
    EXPECT_EQ(urlOf(3), base + "-old/Old/1.0/linux-x64.zip");
    EXPECT_EQ(urlOf(4), "https://elsewhere.example/Dxc.zip");
    // After the move the manifest must pass the rules against the new base, which shows that the
    // rest of each URL was kept. The entries that stay behind are left out, as their URLs would be
    // reported.
    EXPECT_EQ(embeddedManifestProblems(rebasedArchiveUrls(manifest({hub, oldHub, runtime}), base, moved), moved),
              std::vector<std::string>{});
    // Nothing to move, or not a manifest: the text as it was.
    EXPECT_EQ(rebasedArchiveUrls(text, "https://other.example", moved), text);
    EXPECT_EQ(rebasedArchiveUrls("not json", base, moved), "not json");
}

TEST(EmbeddedManifest, EachBrokenRuleIsNamed)
{
    struct Case
    {
        const char* label;
        std::string text;
        // Only the start is given because some messages end in text the table does not fix, such
        // as the parser's own words after "not JSON: ".
        std::string problem; // the start of the one problem reported
    };
    // Each text is correct but for one rule, so a row shows both that the rule is reported and
    // that it sets off no other. The first two rows need no hubs, because a wrong shape returns
    // before the entries are read. In the last row "Studio" follows the companion that names it,
    // which also covers applications listed later.
    const std::vector<Case> cases = {
        {"not JSON", "{\"components\": [", "not JSON: "},
        {"another key", R"({"components": [], "version": 2})",
         "the text must be an object whose only key, \"components\", holds an array"},
        {"one hub", manifest({hub, studio}),
         "the hub's entries must be exactly \"Ostrel\" and \"OstrelHub\""},
        {"hub after an app", manifest({hub, studio, oldHub}),
         "components[2] \"OstrelHub\": the hub's entries must come first"},
        {"hub with builds",
         manifest(
             {R"({"name": "Ostrel", "kind": "hub", "displayName": "O", "channel": "stable", "variants": []})",
              oldHub}),
         "components[0] \"Ostrel\": the hub's entries carry no \"variants\""},
        {"hub on another channel",
         manifest({R"({"name": "Ostrel", "kind": "hub", "displayName": "O", "channel": "beta"})", oldHub}),
         "components[0] \"Ostrel\": the hub's entries take their builds from the \"stable\" channel"},
        {"app with a build",
         manifest(
             {hub, oldHub, R"({"name": "Studio", "kind": "app", "displayName": "S", "variants": [{}]})"}),
         "components[2] \"Studio\": needs an empty \"variants\" array"},
        {"app without a display name",
         manifest({hub, oldHub, R"({"name": "Studio", "kind": "app", "variants": []})"}),
         "components[2] \"Studio\": needs a \"displayName\""},
        {"app naming its own name",
         manifest(
             {hub, oldHub,
              R"({"name": "S", "kind": "app", "displayName": "S", "executableName": "S", "variants": []})"}),
         "components[2] \"S\": \"executableName\" is given only where the bundle's name differs from the "
         "name"},
        {"app on a channel",
         manifest({hub, oldHub,
                   R"({"name": "S", "kind": "app", "displayName": "S", "channel": "beta", "variants": []})"}),
         "components[2] \"S\": is pinned to a channel"},
        {"plug-in of another format",
         manifest({hub, oldHub, studio,
                   R"({"name": "P", "kind": "plugin", "executableName": "P.dll", "installsWith": "Studio",
                       "variants": []})"}),
         "components[3] \"P\": a plug-in's \"executableName\" ends with \".vst3\", \".clap\" or \".component\""},
        {"plug-in of no application", manifest({hub, oldHub, synth}),
         "components[2] \"Synth\": \"installsWith\" names no application of the manifest"},
        {"companion with a build",
         manifest({hub, oldHub, studio, R"({"name": "Kit", "installsWith": "Studio", "variants": [{}]})"}),
         "components[3] \"Kit\": needs an empty \"variants\" array"},
        {"support component for another platform",
         manifest({hub, oldHub, support("mac", "x64", base + "/Dxc/1.8/mac-x64.zip")}),
         "components[2] \"Dxc\": a support component's variant needs \"platform\" \"win\" or \"linux\""},
        {"support component with an upper-case digest",
         manifest(
             {hub, oldHub, support("win", "arm64", base + "/Dxc/1.8/win-arm64.zip", std::string(64, 'A'))}),
         "components[2] \"Dxc\": a support component's variant needs a \"sha256\" of 64 lower-case hex "
         "digits"},
        {"support archive elsewhere",
         manifest({hub, oldHub, support("win", "x64", "https://other.example/Dxc/1.8/win-x64.zip")}),
         "components[2] \"Dxc\": archive URL \"https://other.example/Dxc/1.8/win-x64.zip\" is not " + base +
             "/Dxc/1.8/win-x64.zip"},
        {"support component without builds", manifest({hub, oldHub, R"({"name": "Crash"})"}),
         "components[2] \"Crash\": a support component needs its builds in \"variants\""},
        {"a name twice", manifest({hub, oldHub, studio, studio}),
         "components[3] \"Studio\": names a component that an earlier entry names"},
        {"an unknown kind", manifest({hub, oldHub, R"({"name": "X", "kind": "tool", "variants": []})"}),
         "components[2] \"X\": has the unknown kind \"tool\""},
        {"a name too long for file names",
         manifest({hub, oldHub, R"({"name": ")" + std::string(101, 'n') + R"(", "installsWith": "Studio",
                                    "variants": []})",
                   studio}),
         "components[2] \"" + std::string(101, 'n') + "\": needs a name usable in file names"},
    };
    for (const auto& c : cases)
    {
        // Adds the row's label to a failure, which would otherwise show only the same source line
        // for all rows.
        SCOPED_TRACE(c.label);
        const auto problems = embeddedManifestProblems(c.text, base);
        // Must come before problems[0] is read, as the list could be empty. A wrong count leaves
        // the test at once, so the rows after it do not run; a wrong text below lets them go on.
        ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems[0]);
        EXPECT_EQ(problems[0].substr(0, c.problem.size()), c.problem);
    }
}

} // namespace
} // namespace Ostrel::Packager
