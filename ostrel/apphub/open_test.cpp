/*
 * Drives openProduct through the HubTest fixture: one test covers a launch that works, the other
 * the ids that cannot be opened. Both judge by what is left behind, namely recorded events, calls
 * of onCloseUI, log lines and the launch log. Opening finishes later than the call, so the first
 * test pumps the message loop until the effects show, and the second destroys the hub and drains
 * what was posted before it looks.
 */
#include "ostrel/apphub/app_hub_testing.h"

#include "ostrel/analytics/event_recorder_testing.h"
#include "quor/json.h"

#include <thread>

namespace ostrel::Testing
{
namespace
{

using analytics::Testing::EventRecorder;

// Counts newlines, so a line still without its line end is not yet a launch.
size_t launches(const fs::path& launchLog)
{
    const auto text = Ostrel::Packager::Testing::readFile(launchLog);
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(HubTest, OpeningStartsTheAppDetachedThenPutsTheWindowAwayAndReportsTheInstalledVersion)
{
    preinstall({synth("1.0")});
    // The catalogue has moved on, and its build cannot be had: the app stays at the installed version.
    auto unreachable = synth("2.0");
    unreachable.variants[0].archiveUrl = url("gone.zip");
    configureQuietly({unreachable});

    EventRecorder recorder;
    std::vector<size_t> eventsAtClose;
    hub->onCloseUI = [&] { eventsAtClose.push_back(recorder.events().size()); };
    hub->openProduct({"Synth"});
    hub->openProduct({"Synth"}); // waits for the first launch, then launches again
    // Waits for both signals, since the event and the started program's log line need not arrive
    // together.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return recorder.events().size() == 2 && launches(launchLog()) == 2; }));

    // The second window close sees one event, so each close came before its own launch's event.
    EXPECT_EQ(eventsAtClose, (std::vector<size_t>{0, 1}));
    for (const auto& event : recorder.events())
    {
        EXPECT_EQ(event.name, "application_opened");
        EXPECT_EQ(Quor::Json::stringify(event.properties, 0), R"({"app_id":"Synth","app_version":"1.0"})");
        EXPECT_EQ(event.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(Ostrel::Packager::Testing::readFile(launchLog()),
              (paths.appsDir / "Synth.app/Contents/Linux/Synth\n").string() +
                  (paths.appsDir / "Synth.app/Contents/Linux/Synth\n").string());
    EXPECT_EQ(hub->getState().operation.phase, "idle");
}

TEST_F(HubTest, WhatCannotBeOpenedIsOnlyLogged)
{
    preinstall({entry("Mute", "app", "1.0", "mute.zip")});
    fs::create_directories(paths.appsDir / "Drums.app/Contents/Linux"); // a folder without a marker
    auto plugin = fx();
    configureQuietly({synth(), entry("Drums", "app", "1.0", "drums.zip"), entry("Mute", "app", "1.0", "mute.zip"),
                      plugin});

    struct Case
    {
        std::string id;
        std::string line;
    };
    // Drums has a folder but no marker and reads as Synth does with nothing on disk: the folder
    // alone does not count as installed.
    const std::vector<Case> cases = {
        {"Nothing", "[app-hub] cannot open 'Nothing' — not in the catalog"},
        {"SynthFX", "[app-hub] cannot open 'SynthFX' — not in the catalog"},
        {"Synth", "[app-hub] cannot open 'Synth' — not installed"},
        {"Drums", "[app-hub] cannot open 'Drums' — not installed"},
        {"Mute", "[app-hub] could not open 'Mute' (" + (paths.appsDir / "Mute.app").string() + ")"},
    };
    EventRecorder recorder;
    bool closed = false;
    hub->onCloseUI = [&] { closed = true; };
    for (const auto& c : cases)
        hub->openProduct({c.id});
    hub.reset(); // joins the last launch
    // Runs late callbacks now, so that a stray close or event would fail the checks below.
    drainPosted();
    for (const auto& c : cases)
        EXPECT_EQ(countInLog(c.line), 1u) << c.line << "\n" << log();
    EXPECT_FALSE(closed);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(fs::exists(launchLog()));
}

} // namespace
} // namespace ostrel::Testing
