// The demo catalogue as the product reads it: the packager parses the manifests, the archives unpack with
// the packager's own unzip, their payloads carry signatures the install service accepts, and the hub's own
// catalogue follows the rules of an embedded manifest.
#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/signature.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/embedded_manifest.h"
#include "ostrel/packager/sha256/sha256.h"
#include "ostrel/packager/unzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Ostrel::Packager::ComponentInfo;
using Ostrel::Packager::Manifest;

const fs::path content = DEMO_CONTENT_DIR;

std::string read(const fs::path& file)
{
    return kesp::Files::readFile(file);
}

Manifest channel(const std::string& name)
{
    return Ostrel::Packager::parseManifest(read(content / "manifests/hub" / (name + ".json")));
}

// Throws when the key file does not parse. A helper that returns a value cannot use ASSERT, and
// the exception fails the calling test.
ostrel::install::PublicKey contentKey()
{
    const auto key = ostrel::install::parsePublicKey(read(DEMO_PUBLIC_KEY_FILE));
    if (!key)
        throw std::runtime_error("no public key in " + std::string(DEMO_PUBLIC_KEY_FILE));
    return *key;
}

// The archive a variant names, inside the content folder.
fs::path archiveOf(const std::string& url)
{
    // Strips the base and the slash after it: with base B, "B/x/y.zip" becomes artifacts/x/y.zip
    // in the content folder. EXPECT does not stop at a foreign URL, so the failure is recorded
    // before a path is built from it.
    const std::string base = Ostrel::Packager::artifactsBaseUrl();
    EXPECT_EQ(url.rfind(base + "/", 0), 0u) << url << " lies outside the build's artifacts base";
    return content / "artifacts" / url.substr(base.size() + 1);
}

// What the install service checks before it moves a payload: a bundle's listing or a file's signature.
fs::path signedPayloadIn(const fs::path& folder, const ComponentInfo& component)
{
    // An entry without an executableName goes by its own name: the hub component "Ostrel" lies in
    // Ostrel.app, while velnik with "Velnik" lies in Velnik.app. Plug-ins get no suffix added,
    // since their executableName already has it, as in "Velnik Echo.vst3".
    if (component.kind == "app" || component.kind == "hub")
        return folder / ((component.executableName.empty() ? component.name : component.executableName) + ".app");
    if (component.kind == "plugin")
        return folder / component.executableName;
    // Companions and support components: every file beside its own signature.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".minisig")
            return entry.path();
    return {};
}

TEST(DemoContent, EveryBuildVerifiesAsTheHubWouldCheckIt)
{
    const auto key = contentKey();
    // teamIdentifierOf is expected to give this text when a signature verifies with the key, and
    // an empty string when it does not.
    const std::string team = ostrel::install::keyIdText(key.keyId);
    // Guards against passing on nothing: with empty channels the loops would run no check at all.
    size_t checked = 0;
    for (const char* name : {"stable", "beta"})
    {
        for (const auto& component : channel(name).components)
        {
            ASSERT_FALSE(component.variants.empty()) << component.name;
            for (const auto& variant : component.variants)
            {
                SCOPED_TRACE(std::string(name) + " " + component.name + " " + variant.platform + "-" + variant.arch);
                const auto archive = archiveOf(variant.archiveUrl);
                EXPECT_EQ(Ostrel::Packager::sha256File(archive), variant.sha256);
                EXPECT_EQ(variant.sizeBytes, std::int64_t(fs::file_size(archive)));
                EXPECT_EQ(ostrel::install::teamIdentifierOf(archive, {key}), team);

                kesp::Testing::TemporaryFolder unpacked;
                Ostrel::Packager::unzip(archive, unpacked.path());
                const auto payload = signedPayloadIn(unpacked.path(), component);
                ASSERT_FALSE(payload.empty());
                EXPECT_EQ(ostrel::install::teamIdentifierOf(payload, {key}), team) << payload;
                // A payload changed after signing no longer carries the team.
                if (component.kind == "app")
                {
                    const auto program = payload / "Contents/Linux" / component.executableName;
                    // Done last, as it spoils the unpacked copy. Changing one file inside must
                    // void the signature of the bundle as a whole; the archive is not touched.
                    kesp::Files::writeFile(program, read(program) + "tampered");
                    EXPECT_EQ(ostrel::install::teamIdentifierOf(payload, {key}), "");
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

TEST(DemoContent, TheHubsOwnCatalogueFollowsTheEmbeddedRules)
{
    const std::string text = read(content / "manifest.json");
    std::string report;
    for (const auto& problem :
         Ostrel::Packager::embeddedManifestProblems(text, Ostrel::Packager::artifactsBaseUrl()))
        report += problem + "\n";
    EXPECT_EQ(report, "");

    const auto manifest = Ostrel::Packager::parseManifest(text);
    // ASSERT rather than EXPECT, since the two lines below index the vector. Position counts
    // there: "Ostrel" has to be first and "OstrelHub" second.
    ASSERT_GE(manifest.components.size(), 2u);
    EXPECT_EQ(manifest.components[0].name, "Ostrel");
    EXPECT_EQ(manifest.components[1].name, "OstrelHub");

    // The one support component of this platform is what a first start installs behind the loader, so it
    // must select for this build and be large enough for the progress to show.
    size_t ours = 0;
    // Counts components with neither kind nor companion and with a variant for this platform. An
    // entry like harnet-sounds has no kind either but is left out through its installsWith, and
    // one that offers nothing for this target through the null pointer.
    for (const auto& component : manifest.components)
    {
        const auto* variant = Ostrel::Packager::selectVariant(component, Ostrel::Packager::currentTarget());
        if (component.kind.empty() && component.installsWith.empty() && variant)
        {
            ++ours;
            // 16 << 20 is 16777216 bytes, or 16 MiB.
            EXPECT_GE(fs::file_size(archiveOf(variant->archiveUrl)), std::uintmax_t(16) << 20);
        }
    }
    EXPECT_EQ(ours, 1u);
}

// The hub embeds a catalogue made without its programs; it must name the very archives the server serves.
TEST(DemoContent, TheEmbeddedCatalogueIsTheWholeCataloguesOwn)
{
    // Compares bytes, so a difference in spacing or key order fails as well as one in content.
    EXPECT_EQ(read(DEMO_EMBEDDED_MANIFEST), read(content / "manifest.json"));
}

TEST(DemoContent, TheFamilyIsComplete)
{
    std::map<std::string, ComponentInfo> byName;
    for (const auto& component : channel("stable").components)
        byName[component.name] = component;

    struct Case
    {
        const char* name;
        const char* kind;
        const char* executableName;
        const char* installsWith;
    };
    // An empty string is an expectation too: the field has to be empty. harnet-sounds, for
    // instance, must have no kind and no executableName.
    const Case cases[] = {
        {"Ostrel", "hub", "", ""},
        {"OstrelHub", "hub", "", ""},
        {"velnik", "app", "Velnik", ""},
        {"harnet", "app", "Harnet", ""},
        {"fendra", "app", "Fendra", ""},
        {"jorvi", "app", "Jorvi", ""},
        {"zeltra", "app", "Zeltra", ""},
        {"velnik-echo", "plugin", "Velnik Echo.vst3", "velnik"},
        {"fendra-grain", "plugin", "Fendra Grain.clap", "fendra"},
        {"harnet-sounds", "", "", "harnet"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Has to stop here if the name is missing: operator[] would insert an empty component and
        // the checks below would report misleading differences.
        ASSERT_TRUE(byName.count(c.name));
        const auto& component = byName[c.name];
        EXPECT_EQ(component.kind, c.kind);
        EXPECT_EQ(component.executableName, c.executableName);
        EXPECT_EQ(component.installsWith, c.installsWith);
        EXPECT_NE(Ostrel::Packager::selectVariant(component, Ostrel::Packager::currentTarget()), nullptr);
    }
    for (const char* tool : {"CrashReporter", "DirectXShaderCompiler"})
    {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(byName.count(tool));
        // Listed in the catalogue, but with nothing for this platform. The Windows lookup after it
        // shows that the null comes from the target and not from an entry without variants.
        EXPECT_EQ(Ostrel::Packager::selectVariant(byName[tool], Ostrel::Packager::currentTarget()), nullptr);
        EXPECT_NE(Ostrel::Packager::selectVariant(byName[tool], {"win", "arm64"}), nullptr);
    }
    for (const char* video : {"velnik", "harnet", "fendra", "jorvi", "zeltra"})
    {
        SCOPED_TRACE(video);
        // file_size throws when the file is missing, so absent and empty videos both fail.
        EXPECT_GT(fs::file_size(content / "videos" / (std::string(video) + ".mp4")), 0u);
    }
}

TEST(DemoContent, BetaDiffersFromStableInTheHubAndOneApplication)
{
    std::map<std::string, std::string> stable;
    for (const auto& component : channel("stable").components)
        stable[component.name] = component.variants.at(0).version;
    std::map<std::string, std::pair<std::string, std::string>> differences;
    const auto beta = channel("beta");
    // Compared before the loop, whose stable[...] adds names it does not know. Such a name gets an
    // empty stable version, so a component swapped for another keeps the count equal but still
    // shows up as a difference.
    EXPECT_EQ(beta.components.size(), stable.size());
    for (const auto& component : beta.components)
        if (component.variants.at(0).version != stable[component.name])
            differences[component.name] = {stable[component.name], component.variants.at(0).version};
    const std::map<std::string, std::pair<std::string, std::string>> planned = {
        {"Ostrel", {"2.2.0", "2.3.0-beta.1"}},
        {"velnik", {"1.4.0", "1.5.0-beta.1"}},
    };
    // Whole maps are compared, so an unplanned change of version fails as much as a planned one
    // that is absent.
    EXPECT_EQ(differences, planned);
}

} // namespace
