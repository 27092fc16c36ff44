// The app hub's test ground: a private home, a loopback server serving real archives made by `zip` (an
// application bundle whose executable is a sh script noting each start, a second application, a VST3 and a
// CLAP companion), a temporary install layout, the hub over it, and its log in a file the test can read.
#pragma once

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/stage.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::Testing
{

namespace fs = std::filesystem;
using Ostrel::Packager::ComponentInfo;
using Ostrel::Packager::ComponentVariant;
using Ostrel::Packager::Paths;

// "name {properties}" per recorded event, for comparing whole sequences.
inline std::vector<std::string> describe(const std::vector<analytics::Testing::RecordedEvent>& events)
{
    std::vector<std::string> result;
    for (const auto& event : events)
        result.push_back(event.name + " " + Quor::Json::stringify(event.properties, 0));
    return result;
}

class HubTest : public ::testing::Test
{
protected:
    HubTest()
    {
        // The packager opens its cross-process lock once per process, under the data folder of that moment;
        // one data folder for the whole process keeps it where this test's other processes look for it.
        static const kesp::Testing::TemporaryFolder processData;
        setenv("XDG_DATA_HOME", processData.path().c_str(), 1);
        const auto tree = home.dir.path() / "tree";
        for (const char* version : {"1.0", "2.0"})
        {
            const auto bundle = tree / (std::string("synth-") + version) / "Synth.app";
            writeScript(bundle / "Contents/Linux/Synth");
            Ostrel::Packager::Testing::writeFile(bundle / "Contents/version", version);
            Ostrel::Packager::Testing::zipFolder(bundle.parent_path(),
                                                 served() / (std::string("synth-") + version + ".zip"));
        }
        writeScript(tree / "drums/Drums.app/Contents/Linux/Drums");
        Ostrel::Packager::Testing::writeFile(tree / "fx/SynthFX.vst3/Contents/x86_64-linux/SynthFX.so", "fx");
        Ostrel::Packager::Testing::writeFile(tree / "fx2/SynthFX.vst3/Contents/x86_64-linux/SynthFX.so", "fx 2");
        Ostrel::Packager::Testing::writeFile(tree / "clap/SynthClap.clap", "clap");
        Ostrel::Packager::Testing::writeFile(tree / "mute/Mute.app/Contents/Resources/readme", "no program");
        for (const char* name : {"drums", "fx", "fx2", "clap", "mute"})
            Ostrel::Packager::Testing::zipFolder(tree / name, served() / (std::string(name) + ".zip"));
        kesp::setLogFile(logPath().string());
    }

    ~HubTest() override
    {
        hub.reset();
        drainPosted();
        kesp::setLogFile("");
    }

    fs::path served() const { return home.dir.path() / "served"; }
    fs::path logPath() const { return home.dir.path() / "hub.log"; }
    fs::path launchLog() const { return home.dir.path() / "launched.log"; }
    std::string url(const std::string& file) const { return server.url(file); }
    std::string digest(const std::string& file) const { return kesp::Testing::sha256sum(served() / file); }

    // A catalogue entry with one variant for this machine; an empty version means no variant at all.
    ComponentInfo entry(const std::string& name, const std::string& kind, const std::string& version,
                        const std::string& archive, bool withDigest = true) const
    {
        ComponentInfo c;
        c.name = name;
        c.kind = kind;
        if (version.empty())
            return c;
        ComponentVariant v;
        v.platform = "linux";
        v.arch = "x64";
        v.version = version;
        v.archiveUrl = url(archive);
        v.sizeBytes = 1000;
        v.publishedAt = "2026-12-01";
        if (withDigest && fs::exists(served() / archive))
            v.sha256 = digest(archive);
        c.variants = {v};
        return c;
    }

    ComponentInfo synth(const std::string& version = "1.0", bool withDigest = true) const
    {
        return entry("Synth", "app", version, "synth-" + version + ".zip", withDigest);
    }
    ComponentInfo fx(const std::string& archive = "fx.zip", const std::string& version = "1.0",
                     bool withDigest = true) const
    {
        auto c = entry("SynthFX", "plugin", version, archive, withDigest);
        c.executableName = "SynthFX.vst3";
        c.displayName = "Synth FX";
        c.installsWith = "Synth";
        return c;
    }
    ComponentInfo clap(bool withDigest = false) const
    {
        auto c = entry("SynthClap", "plugin", "1.0", "clap.zip", withDigest);
        c.executableName = "SynthClap.clap";
        c.installsWith = "Synth";
        return c;
    }
    std::vector<ComponentInfo> synthWithCompanions(const std::string& version = "1.0") const
    {
        return {synth(version), fx(), clap()};
    }

    // Installs straight through the packager, as an earlier run of the hub would have.
    void preinstall(const std::vector<ComponentInfo>& components) const
    {
        Ostrel::Packager::Manifest manifest;
        manifest.components = components;
        const auto outcomes = Ostrel::Packager::runStage(
            Ostrel::Packager::planStage(manifest, paths, Ostrel::Packager::currentTarget()), paths, {}, {}, nullptr);
        for (const auto& outcome : outcomes)
            ASSERT_NE(outcome.status, "failed") << outcome.name << ": " << outcome.error;
    }

    // Configures the catalogue while a pass seems to run, so that the sweep configure starts stays put.
    void configureQuietly(std::vector<ComponentInfo> catalogue)
    {
        hub->setOperation("", "downloading", "", Ostrel::Packager::DownloadFailureKind::unknown, "", false);
        hub->configure(std::move(catalogue));
        hub->setOperation("", "idle", "", Ostrel::Packager::DownloadFailureKind::unknown, "", false);
    }

    // Runs everything posted to the message thread so far.
    static void drainPosted()
    {
        bool drained = false;
        kesp::Threads::callAsync([&] { drained = true; });
        kesp::Testing::pumpUntil([&] { return drained; });
    }

    // Waits until the running pass has ended, then runs what it posted.
    HubOperation finishPass()
    {
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return !isRunningPhase(hub->getState().operation.phase); },
                                             std::chrono::seconds(120)));
        drainPosted();
        return hub->getState().operation;
    }

    std::string log() const { return Ostrel::Packager::Testing::readFile(logPath()); }
    size_t countInLog(const std::string& text) const
    {
        const auto all = log();
        size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }
    bool waitForLog(const std::string& text, size_t times = 1) const
    {
        return kesp::Testing::pumpUntil([&] { return countInLog(text) >= times; }, std::chrono::seconds(120));
    }

    Ostrel::Packager::Testing::IsolatedHome home;
    Ostrel::Packager::Testing::HttpServer server{served()};
    Paths paths{home.installRoot(), home.dir.path() / "apps", home.dir.path() / "vst3", "",
                home.dir.path() / "clap"};
    std::unique_ptr<AppHubApi> hub = std::make_unique<AppHubApi>(paths);

private:
    void writeScript(const fs::path& path) const
    {
        Ostrel::Packager::Testing::writeFile(path, "#!/bin/sh\necho \"$0\" >> '" + launchLog().string() + "'\n");
        fs::permissions(path, fs::perms(0755));
    }
};

} // namespace ostrel::Testing
