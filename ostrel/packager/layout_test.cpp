/*
 * Pins down where things are installed and how that decides what gets installed. The layout tests
 * check the folders and markers that Paths derives from kind and name; the marker and migration
 * tests write real files in temporary folders and read the state back; the plan tests feed a
 * manifest and overrides to resolvePlans and its plans to computeUpdates. Environment variables
 * and captured output belong to the whole process, so a test sets them just around the call under
 * test and undoes them at once.
 */
#include "ostrel/core/user_process_testing.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/overrides.h"
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// Has no variants, so planning finds nothing to install for it until withVariant adds a build.
ComponentInfo component(const std::string& name, const std::string& kind, const std::string& executable = "")
{
    ComponentInfo c;
    c.name = name;
    c.kind = kind;
    c.executableName = executable;
    return c;
}

TEST(Layout, SharedLayoutByKind)
{
    IsolatedHome home;
    const Paths paths = Paths::forSharedComponents();
    const fs::path root = home.installRoot();
    EXPECT_EQ(paths.root, root);
    EXPECT_EQ(paths.appsDir, "/opt/Ostrel/Applications");

    struct Case
    {
        ComponentInfo info;
        fs::path folder;
        fs::path marker;
    };
    // An app's bundle is named after its executable, or after the component when that is empty,
    // but its marker after the component: X installs as Y Tool.app and is recorded in X.json. The
    // other kinds keep the marker inside their folder. Kinds are case-sensitive: "App" is laid out
    // like a component without a kind. The shared layout sets no plugin folder, so P stays below
    // components.
    const std::vector<Case> cases = {
        {component("Ostrel", "hub"), root / "components/Ostrel.noindex",
         root / "components/Ostrel.noindex/.ostrel-installed.json"},
        {component("X", "app", "Y Tool"), "/opt/Ostrel/Applications/Y Tool.app", root / "installed/X.json"},
        {component("Z", "app"), "/opt/Ostrel/Applications/Z.app", root / "installed/Z.json"},
        {component("P", "plugin", "P.vst3"), root / "components/P",
         root / "components/P/.ostrel-installed.json"},
        {component("C", ""), root / "components/C", root / "components/C/.ostrel-installed.json"},
        {component("Q", "App"), root / "components/Q", root / "components/Q/.ostrel-installed.json"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(paths.componentDirFor(c.info.name, c.info.kind, c.info.executableName), c.folder)
            << c.info.name;
        EXPECT_EQ(paths.markerPathFor(c.info.name, c.info.kind, c.info.executableName), c.marker)
            << c.info.name;
    }
    // A hub is launched from a bundle inside its folder, while for an app the folder is the bundle
    // itself.
    EXPECT_EQ(paths.appLaunchPath(component("Ostrel", "hub")), root / "components/Ostrel.noindex/Ostrel.app");
    EXPECT_EQ(paths.appLaunchPath(component("X", "app", "Y Tool")), "/opt/Ostrel/Applications/Y Tool.app");
}

TEST(Layout, SharedLayoutFollowsTheSystemPrefix)
{
    IsolatedHome home;
    // The prefix is read while the Paths object is built, so it can be unset right after; the last
    // check of this test shows that it is not remembered.
    setenv("OSTREL_SYSTEM_PREFIX", (home.dir.path() / "system").c_str(), 1);
    const Paths paths = Paths::forSharedComponents();
    unsetenv("OSTREL_SYSTEM_PREFIX");
    // Outside developer mode (a distribution build without the Desktop file) the variable is ignored.
    EXPECT_EQ(paths.appsDir, OSTREL_DISTRIBUTION_BUILD ? fs::path("/opt/Ostrel/Applications")
                                                       : home.dir.path() / "system/opt/Ostrel/Applications");
    // The prefix moves the applications folder only; the root stays in the user's home.
    EXPECT_EQ(paths.root, home.installRoot());
    EXPECT_EQ(Paths::forSharedComponents().appsDir, "/opt/Ostrel/Applications");
}

TEST(Layout, UserProcessLeavesFoldersItCannotWriteAlone)
{
    kesp::Testing::TemporaryFolder dir;
    // The ordinary user reaches everything, but may write only below "user".
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path user = dir.path() / "user";
    const fs::path system = dir.path() / "system";
    fs::create_directories(user);
    fs::create_directories(system / "clap");
    fs::create_directories(system / "clap/Old.clap.ostrel-old");
    fs::permissions(user, fs::perms(0777));
    // Set explicitly because the modes given by create_directories depend on the umask of whoever
    // runs the test.
    for (const auto& folder : {system, system / "clap", system / "clap/Old.clap.ostrel-old"})
        fs::permissions(folder, fs::perms(0755));
    // The fields are root, applications, VST3, AU and CLAP folder, in that order. Only the root
    // lies where the ordinary user may write.
    const Paths paths{user / "root", system / "opt/Ostrel/Applications", "", "", system / "clap"};

    // An exception is turned into the result 1, so the check below also proves that neither call
    // throws over a folder it may not write.
    const int result = Ostrel::Testing::runAsOrdinaryUser(
        [&]
        {
            try
            {
                paths.ensureExists();
                paths.cleanScratch();
                return 0;
            }
            catch (...)
            {
                return 1;
            }
        });
    EXPECT_EQ(result, 0);
    for (const auto& made : {paths.root, paths.componentsDir(), paths.cacheDir(), paths.stagingDir(),
                             paths.installedDir()})
        EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_FALSE(fs::exists(system / "opt"));
    // The set-aside plugin must stay under its .ostrel-old name: a user process cannot rename it
    // and has to leave it for one that can.
    EXPECT_TRUE(fs::is_directory(system / "clap/Old.clap.ostrel-old"));
    EXPECT_FALSE(fs::exists(system / "clap/Old.clap"));

    // The same call from a process that may write there puts the interrupted swap back.
    if (geteuid() == 0)
    {
        // ensureExists is not called again, yet the applications folder is expected afterwards:
        // cleanScratch has to create missing folders as well as restore the plugin.
        paths.cleanScratch();
        EXPECT_TRUE(fs::is_directory(system / "opt/Ostrel/Applications"));
        EXPECT_TRUE(fs::is_directory(system / "clap/Old.clap"));
    }
}

TEST(Layout, PluginFoldersAndScratchPlaces)
{
    // With plugin folders set, the file extension picks among them, and the marker moves to the
    // installed folder instead of into the plugin. The empty applications folder makes apps fall
    // back to components.
    Paths paths{"/r", "", "/vst3", "/au", "/clap"};
    EXPECT_EQ(paths.componentDirFor("P", "plugin", "P.vst3"), "/vst3/P.vst3");
    EXPECT_EQ(paths.componentDirFor("P", "plugin", "P.clap"), "/clap/P.clap");
    EXPECT_EQ(paths.componentDirFor("P", "plugin", "P.component"), "/au/P.component");
    EXPECT_EQ(paths.markerPathFor("P", "plugin", "P.clap"), "/r/installed/P.json");
    EXPECT_EQ(paths.componentDirFor("A", "app", ""), "/r/components/A.app");
    // Without plugin folders a plugin is laid out like a plain component: a folder named after it,
    // extension dropped, with the marker inside.
    const Paths plain{"/r", "", "", "", ""};
    EXPECT_EQ(plain.componentDirFor("P", "plugin", "P.component"), "/r/components/P");
    EXPECT_EQ(plain.markerPathFor("P", "plugin", "P.component"), "/r/components/P/.ostrel-installed.json");

    const ResolvedComponent build{"A", "1.2", "", ""};
    // Name and version together form the key of the cache file and the staging folder, so two
    // versions of A do not collide there.
    EXPECT_EQ(paths.downloadCachePath(build), "/r/cache/A-1.2.zip");
    EXPECT_EQ(paths.componentStagingDir(build), "/r/staging/A-1.2");
    EXPECT_EQ(paths.stagingMarker(build), "/r/staging/A-1.2/.ostrel-installed.json");
}

TEST(Layout, RetiredLocationsOfApplications)
{
    IsolatedHome home;
    const Paths paths = Paths::forSharedComponents();
    const fs::path legacy = home.dir.path() / "home/Applications/Ostrel";
    // The list mixes two shapes: containers named after the component, which hold the bundle, and
    // one bundle named after the executable. The current location, Y.app in the applications
    // folder, must not be in it, or an install could be taken for its own predecessor.
    EXPECT_EQ(paths.retiredAppDirs("X", "app", "Y"),
              (std::vector<fs::path>{paths.root / "components/X", "/opt/Ostrel/Applications/X",
                                     legacy / "Y.app", legacy / "X"}));
    EXPECT_TRUE(paths.retiredAppDirs("P", "plugin", "P.vst3").empty());
}

TEST(Layout, PathComponentsAndContainment)
{
    for (const char* good : {"Synth", "1.0.2", "Y Tool", "a.b"})
        EXPECT_TRUE(isSafePathComponent(good)) << good;
    // These are std::string and not C strings because of the embedded zero: as a C string "a\0b"
    // would end after the a and pass as a good name.
    for (std::string bad :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("..\\x"),
          std::string("a\0b", 3), std::string("a\nb"), std::string("a\x7f")})
        EXPECT_FALSE(isSafePathComponent(bad)) << bad;
    // Containment is judged on whole components after resolving the dots: /r/a/../../x is really
    // /x, and /rx merely shares its first letters with /r.
    EXPECT_TRUE(isWithin("/r/a/b", "/r"));
    EXPECT_FALSE(isWithin("/r/a/../../x", "/r"));
    EXPECT_FALSE(isWithin("/rx", "/r"));
}

TEST(Markers, WriteReadAndOddFiles)
{
    kesp::Testing::TemporaryFolder dir;
    const ResolvedComponent build{"A", "1.0", "http://x/a.zip", "ab12"};
    saveComponentMarker(build, dir.path() / "deep/folder/m.json");
    // The exact text is fixed: keys in alphabetical order, two spaces of indent and no line break
    // at the end.
    EXPECT_EQ(readFile(dir.path() / "deep/folder/m.json"),
              "{\n  \"archiveUrl\": \"http://x/a.zip\",\n  \"name\": \"A\",\n  \"sha256\": \"ab12\",\n  "
              "\"version\": \"1.0\"\n}");
    EXPECT_EQ(loadComponentMarker(dir.path() / "deep/folder/m.json"), build);

    writeFile(dir.path() / "braces.json", "{}");
    writeFile(dir.path() / "empty.json", "");
    writeFile(dir.path() / "junk.json", "junk");
    // A file with content that holds no usable record still counts as a marker, but with empty
    // fields. An empty file, a missing one and a folder give no marker at all; callers can tell
    // the two cases apart.
    EXPECT_EQ(loadComponentMarker(dir.path() / "braces.json"), ResolvedComponent{});
    EXPECT_EQ(loadComponentMarker(dir.path() / "junk.json"), ResolvedComponent{});
    EXPECT_FALSE(loadComponentMarker(dir.path() / "empty.json"));
    EXPECT_FALSE(loadComponentMarker(dir.path() / "missing.json"));
    EXPECT_FALSE(loadComponentMarker(dir.path()));

    // A marker that cannot be written fails the install instead of leaving it unrecorded.
    writeFile(dir.path() / "file", "x");
    // A regular file stands where the parent folder would have to be, so the folder cannot be
    // created.
    EXPECT_THROW(saveComponentMarker(build, dir.path() / "file/m.json"), CatalogError);
}

TEST(Markers, InstalledStateFromAllThreePlaces)
{
    kesp::Testing::TemporaryFolder dir;
    const Paths paths{dir.path() / "root", dir.path() / "apps", "", "", ""};
    // The name stored in a marker does not count here: the record is filed under the folder's name
    // without .noindex, so this one becomes X. In the installed folder the file name without .json
    // decides, which makes "whatever" a second record for Z.
    saveComponentMarker({"ignored", "1", "", ""}, paths.componentsDir() / "X.noindex/.ostrel-installed.json");
    saveComponentMarker({"P", "2", "", ""}, paths.componentsDir() / "P/.ostrel-installed.json");
    saveComponentMarker({"Z", "3", "", ""}, paths.componentsDir() / "Z/.ostrel-installed.json");
    saveComponentMarker({"whatever", "4", "", ""}, paths.installedDir() / "Z.json");
    saveComponentMarker({"App", "5", "", ""}, dir.path() / "apps/App.app/.ostrel-installed.json");
    // Neither a loose file nor a folder without a marker may produce a record; the count of four
    // below would show it.
    writeFile(paths.componentsDir() / "loose.json", "{}");
    fs::create_directories(paths.componentsDir() / "NoMarker");

    const auto state = loadInstalled(paths);
    ASSERT_EQ(state.components.size(), 4u);
    EXPECT_EQ(state.get("X")->version, "1");
    EXPECT_EQ(state.get("P")->version, "2");
    EXPECT_EQ(state.get("Z")->version, "4"); // the installed folder's marker replaces the folder's
    // Folders in the applications folder keep their full name, so this record is App.app and not
    // App.
    EXPECT_EQ(state.get("App.app")->version, "5");
    EXPECT_EQ(state.get("NoMarker"), nullptr);

    InstalledState s;
    s.set({"a", "1", "", ""});
    s.set({"b", "1", "", ""});
    s.set({"a", "2", "", ""});
    EXPECT_EQ(s.components.size(), 2u);
    // The second "a" replaced the first in place: the size stays 2 and index 0 now holds version
    // 2.
    EXPECT_EQ(s.components[0].version, "2");
}

TEST(Markers, InstalledAppNeedsItsBundle)
{
    kesp::Testing::TemporaryFolder dir;
    const Paths paths{dir.path() / "root", dir.path() / "apps", "", "", ""};
    const auto app = component("X", "app", "Y");
    // The marker goes by the component's name X and the bundle by the executable's name Y. The
    // marker alone must not count as installed, or a deleted application would never be offered
    // again.
    saveComponentMarker({"X", "1", "", ""}, paths.installedDir() / "X.json");
    EXPECT_FALSE(loadInstalledApp(paths, app));
    fs::create_directories(dir.path() / "apps/Y.app");
    EXPECT_EQ(loadInstalledApp(paths, app)->version, "1");
}

// Both the root and the applications folder are temporary; legacy is the older applications folder
// below the isolated home.
class Migration : public ::testing::Test
{
protected:
    IsolatedHome home;
    Paths paths{home.dir.path() / "root", home.dir.path() / "apps", "", "", ""};
    fs::path legacy = home.dir.path() / "home/Applications/Ostrel";
};

TEST_F(Migration, MovesMarkedLegacyBundleAndRewritesItsMarker)
{
    writeFile(legacy / "Y.app/Contents/Linux/Y", "exe");
    saveComponentMarker({"X", "1.0", "u", "s"}, legacy / "Y.app/.ostrel-installed.json");

    // The empty mover means a plain rename, which works here because both folders lie in the same
    // temporary tree.
    const auto moved = migrateInstalledApps(paths, {component("X", "app", "Y")}, {});
    EXPECT_EQ(moved, std::vector<std::string>{"X"});
    EXPECT_EQ(readFile(paths.appsDir / "Y.app/Contents/Linux/Y"), "exe");
    EXPECT_FALSE(fs::exists(legacy / "Y.app"));
    // The record leaves the bundle and continues in the installed folder with the same four
    // values, so the build still counts as the installed one after the move.
    EXPECT_FALSE(fs::exists(paths.appsDir / "Y.app/.ostrel-installed.json"));
    EXPECT_EQ(loadComponentMarker(paths.installedDir() / "X.json"),
              (ResolvedComponent{"X", "1.0", "u", "s"}));
}

TEST_F(Migration, LeavesUnmarkedFoldersAndNonEmptyContainers)
{
    // A folder of the user's that happens to sit at an older location is not ours to move.
    writeFile(paths.componentsDir() / "X/notes.txt", "mine");
    // Without a marker nothing tells this folder from one the user made, so X is not reported as
    // moved and its file stays.
    EXPECT_TRUE(migrateInstalledApps(paths, {component("X", "app", "Y")}, {}).empty());
    EXPECT_EQ(readFile(paths.componentsDir() / "X/notes.txt"), "mine");

    // Once marked, the bundle inside the container moves; the user's file keeps the container alive.
    saveComponentMarker({"X", "1", "", ""}, paths.componentsDir() / "X/.ostrel-installed.json");
    writeFile(paths.componentsDir() / "X/Y.app/Contents/Linux/Y", "exe");
    EXPECT_EQ(migrateInstalledApps(paths, {component("X", "app", "Y")}, {}), std::vector<std::string>{"X"});
    EXPECT_EQ(readFile(paths.appsDir / "Y.app/Contents/Linux/Y"), "exe");
    EXPECT_EQ(readFile(paths.componentsDir() / "X/notes.txt"), "mine");
    // The container loses its marker even though it stays. What remains is the user's alone, and a
    // later run will not take it for an install.
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "X/.ostrel-installed.json"));
    EXPECT_EQ(loadComponentMarker(paths.installedDir() / "X.json")->version, "1");
}

TEST_F(Migration, SkipsWhatIsInPlaceAndLogsFailedMoves)
{
    saveComponentMarker({"X", "1", "", ""}, paths.componentsDir() / "X/.ostrel-installed.json");
    fs::create_directories(paths.componentsDir() / "X/Y.app");
    saveComponentMarker({"W", "1", "", ""}, paths.componentsDir() / "W/.ostrel-installed.json");
    fs::create_directories(paths.appsDir / "W.app"); // already where it belongs

    int calls = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // This mover counts its calls and always reports failure. One call means that X was tried and
    // W was not, since W's bundle is already in the applications folder.
    const auto moved = migrateInstalledApps(paths, {component("X", "app", "Y"), component("W", "app")},
                                            [&](const fs::path&, const fs::path&) { return ++calls, false; });
    // Both streams are joined so that the check does not depend on which of them the log uses.
    const auto output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(calls, 1);
    EXPECT_NE(output.find("[migrate] could not move " + (paths.componentsDir() / "X/Y.app").string()),
              std::string::npos)
        << output;
    // Being in place already is no reason to clean up: the marked folder at W's older location is
    // left as it was.
    EXPECT_TRUE(fs::exists(paths.componentsDir() / "W"));
}

// A name with a line break is no file name of ours: nothing of it is moved, and no log line is split.
TEST_F(Migration, NamesCannotBreakTheLogsLines)
{
    writeFile(paths.componentsDir() / "Line\nBreak/Line\nBreak.app/notes.txt", "mine");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(migrateInstalledApps(paths, {component("Line\nBreak", "app")}, {}).empty());
    const auto log = testing::internal::GetCapturedStdout();
    // Only the raw name is ruled out; a log line that shows the break in escaped form would pass.
    EXPECT_EQ(log.find("Line\nBreak"), std::string::npos) << log;
    EXPECT_EQ(readFile(paths.componentsDir() / "Line\nBreak/Line\nBreak.app/notes.txt"), "mine");
}

TEST(Overrides, FileAndEnvironment)
{
    kesp::Testing::TemporaryFolder dir;
    // A localDir that is not a string reads as empty without costing the entry its other fields.
    // Both entries for A are kept, and find returns the first, so u1 wins over u2.
    writeFile(dir.path() / "o.json", R"({"components": [{"name": "A", "localDir": 5, "archiveUrl": "u1"},
        {"name": "A", "archiveUrl": "u2"}, {"name": "B", "localDir": "/b"}]})");
    const auto overrides = loadOverrides(dir.path() / "o.json");
    ASSERT_EQ(overrides.components.size(), 3u);
    EXPECT_EQ(overrides.find("A")->archiveUrl, "u1");
    EXPECT_EQ(overrides.find("A")->localDir, "");
    EXPECT_EQ(overrides.find("C"), nullptr);
    // Empty text, valid JSON of the wrong shape and plain junk are treated like a missing file: no
    // overrides, no exception.
    for (const char* text : {"", "[]", "junk"})
    {
        writeFile(dir.path() / "x.json", text);
        EXPECT_TRUE(loadOverrides(dir.path() / "x.json").components.empty()) << text;
    }
    EXPECT_TRUE(loadOverrides(dir.path() / "missing.json").components.empty());

    // The variable's name is the component's name in upper case with dashes and dots turned into
    // underscores. Both my-kit.2 and my.kit-2 become MY_KIT_2 and therefore share one variable.
    setenv("OSTREL_COMPONENT_DIRECTXSHADERCOMPILER_DIR", "/dx", 1);
    setenv("OSTREL_COMPONENT_MY_KIT_2_DIR", "/kit", 1);
    EXPECT_EQ(envLocalDirOverride("DirectXShaderCompiler"), "/dx");
    EXPECT_EQ(envLocalDirOverride("my-kit.2"), "/kit");
    EXPECT_EQ(envLocalDirOverride("my.kit-2"), "/kit");
    EXPECT_EQ(envLocalDirOverride("Other"), "");
    unsetenv("OSTREL_COMPONENT_DIRECTXSHADERCOMPILER_DIR");
    unsetenv("OSTREL_COMPONENT_MY_KIT_2_DIR");
}

ComponentInfo withVariant(ComponentInfo c, const std::string& version, const std::string& sha = "")
{
    ComponentVariant v;
    v.version = version;
    v.archiveUrl = "http://x/" + c.name + ".zip";
    v.sha256 = sha;
    c.variants = {v};
    return c;
}

TEST(Plans, SourcesAndJobs)
{
    kesp::Testing::TemporaryFolder dir;
    const Paths paths{dir.path() / "root", dir.path() / "apps", "", "", ""};
    Manifest manifest;
    // One entry for each way a plan can turn out: a plain build, an app, no build at all, a local
    // folder, an override without effect and an unusable name.
    manifest.components = {withVariant(component("Lib", ""), "1.0", "aa"),
                           withVariant(component("Tool", "app", "T"), "2.0"),
                           component("NoBuild", ""),
                           withVariant(component("Local", ""), "1.0"),
                           withVariant(component("Versioned", ""), "5.0"),
                           withVariant(component("bad/name", ""), "1")};
    Overrides overrides;
    // The third field is the version and the fourth the archive address. Extra is not in the
    // manifest, so the override has to supply the whole build.
    overrides.components = {{"Local", "", "", "http://x/other.zip", ""},
                            {"Versioned", "", "9.9", "", ""},
                            {"Extra", "", "0.1", "http://x/extra.zip", "bb"}};
    setenv("OSTREL_COMPONENT_LOCAL_DIR", "/src/local", 1);
    testing::internal::CaptureStdout();
    const auto plans = resolvePlans(manifest, overrides, currentTarget());
    testing::internal::GetCapturedStdout();
    // Unset before the first assertion, because a failing ASSERT leaves the test at once and would
    // leak the variable into later tests.
    unsetenv("OSTREL_COMPONENT_LOCAL_DIR");

    // The six manifest entries keep their order, refused ones included, and Extra follows as the
    // seventh.
    ASSERT_EQ(plans.size(), 7u);
    EXPECT_EQ(plans[0].source, PlanSource::variant);
    EXPECT_EQ(plans[0].component, (ResolvedComponent{"Lib", "1.0", "http://x/Lib.zip", "aa"}));
    EXPECT_EQ(plans[2].source, PlanSource::unavailable);
    EXPECT_EQ(plans[3].source, PlanSource::localDir); // the environment wins over the file's archive
    EXPECT_EQ(plans[3].localDir, "/src/local");
    EXPECT_EQ(plans[4].source, PlanSource::variant); // a version alone overrides nothing
    EXPECT_EQ(plans[4].component.version, "5.0");
    EXPECT_EQ(plans[5].source, PlanSource::unavailable); // a name that cannot be a folder name
    EXPECT_EQ(plans[6].name, "Extra");
    EXPECT_EQ(plans[6].source, PlanSource::overrideArchive);
    EXPECT_EQ(plans[6].kind, "");

    InstalledState installed;
    // Lib needs three things to count as current: the same version, the same checksum and an
    // existing folder, which is created below.
    installed.set({"Lib", "1.0", "", "aa"});
    installed.set({"Tool", "2.0", "", "zz"});
    fs::create_directories(paths.componentsDir() / "Lib");
    // Tool's bundle is missing, so it is installed again; Lib is current.
    auto jobs = computeUpdates(plans, installed, paths);
    // Of seven plans four give no job: Lib is current, NoBuild and bad/name are unavailable, and
    // Local uses a folder on disk. Tool, Versioned and Extra remain.
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].component.name, "Tool");
    EXPECT_EQ(jobs[0].componentDir, dir.path() / "apps/T.app");
    EXPECT_EQ(jobs[0].markerPath, paths.installedDir() / "Tool.json");
    EXPECT_EQ(jobs[0].cachePath, paths.cacheDir() / "Tool-2.0.zip");
    EXPECT_FALSE(jobs[0].retiredDirs.empty());
    EXPECT_EQ(jobs[1].component.name, "Versioned");
    EXPECT_EQ(jobs[2].componentDir, paths.componentsDir() / "Extra");
    // A plain component has no separate marker path: its marker is written into the staging folder
    // and arrives with the swap. An app's marker lives outside the bundle, as with Tool above.
    EXPECT_EQ(jobs[2].markerPath, fs::path());
    EXPECT_EQ(jobs[2].stagingMarkerPath,
              paths.componentStagingDir(jobs[2].component) / ".ostrel-installed.json");

    // A different SHA-256 for the same version is a new build.
    installed.set({"Lib", "1.0", "", "other"});
    // The three jobs from before plus Lib.
    EXPECT_EQ(computeUpdates(plans, installed, paths).size(), 4u);
}

// Two entries of one name would make two jobs on one cache file, staging folder and component folder.
TEST(Plans, OneJobPerNameAndPerFolder)
{
    kesp::Testing::TemporaryFolder dir;
    const Paths paths{dir.path() / "root", dir.path() / "apps", "", "", ""};
    Manifest manifest;
    // Kit appears three times, once as another kind, and only the name counts. Tool and Other
    // differ in name but share the executable Same, so both would become Same.app.
    manifest.components = {withVariant(component("Kit", ""), "1.0"), withVariant(component("Kit", ""), "2.0"),
                           withVariant(component("Kit", "app"), "3.0"),
                           withVariant(component("Tool", "app", "Same"), "1.0"),
                           withVariant(component("Other", "app", "Same"), "1.0")};
    Overrides overrides;
    overrides.components = {{"Extra", "", "1", "http://x/a.zip", ""},
                            {"Extra", "", "2", "http://x/b.zip", ""}};
    testing::internal::CaptureStdout();
    const auto plans = resolvePlans(manifest, overrides, currentTarget());
    const auto jobs = computeUpdates(plans, {}, paths);
    const auto log = testing::internal::GetCapturedStdout();

    std::vector<std::string> planned;
    for (const auto& plan : plans)
        planned.push_back(plan.name + " " + plan.component.version);
    // resolvePlans drops repeated names and knows nothing of folders, so Other is still planned;
    // computeUpdates then drops it because Tool has already claimed the folder.
    EXPECT_EQ(planned, (std::vector<std::string>{"Kit 1.0", "Tool 1.0", "Other 1.0", "Extra 1"}));
    std::vector<std::string> jobNames;
    for (const auto& job : jobs)
        jobNames.push_back(job.component.name);
    EXPECT_EQ(jobNames, (std::vector<std::string>{"Kit", "Tool", "Extra"}));
    EXPECT_NE(log.find("Component 'Kit' is listed 3 times; only its first entry is used"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Component 'Extra' is listed 2 times"), std::string::npos) << log;
    EXPECT_NE(log.find("Component 'Other' would install into " + (dir.path() / "apps/Same.app").string()),
              std::string::npos)
        << log;
}

// Names and versions end up in file names such as "<name>-<version>.zip" and "installed/<name>.json", which
// hold at most 255 bytes, and in log lines, which a line break would split.
TEST(Plans, NamesThatCannotBeFileNamesAreRefusedWhenPlanning)
{
    struct Case
    {
        std::string name;
        std::string executable;
        std::string version;
        // In the log when the plan is refused.
        std::string logged;
    };
    // The limit is 100 bytes each for name, executable and version. At the limit a cache name has
    // 100 + 1 + 100 + 4 = 205 bytes, well below 255. A name of 250 would just fit as a marker, 250
    // + 5 = 255, but not as an archive: 250 + 1 + 3 + 4 = 258.
    const std::string longest(100, 'n');
    const std::string tooLong(101, 'n');
    const std::string overLong = "longer than 100 bytes";
    const std::string notAFileName = "cannot be used as a file name";
    // The first row is the longest case still accepted, and its empty last field says so. The
    // others spoil one field by length or by a control character, DEL included. The expected texts
    // show such characters escaped, so the log line stays whole.
    const std::vector<Case> cases = {
        {longest, "", std::string(100, 'v'), ""},
        {tooLong, "", "1.0", overLong},
        {"Tool", tooLong, "1.0", overLong},
        {"Tool", "", std::string(101, 'v'), overLong},
        {std::string(250, 'n'), "", "1.0", overLong},
        {"Bad\nName", "", "1.0", "'Bad\\nName' has a name or version that " + notAFileName},
        {"Tab\tName", "", "1.0", "'Tab\\tName' has a name or version that " + notAFileName},
        {"Tool", "Tool\r.app", "1.0", notAFileName},
        {"Tool", "", "1.0\x7f", notAFileName},
        {"Esc\x1b", "", "1.0", "'Esc\\x1b' has a name or version that " + notAFileName},
    };
    for (const auto& c : cases)
    {
        // The trace gives sizes instead of the names, which are too long or hold control
        // characters.
        SCOPED_TRACE(std::to_string(c.name.size()) + "/" + std::to_string(c.executable.size()) + "/" +
                     std::to_string(c.version.size()) + " " + c.logged);
        Manifest manifest;
        manifest.components = {withVariant(component(c.name, "app", c.executable), c.version)};
        testing::internal::CaptureStdout();
        const auto plans = resolvePlans(manifest, {}, currentTarget());
        const auto log = testing::internal::GetCapturedStdout();
        // A refused component keeps its plan as unavailable, so the reason can still be reported.
        ASSERT_EQ(plans.size(), 1u);
        const bool planned = c.logged.empty();
        EXPECT_EQ(plans[0].source, planned ? PlanSource::variant : PlanSource::unavailable);
        EXPECT_EQ(plans[0].refusal.empty(), planned);
        EXPECT_EQ(plans[0].refusedName, !planned);
        // Found must equal refused. For the accepted row, which has no text of its own, the length
        // message is searched for and must be absent.
        EXPECT_EQ(log.find(planned ? overLong : c.logged) != std::string::npos, !planned) << log;
    }
}

} // namespace
} // namespace Ostrel::Packager
