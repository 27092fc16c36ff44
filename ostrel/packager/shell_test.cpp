/*
 * Drives a Shell through whole start-up passes against real zip archives served over loopback, and
 * checks the statuses, phases, messages and files that each pass leaves. The fixture builds the
 * archives and a manifest under an isolated home; a test makes a Shell with makeShell, starts it
 * and pumps the message loop through settle until onAllDone has counted the pass. The callbacks
 * write to phases and allDone, which belong to the fixture, so both keep growing over reruns and
 * over several shells in one test. A table test checks componentUnderWay alone, and the last test
 * runs the pass in two child processes on one root.
 */
#include "ostrel/packager/download.h"
#include "ostrel/packager/packager_lock.h"
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/shell.h"

#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "ostrel/core/environment_testing.h"
#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the helper
// processes inherit this test's environment.
extern char** environ;

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// Real archives served over loopback, and a Shell driven on this test's message thread.
class ShellTest : public ::testing::Test
{
protected:
    // The order matters: variantJson hashes the zip it finds on disk, so a manifest written before
    // the archives would carry empty checksums. The server member is already constructed when this
    // body runs, so its URLs can go into the manifest.
    ShellTest()
    {
        const auto tree = home.dir.path() / "tree";
        // The three payloads have different shapes: an app bundle, a plug-in bundle and a plain
        // folder. Each shape ends up in a different kind of place.
        writeFile(tree / "app/Tool.app/Contents/Linux/Tool", "#!/bin/sh\n");
        writeFile(tree / "plugin/Synth.vst3/Contents/Synth.so", "plugin");
        writeFile(tree / "companion/lib/libkit.so", "kit");
        for (const char* name : {"app", "plugin", "companion"})
            zipFolder(tree / name, served() / (std::string(name) + ".zip"));
        writeFile(served() / "manifest.json", manifestText({"app", "plugin", "companion"}));
    }

    // Computed from home on each call, which lets the initialiser of server use it: home is
    // declared first and exists by then.
    fs::path served() const { return home.dir.path() / "served"; }

    // An archive that was never zipped gets an empty checksum and a URL with no file behind it.
    // The "missing" entry relies on this to plan normally and then fail in its download.
    std::string variantJson(const std::string& archive)
    {
        const std::string sha =
            fs::exists(served() / (archive + ".zip")) ? kesp::Testing::sha256sum(served() / (archive + ".zip")) : "";
        return R"({"platform": "linux", "arch": "x64", "version": "1.0", "archiveUrl": ")" +
               server.url(archive + ".zip") + R"(", "sha256": ")" + sha + "\"}";
    }

    // Takes archive names, not component names: "companion" yields the component Kit. The
    // components keep the order of the argument, which tests use when they index the progress
    // lines. A name without an entry throws from at().
    std::string manifestText(const std::vector<std::string>& archives)
    {
        const std::map<std::string, std::string> entries = {
            {"app", R"("name": "Tool", "kind": "app")"},
            {"plugin", R"("name": "Synth", "kind": "plugin", "executableName": "Synth.vst3")"},
            {"companion", R"("name": "Kit", "installsWith": "Tool")"},
            {"missing", R"("name": "Gone")"},
        };
        std::string text = R"({"components": [)";
        // The fragments in entries have no opening brace. The first gets "{" and the later ones ",
        // {", so the array has no trailing comma.
        for (size_t i = 0; i < archives.size(); ++i)
            text += (i ? ", {" : "{") + entries.at(archives[i]) + R"(, "variants": [)" +
                    variantJson(archives[i]) + "]}";
        return text + "]}";
    }

    // The callbacks are set before the caller can start the shell, so phases holds the very first
    // change too. One entry is added per progress change, not per new phase, so the same phase can
    // repeat and tests look at the front, the back or search.
    std::unique_ptr<Shell> makeShell(std::function<Manifest()> producer, int32_t pass = 0)
    {
        ShellConfig config;
        config.manifestProducer = std::move(producer);
        config.paths = paths;
        config.pass = pass;
        auto shell = std::make_unique<Shell>(std::move(config));
        // The raw pointer stays good when the unique_ptr is returned, because the Shell itself
        // does not move, and the callback is a member of the Shell it points to.
        shell->onProgressChanged = [this, s = shell.get()] { phases.push_back(s->getProgress().phase); };
        shell->onAllDone = [this] { ++allDone; };
        return shell;
    }

    // The URL is built here, on the test's thread, and captured by value; the producer thread then
    // uses nothing of the fixture. A rerun calls the producer again and so fetches the manifest
    // again.
    std::function<Manifest()> fromServer(const std::string& file = "manifest.json")
    {
        return [url = server.url(file)] { return fetchManifest(url); };
    }

    // Keyed by name, so the order of the lines is lost. Before a plan is published the map is
    // empty: operator[] on the result then gives an empty string, while at() throws.
    std::map<std::string, std::string> statuses(const Shell& shell)
    {
        std::map<std::string, std::string> result;
        for (const auto& line : shell.getProgress().components)
            result[line.name] = line.status;
        return result;
    }

    // The argument is the total of settled passes since the test began, not a number of further
    // ones. After one pass and a rerun the call is settle(2); settle(1) would return at once.
    bool settle(int passes = 1)
    {
        return kesp::Testing::pumpUntil([&] { return allDone >= passes; }, std::chrono::seconds(30));
    }

    // The declaration order is needed: server and paths are initialised from home. Destruction
    // runs in reverse, so the server ends before the folder it serves is removed.
    IsolatedHome home;
    HttpServer server{served()};
    Paths paths{home.dir.path() / "root", home.dir.path() / "apps", "", "", ""};
    std::vector<std::string> phases;
    int allDone = 0;
};

// The parallel jobs report in any order; the line a terminal and the loader show stays with one job until it
// leaves the download and the extraction, so a status line is never told again after another job's.
TEST(ComponentUnderWay, StaysWithTheNamedJobUntilItIsDone)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> statuses;
        // -1 stands for no component named yet.
        int32_t current;
        int32_t named;
    };
    const Case cases[] = {
        {"nothing under way yet", {"pending", "pending"}, -1, -1},
        {"a later job reports first", {"pending", "downloading"}, -1, 1},
        {"an earlier job starts after it", {"downloading", "downloading"}, 1, 1},
        {"the named job extracts", {"downloading", "extracting"}, 1, 1},
        {"the named job is installed", {"downloading", "installed"}, 1, 0},
        {"the named job failed", {"extracting", "failed", "downloading"}, 1, 0},
        {"between jobs", {"installed", "pending"}, 0, 0},
        {"all done", {"installed", "failed"}, 1, 1},
        {"an index past the lines", {"downloading"}, 4, 0},
    };
    for (const auto& c : cases)
    {
        Zu::Vector<ComponentProgress> components;
        for (const auto& status : c.statuses)
        {
            // The name and byte counts stay at their defaults, since the choice depends on status
            // and position alone.
            ComponentProgress line;
            line.status = status;
            components.push_back(line);
        }
        EXPECT_EQ(componentUnderWay(components, c.current), c.named) << c.what;
    }
}

// The second half depends on the first: only the records and folders left by the first pass make
// the rerun find everything up to date.
TEST_F(ShellTest, InstallsEverythingThenFindsItUpToDate)
{
    auto shell = makeShell(fromServer());
    shell->start();
    ASSERT_TRUE(settle());
    EXPECT_EQ(shell->getProgress().phase, "done");
    EXPECT_EQ(statuses(*shell), (std::map<std::string, std::string>{
                                    {"Kit", "installed"}, {"Synth", "installed"}, {"Tool", "installed"}}));
    EXPECT_EQ(shell->getInstalled().components.size(), 3u);
    // The final phase is published before onAllDone, so once settle returns the last recorded
    // phase is the final one.
    EXPECT_EQ(phases.front(), "fetching-manifest");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "installing"), phases.end());
    EXPECT_EQ(phases.back(), "done");
    EXPECT_EQ(readFile(home.dir.path() / "apps/Tool.app/Contents/Linux/Tool"), "#!/bin/sh\n");
    // Kit is not a bundle, so its files lie directly in a folder of its name, while the app bundle
    // goes to the apps folder.
    EXPECT_EQ(readFile(paths.componentsDir() / "Kit/lib/libkit.so"), "kit");

    // A new pass finds everything in place and installs nothing.
    phases.clear();
    shell->rerun();
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(statuses(*shell), (std::map<std::string, std::string>{
                                    {"Kit", "up-to-date"}, {"Synth", "up-to-date"}, {"Tool", "up-to-date"}}));
    // With no job to run, the pass goes to "done" without ever publishing "installing".
    EXPECT_EQ(std::find(phases.begin(), phases.end(), "installing"), phases.end());
    EXPECT_EQ(allDone, 2);
}

// Here "pending" means that the component would be installed. The pass still ends as "done",
// because leaving work undone is not a failure in a check-only pass.
TEST_F(ShellTest, CheckOnlyPassInstallsNothing)
{
    auto shell = makeShell(fromServer(), 1);
    shell->start();
    ASSERT_TRUE(settle());
    EXPECT_EQ(shell->getProgress().phase, "done");
    EXPECT_EQ(statuses(*shell), (std::map<std::string, std::string>{
                                    {"Kit", "pending"}, {"Synth", "pending"}, {"Tool", "pending"}}));
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Kit"));
}

// The same failure is told twice: the log keeps the producer's exact text, while the progress
// carries wording for the user. The exception is thrown on the producer thread and has to reach
// the message thread as a failed phase.
TEST_F(ShellTest, ManifestFailureIsShownInUserTerms)
{
    auto shell =
        makeShell([]() -> Manifest { throw CatalogError("Manifest fetch failed: The request timed out."); });
    // The capture begins before start(), because the worker may log as soon as it runs.
    testing::internal::CaptureStdout();
    shell->start();
    ASSERT_TRUE(settle());
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell->getProgress().phase, "failed");
    EXPECT_EQ(
        shell->getProgress().message,
        "The download timed out \u2014 Check your connection and retry \u2014 this is usually temporary.");
    // Without a manifest nothing was planned, so there are no component lines.
    EXPECT_TRUE(shell->getProgress().components.empty());
    EXPECT_NE(log.find("Manifest production failed: Manifest fetch failed: The request timed out."),
              std::string::npos);
    EXPECT_EQ(allDone, 1);
}

// Each catalogue entry that cannot be installed is logged once, with its own reason, and a name cannot
// break the log's lines.
TEST_F(ShellTest, UnusableEntriesAreLoggedOnceWithTheirReason)
{
    const auto entry = [](const std::string& name, const std::string& executable, const std::string& platform)
    {
        ComponentInfo c;
        c.name = name;
        c.kind = "plugin";
        c.executableName = executable;
        ComponentVariant v;
        v.platform = platform;
        v.version = "1.0";
        // The pass below is check-only, so this address is never fetched.
        v.archiveUrl = "http://127.0.0.1:9/none.zip";
        c.variants = {v};
        return c;
    };
    Manifest manifest;
    // Each entry fails for a different reason: the first has a matching variant but an Audio Unit
    // payload, the second has a variant for another platform only, and the third has a name that
    // would lead out of its folder.
    manifest.components = {entry("AU", "AU.component", "any"), entry("Line\nBreak", "", "win"),
                           entry("../Escape", "", "any")};
    auto shell = makeShell([manifest] { return manifest; }, 1);
    testing::internal::CaptureStdout();
    shell->start();
    ASSERT_TRUE(settle());
    const auto log = testing::internal::GetCapturedStdout();
    // A build missing for this platform leaves the pass done; a name no platform can use fails it.
    EXPECT_EQ(statuses(*shell), (std::map<std::string, std::string>{
                                    {"AU", "unavailable"}, {"Line\nBreak", "unavailable"}, {"../Escape", "failed"}}));
    EXPECT_EQ(shell->getProgress().phase, "failed");
    EXPECT_EQ(shell->getProgress().components[2].message, "Its name or version cannot be used as a file name");
    EXPECT_NE(
        log.find("Component 'AU' is an Audio Unit plug-in, which cannot be installed on Linux; skipping"),
        std::string::npos)
        << log;
    // The Audio Unit must not also be reported as lacking a variant; that would be a second, wrong
    // reason for the same entry.
    EXPECT_EQ(log.find("Component 'AU' has no variant"), std::string::npos) << log;
    // The searched text holds a backslash and an "n" inside the name, then one real line break at
    // the end, which shows that the entry takes a single log line.
    EXPECT_NE(log.find("Component 'Line\\nBreak' has no variant for this platform; skipping\n"),
              std::string::npos)
        << log;
}

TEST_F(ShellTest, ComponentWaitingForAnotherInstallSaysSo)
{
    // Taken before the shell starts, so that no install can get ahead of it.
    auto clean = std::make_unique<PackagerLock>(PackagerLock::Use::clean, kesp::Time::MS(-1));
    auto shell = makeShell(fromServer());
    testing::internal::CaptureStdout();
    shell->start();
    // Returns a copy, because the lines change while the loop is pumped. Until the plan is
    // published it gives a default line with an empty message, so the wait below simply goes on.
    const auto line = [&](const std::string& name)
    {
        for (const auto& l : shell->getProgress().components)
            if (l.name == name)
                return l;
        return ComponentProgress{};
    };
    EXPECT_TRUE(kesp::Testing::pumpUntil(
        [&] { return line("Kit").message == "Waiting for another Ostrel app to finish installing"; }));
    EXPECT_EQ(line("Kit").status, "pending");
    // Releasing the lock lets the waiting installs proceed; the pass could not settle before this.
    clean.reset();
    ASSERT_TRUE(settle());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell->getProgress().phase, "done");
    EXPECT_EQ(line("Kit").status, "installed");
    // The reason for waiting must not linger once the component has moved on.
    EXPECT_EQ(line("Kit").message, "");
}

TEST_F(ShellTest, OneFailingComponentFailsThePassAfterTheOthersFinish)
{
    // The failing component sits between two good ones, so the test covers a job before and a job
    // after it. Its line is components[1].
    writeFile(served() / "some-missing.json", manifestText({"app", "missing", "companion"}));
    auto shell = makeShell(fromServer("some-missing.json"));
    shell->start();
    ASSERT_TRUE(settle());
    EXPECT_EQ(shell->getProgress().phase, "failed");
    EXPECT_EQ(statuses(*shell), (std::map<std::string, std::string>{
                                    {"Gone", "failed"}, {"Kit", "installed"}, {"Tool", "installed"}}));
    const auto& gone = shell->getProgress().components[1];
    EXPECT_EQ(gone.message,
              "This build is no longer available \u2014 Check for updates to get the current build.");
    // Nothing more arrives after the pass settled.
    kesp::Threads::MessageLoop::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(allDone, 1);
}

// A component server that drips its archive, a byte now and then so that no silence lasts the idle time,
// or that goes silent, fails that component as stalled in the user's words, and the pass settles with the
// others installed instead of waiting on it.
TEST_F(ShellTest, AComponentServerThatDripsOrGoesSilentFailsItsComponentAsStalled)
{
    // The idle setting counts in developer mode only, which a signed build is in while the Desktop holds the file.
    writeFile(home.dir.path() / "home/Desktop/ostrel-dev.txt", "");
    const Ostrel::Testing::ScopedVariable shortIdleTime("OSTREL_DOWNLOAD_IDLE_MS", "1000");
    kesp::HTTP::Testing::PythonServer peer(served().string());
    // Counts over both rounds, because allDone is not reset for the second shell: that round waits
    // for a total of 2.
    int passes = 0;
    for (const char* target : {"/drip?count=100000&interval=200", "/stall"})
    {
        SCOPED_TRACE(target);
        std::string text = manifestText({"app", "plugin"});
        const std::string archive = server.url("plugin.zip");
        // Only the plug-in's URL changes. The checksum of the real archive stays, and the app
        // still comes from the ordinary server.
        text.replace(text.find(archive), archive.size(), peer.url(target));
        writeFile(served() / "stalling.json", text);
        auto shell = makeShell(fromServer("stalling.json"));
        shell->start();
        ASSERT_TRUE(settle(++passes));
        EXPECT_EQ(shell->getProgress().phase, "failed");
        const auto lines = statuses(*shell);
        EXPECT_EQ(lines.at("Synth"), "failed");
        // Both rounds share one root, so the app installed in the first is already in place in the
        // second.
        EXPECT_TRUE(lines.at("Tool") == "installed" || lines.at("Tool") == "up-to-date") << lines.at("Tool");
        const auto& components = shell->getProgress().components;
        const auto synth = std::find_if(components.begin(), components.end(),
                                        [](const ComponentProgress& line) { return line.name == "Synth"; });
        ASSERT_NE(synth, components.end());
        EXPECT_EQ(synth->message, "The download stalled \u2014 The server stopped sending; retry in a moment.");
        EXPECT_FALSE(fs::exists(paths.componentsDir() / "Synth.vst3"));
    }
}

TEST_F(ShellTest, LocalFolderOverrideIsUsedWhereItIs)
{
    // The variable has to stay set until the pass has settled, because planning runs on a worker
    // thread after start() returns.
    setenv("OSTREL_COMPONENT_KIT_DIR", "/src/kit", 1);
    auto shell = makeShell(fromServer());
    shell->start();
    ASSERT_TRUE(settle());
    unsetenv("OSTREL_COMPONENT_KIT_DIR");
    EXPECT_EQ(statuses(*shell).at("Kit"), "local");
    // The folder is reported just as the variable gave it, and nothing is copied into the
    // components folder.
    EXPECT_EQ(shell->getLocalDirs().at("Kit"), "/src/kit");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "Kit"));
}

TEST_F(ShellTest, RerunDuringDownloadsStartsOverAndDropsTheOldPass)
{
    // The failures and the waits between attempts keep the job in "downloading" long enough for
    // the rerun to interrupt it.
    setenv("OSTREL_DOWNLOAD_SIMULATE", "serverError", 1); // every attempt fails, with waits between
    auto shell = makeShell(fromServer());
    shell->start();
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return statuses(*shell)["Tool"] == "downloading"; }));
    // Cleared before the rerun, so that the new pass downloads normally.
    unsetenv("OSTREL_DOWNLOAD_SIMULATE");
    phases.clear();
    shell->rerun();
    // Nothing has been pumped since rerun(), so the new pass must publish its first phase from
    // within that call.
    EXPECT_EQ(phases.front(), "fetching-manifest");
    // Waits for one settled pass, not two, because the interrupted one does not count.
    ASSERT_TRUE(settle());
    EXPECT_EQ(shell->getProgress().phase, "done");
    EXPECT_EQ(statuses(*shell).at("Tool"), "installed");
    kesp::Threads::MessageLoop::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(allDone, 1); // the cancelled pass never reports
}

TEST_F(ShellTest, TwoProcessesRunThePassAtOnceOnTheSameRoot)
{
    const std::string helper = PASS_HELPER_PATH;
    std::vector<pid_t> pids;
    std::vector<int> outputs;
    for (int i = 0; i < 2; ++i)
    {
        // fds[0] is the end this test reads; fds[1] becomes the child's standard output.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {helper, server.url("manifest.json"), paths.root.string()};
        // The pointers refer to the strings in args, which therefore must outlive the spawn. The
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // As long as this process holds a write end, the read loop below never sees the end of the
        // output. Closing it before the next spawn also keeps the second child from inheriting the
        // first one's write end.
        close(fds[1]);
        pids.push_back(pid);
        outputs.push_back(fds[0]);
    }
    // Both children are already running by now. The output is drained before waitpid, because a
    // child that fills the pipe would block and never exit.
    for (size_t i = 0; i < pids.size(); ++i)
    {
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = read(outputs[i], buffer, sizeof buffer)) > 0;)
            output.append(buffer, size_t(n));
        close(outputs[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        for (const char* name : {"Tool ", "Synth ", "Kit "})
        {
            const auto at = output.find(name);
            ASSERT_NE(at, std::string::npos) << output;
            // For "Tool installed" at the start of the output, at is 0, the name with its space
            // takes 5 characters and the line break is at 14, so 9 characters remain: "installed".
            const auto status = output.substr(at + strlen(name), output.find('\n', at) - at - strlen(name));
            // Either status is right for either process, since it is open which one reaches a
            // component first. rfind with position 0 tests for a prefix.
            EXPECT_TRUE(status.rfind("installed", 0) == 0 || status.rfind("up-to-date", 0) == 0) << output;
        }
    }
    // The helper is given only the root and keeps its apps beneath it, unlike the fixture's own
    // paths.
    const Paths helperPaths{paths.root, paths.root / "apps", "", "", ""};
    // All three records must be there, which shows that neither process overwrote what the other
    // had recorded.
    EXPECT_EQ(loadInstalled(helperPaths).components.size(), 3u);
    EXPECT_EQ(readFile(paths.componentsDir() / "Synth/Synth.vst3/Contents/Synth.so"), "plugin");
    EXPECT_EQ(readFile(paths.root / "apps/Tool.app/Contents/Linux/Tool"), "#!/bin/sh\n");
}

} // namespace
} // namespace Ostrel::Packager
