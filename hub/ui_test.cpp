// The main window on the private X server with its page from the embedded group, and the page's two
// requests on the glyph background: hero videos extracted from their embedded bytes and ripples.
#include "hub/ui.h"

#include "hub/hub_testing.h"
#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/gpu/device.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/video/video_testing.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/log_testing.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ostrel::hub
{
namespace
{
using namespace std::chrono_literals;

bool pumpUntil(const std::function<bool()>& done)
{
    // Every web view starts WebKit's processes; a loaded machine can take long to load a page.
    return kesp::Testing::pumpUntil(done, 120s);
}

// What the page reads, as its bridge runs the command.
Quor::Json::Value pageRead(const Quor::Bridge& bridge, const char* command)
{
    Quor::Json::Value answer;
    bridge.commands.dispatchAsync(command, {}, [&](const Quor::Json::Value& result, const std::string* error) {
        EXPECT_EQ(error, nullptr) << *error;
        answer = result;
    });
    return answer;
}

TEST(PageReads, TheFirstSignInStateReadAndEachNewProductCountReachTheLog)
{
    kesp::Testing::TemporaryFolder folder;
    Ostrel::Packager::Paths layout;
    layout.root = folder.path() / "root";
    HubApi api(kesp::FilePath((folder.path() / "storage.json").string()), layout);
    Quor::Bridge bridge;
    bridge.bind(api);
    detail::logPageReads(bridge.commands, api);
    analytics::Testing::LogFile log;

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(pageRead(bridge, "auth.getState").asObject().at("status").asString(), "SignedOut");
    EXPECT_EQ(log.count("[hub] the page asked for the sign-in state"), 1);

    EXPECT_EQ(pageRead(bridge, "appHub.getState").asObject().at("products").asArray().size(), 0u);
    std::vector<Ostrel::Packager::ComponentInfo> catalogue(3);
    catalogue[0].name = "velnik";
    catalogue[0].kind = "app";
    catalogue[1].name = "velnik-vst3";
    catalogue[1].kind = "plugin";
    catalogue[1].installsWith = "velnik";
    catalogue[2].name = "fendra";
    catalogue[2].kind = "app";
    api.appHub.configure(catalogue);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(pageRead(bridge, "appHub.getState").asObject().at("products").asArray().size(), 2u);
    EXPECT_EQ(log.count("[hub] the page shows 0 products: \n"), 1) << log.text();
    EXPECT_EQ(log.count("[hub] the page shows 2 products: velnik, fendra\n"), 1) << log.text();
    EXPECT_EQ(log.count("[hub] the page shows"), 2) << log.text();
}

class MainWindow : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { Testing::startDesktop(); }

    void SetUp() override
    {
        ASSERT_TRUE(kesp::Apps::native::isToolkitReady()) << "no X server for the toolkit";
        ui = std::make_unique<Ui>(api, [this] { ++putAway; });
        ui->residency.surface();
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));
    }

    void TearDown() override
    {
        ui.reset();
        kesp::Apps::setDockIconVisible(true);
    }

    GtkWidget* widget() const { return static_cast<GtkWidget*>(ui->window.getNativeHandle()); }

    std::string script(const std::string& source)
    {
        std::string answer;
        bool done = false;
        ui->root.webView.evaluateJavaScript(source, [&](const std::string& result, const std::string&) {
            answer = result;
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        return answer;
    }

    Testing::TestPage page;
    HubApi api;
    int putAway = 0;
    std::unique_ptr<Ui> ui;
};

TEST_F(MainWindow, IsTheOstrelWindowOverTheEmbeddedPage)
{
    // The private screen is smaller than the window, so its size is checked by the host's test.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(widget())), "Ostrel");
    ASSERT_TRUE(pumpUntil([&] { return ui->root.getBounds().width > 0; }));
    for (auto* child : ui->root.getChildren())
        EXPECT_EQ(child->getBounds(), ui->root.getLocalBounds());
    EXPECT_EQ(ui->root.getChildren().front(), &ui->root.glyphBackground);
    EXPECT_EQ(ui->root.getChildren().back(), &ui->root.webView);

    EXPECT_EQ(ui->root.webView.getInitialUrl(), "app://local/index.html");
    ASSERT_TRUE(pumpUntil([&] { return script("document.title") == "Hub test page"; }));
    EXPECT_EQ(script("location.href"), "app://local/index.html");
}

TEST_F(MainWindow, ClosingPutsItAwayAndSurfacingBringsItBack)
{
    // Some frames first, so that the background has an age to keep.
    ASSERT_TRUE(pumpUntil([&] { return ui->root.glyphBackground.elapsed > 0.5f; }));
    gtk_window_close(GTK_WINDOW(widget()));
    ASSERT_TRUE(pumpUntil([&] { return !ui->window.isVisible(); }));
    kesp::Testing::pumpFor(100ms);
    EXPECT_EQ(putAway, 1);
    EXPECT_FALSE(kesp::Apps::isDockIconVisible());

    const float ageWhenHidden = ui->root.glyphBackground.elapsed;
    ui->residency.surface();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget()); }));
    EXPECT_TRUE(kesp::Apps::isDockIconVisible());
    EXPECT_EQ(putAway, 1);

    // The background animates again, and its age goes on from where it was.
    auto& background = ui->root.glyphBackground;
    ASSERT_TRUE(pumpUntil([&] { return background.elapsed != ageWhenHidden; }));
    EXPECT_GT(background.elapsed, ageWhenHidden);
}

TEST_F(MainWindow, PageRequestsReachTheBackgroundUntilTheWindowIsGone)
{
    ASSERT_TRUE(pumpUntil([&] { return script("typeof window.kesp") == "object"; }));
    ::testing::internal::CaptureStdout();
    script("window.kesp.invoke('launcher.ripple', {x: 0.25, y: 0.75}); 1");
    const bool arrived = pumpUntil([&] { return ui->root.glyphBackground.nextRipple == 1; });
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    EXPECT_NE(output.find("[launcher] ripple at 0.250000, 0.750000\n"), std::string::npos) << output;
    EXPECT_EQ(ui->root.glyphBackground.ripples[0].origin, (std::array<float, 2>{0.25f, 0.25f}));

    ui.reset();
    ::testing::internal::CaptureStdout();
    api.launcher.setHeroVideo({"clip.mp4"});
    api.launcher.ripple({0.5f, 0.5f});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The first window's page asks for the sign-in state, as the hub's does, and says so in its title once
// answered.
constexpr const char* askingPage = R"(<!doctype html><title>waiting</title><script>
window.kesp.invoke("auth.getState").then(function (state) { document.title = "answered " + state.status; });
</script>)";

// Fails the death test's child with a reason on its error output.
void require(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "failed: %s\n", what);
        std::_Exit(1);
    }
}

// The device must not exist yet when this runs, so it runs in a process of its own: the window comes up
// and its page is answered while the device's creation is held, and the background draws once it is made.
void firstWindowWhileTheDeviceIsHeld()
{
    require(Testing::startDesktop(), "no X server for the toolkit");
    Testing::TestPage testPage;
    res_embed::registerEntries({{askingPage, std::strlen(askingPage), "index.html", "Ostrel"}});
    kesp::GPU::Testing::holdDeviceCreation();
    prepareFirstPage();
    require(!kesp::GPU::Device::isReady(), "the device is made in the background");

    HubApi api;
    auto ui = std::make_unique<Ui>(api, [] {});
    ui->residency.surface();
    const auto title = [&] {
        std::string answer;
        bool done = false;
        ui->root.webView.evaluateJavaScript("document.title", [&](const std::string& result, const std::string&) {
            answer = result;
            done = true;
        });
        kesp::Testing::pumpUntil([&] { return done; }, 10s);
        return answer;
    };
    require(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(ui->window.getNativeHandle())); }),
            "the window shows while the device is being made");
    require(pumpUntil([&] { return title() == "answered SignedOut"; }),
            "the page is answered while the device is being made");
    require(!kesp::GPU::Device::isReady() && !ui->root.glyphBackground.isGpuPrepared(),
            "the device was still held when the page was answered");

    kesp::GPU::Testing::releaseDeviceCreation();
    require(pumpUntil([&] { return ui->root.glyphBackground.isGpuPrepared(); }), "the background is prepared");
    require(pumpUntil([&] { return ui->root.glyphBackground.elapsed > 0; }), "the background animates");
    ui.reset();
    std::fprintf(stderr, "served before the device\n");
    std::_Exit(0);
}

TEST(FirstWindow, ThePageIsServedWhileTheGpuDeviceIsStillBeingMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstWindowWhileTheDeviceIsHeld(), ::testing::ExitedWithCode(0), "served before the device");
}

// A loopback server that takes connections, says "held" for each and never answers; its end closes them.
struct HoldingServer
{
    HoldingServer()
        : process({"python3", "-c",
                   "import socket\n"
                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)\n"
                   "print(s.getsockname()[1], flush=True)\n"
                   "held = []\n"
                   "while True:\n"
                   "    held.append(s.accept()[0]); print('held', flush=True)\n"})
    {
        port = process.readLine(60000);
    }
    kesp::Testing::ChildProcess process;
    std::string port;
};

// The page's title once its page has answered; the message loop serves the page meanwhile.
std::string pageTitle(Ui& ui)
{
    std::string title;
    bool done = false;
    ui.root.webView.evaluateJavaScript("document.title", [&](const std::string& result, const std::string&) {
        title = result;
        done = true;
    });
    kesp::Testing::pumpUntil([&] { return done; }, 10s);
    return title;
}

// The background's first frames build its programs on the message thread, which serves the page's load:
// it waits until that load has ended, here held open by an image that never arrives, whatever the device.
TEST(FirstWindow, TheBackgroundStartsOnlyOnceThePagesFirstLoadHasEnded)
{
    ASSERT_TRUE(Testing::startDesktop()) << "no X server for the toolkit";
    ASSERT_TRUE(kesp::GPU::Device::waitUntilReady(kesp::Time::MS(120000)));
    auto server = std::make_unique<HoldingServer>();
    ASSERT_FALSE(server->port.empty());
    Testing::TestPage testPage;
    const std::string page = "<!doctype html><title>waiting</title><script>document.title = 'ran';</script>"
                             "<img src=\"http://127.0.0.1:" + server->port + "/held.png\">";
    res_embed::registerEntries({{page.data(), page.size(), "index.html", "Ostrel"}});
    HubApi api;
    auto ui = std::make_unique<Ui>(api, [] {});
    ui->residency.surface();
    bool asked = false;
    ui->root.afterFirstLoad([&] { asked = true; });

    ASSERT_TRUE(pumpUntil([&] { return pageTitle(*ui) == "ran"; }));
    ASSERT_EQ(server->process.readLine(60000), "held");
    // Ticks of the window's clock pass meanwhile; none of them may start the background.
    kesp::Testing::pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(ui->root.hasLoaded());
    EXPECT_FALSE(asked);
    EXPECT_FALSE(ui->root.glyphBackground.isStarted());
    EXPECT_FALSE(ui->root.glyphBackground.isGpuPrepared());
    EXPECT_EQ(ui->root.glyphBackground.elapsed, 0.0f);

    // The image fails with its server: the load ends, and the background prepares and animates.
    server.reset();
    EXPECT_TRUE(pumpUntil([&] { return ui->root.glyphBackground.isGpuPrepared(); }));
    EXPECT_TRUE(ui->root.hasLoaded());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(pumpUntil([&] { return ui->root.glyphBackground.elapsed > 0; }));
    bool askedLate = false;
    ui->root.afterFirstLoad([&] { askedLate = true; });
    EXPECT_TRUE(askedLate);
    ui.reset();
}

// A window put away while its page still loads: what waited for the load runs as the page goes.
TEST(FirstWindow, WhatWaitsForThePagesFirstLoadRunsWhenThePageGoesFirst)
{
    ASSERT_TRUE(Testing::startDesktop()) << "no X server for the toolkit";
    HoldingServer server;
    ASSERT_FALSE(server.port.empty());
    Testing::TestPage testPage;
    const std::string page = "<!doctype html><title>waiting</title><img src=\"http://127.0.0.1:" + server.port +
                             "/held.png\">";
    res_embed::registerEntries({{page.data(), page.size(), "index.html", "Ostrel"}});
    HubApi api;
    auto ui = std::make_unique<Ui>(api, [] {});
    ui->residency.surface();
    int ran = 0;
    ui->root.afterFirstLoad([&] { ++ran; });
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(*ui) == "waiting"; }));
    ASSERT_EQ(server.process.readLine(60000), "held");
    kesp::Testing::pumpUntil([] { return false; }, 500ms);
    ASSERT_FALSE(ui->root.hasLoaded());
    EXPECT_EQ(ran, 0);
    ui.reset();
    EXPECT_EQ(ran, 1);
}

// The page's requests on the background alone, on lavapipe.
class BackgroundRequests : public kesp::GPU::Testing::GpuTest
{
  protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        cacheBefore = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    }

    void TearDown() override
    {
        setenv("XDG_CACHE_HOME", cacheBefore.c_str(), 1);
        GpuTest::TearDown();
    }

    std::filesystem::path videoFile(const std::string& name) const
    {
        return cache.path() / "Ostrel" / "app-videos" / name;
    }

    kesp::Testing::TemporaryFolder cache;
    std::string cacheBefore;
    GlyphBackgroundView background;
};

TEST_F(BackgroundRequests, RipplesTakeTheThreeSlotsInTurnWithClampedOrigins)
{
    background.update(10.0, 0.016, std::nullopt);
    background.update(12.5, 0.016, std::nullopt);
    background.heroName = "something";
    struct Case
    {
        float x, y;
        int slot;
        std::array<float, 2> origin;
        const char* line;
    };
    const Case cases[] = {
        {0.25f, 0.75f, 0, {0.25f, 0.25f}, "[launcher] ripple at 0.250000, 0.750000\n"},
        {1.4f, -0.2f, 1, {1, 1}, "[launcher] ripple at 1.400000, -0.200000\n"},
        {-3, 2, 2, {0, 0}, "[launcher] ripple at -3.000000, 2.000000\n"},
        {0.5f, 0.5f, 0, {0.5f, 0.5f}, "[launcher] ripple at 0.500000, 0.500000\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        ::testing::internal::CaptureStdout();
        detail::startRipple(background, c.x, c.y);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(output.ends_with(c.line)) << output;
        EXPECT_EQ(background.ripples[size_t(c.slot)].origin, c.origin);
        EXPECT_DOUBLE_EQ(background.ripples[size_t(c.slot)].birth, 2.5);
        EXPECT_EQ(background.nextRipple, (c.slot + 1) % 3);
        EXPECT_EQ(background.heroName, "");
        EXPECT_EQ(background.fadeRate, 16.0f);
    }
}

TEST_F(BackgroundRequests, BadOrUnknownNamesMakeNoFile)
{
    struct Case
    {
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"a/b.mp4", ""},
        {"a b.mp4", ""},
        {"..", ""},
        {"x..mp4", ""},
        {"unknown.mp4", "[hub] no embedded hero video named: unknown.mp4\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        detail::showHeroVideo(background, c.name);
        const std::string output = ::testing::internal::GetCapturedStdout();
        if (*c.line)
            EXPECT_TRUE(output.ends_with(c.line)) << output;
        else
            EXPECT_EQ(output, "");
        EXPECT_EQ(background.heroName, c.name);
        EXPECT_TRUE(background.heroVideos.empty());
        EXPECT_FALSE(std::filesystem::exists(cache.path() / "Ostrel")) << c.name;
    }
    // The same name again does nothing, not even its log line.
    ::testing::internal::CaptureStdout();
    detail::showHeroVideo(background, "unknown.mp4");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(BackgroundRequests, AVideoIsExtractedOnceAndFadesInAfterItsFirstFrame)
{
    // One of the hub's own hero videos.
    const auto embedded = res_embed::getResource("fendra.mp4", "HubAppVideos");
    ASSERT_GT(embedded.size(), 0u);
    detail::showHeroVideo(background, "fendra.mp4");
    ASSERT_EQ(background.heroVideos.size(), 1u);
    const auto& video = *background.heroVideos.front();
    EXPECT_EQ(video.name, "fendra.mp4");
    EXPECT_EQ(video.target, 1.0f);
    EXPECT_TRUE(video.clock.loop);
    EXPECT_TRUE(video.clock.playing);
    const std::string written = kesp::Files::readFile(kesp::FilePath(videoFile("fendra.mp4").string()));
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));

    ASSERT_TRUE(pumpUntil([&] { return video.stream.counters().decoded > 0; }));
    background.update(0, 0.05, std::nullopt);
    EXPECT_NEAR(video.opacity, 1 - std::exp(-0.25f), 1e-5);

    // Another name fades it out; its name again fades it back in without a second stream.
    detail::showHeroVideo(background, "");
    EXPECT_EQ(video.target, 0.0f);
    detail::showHeroVideo(background, "fendra.mp4");
    ASSERT_EQ(background.heroVideos.size(), 1u);
    EXPECT_EQ(video.target, 1.0f);

    // A file of the embedded size is taken as it is: the next extraction leaves these bytes alone.
    background.heroVideos.clear();
    background.heroName.clear();
    std::string same(embedded.size(), 'x');
    std::ofstream(videoFile("fendra.mp4"), std::ios::binary) << same;
    ::testing::internal::CaptureStdout();
    detail::showHeroVideo(background, "fendra.mp4");
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kesp::Files::readFile(kesp::FilePath(videoFile("fendra.mp4").string())), same);
    EXPECT_TRUE(output.ends_with("[hub] hero video refused to open: fendra.mp4\n")) << output;
    EXPECT_TRUE(background.heroVideos.empty());
}

TEST_F(BackgroundRequests, FadesFollowTheClockAndFadedVideosGo)
{
    auto waiting = std::make_unique<HeroVideo>();
    // A stream that has decoded nothing: the video must not fade in yet.
    auto script = std::make_shared<kesp::Video::Testing::ScriptedDecoder::Script>();
    script->holding = true;
    ASSERT_TRUE(waiting->stream.start(std::make_unique<kesp::Video::Testing::ScriptedDecoder>(script), {}));
    auto leaving = std::make_unique<HeroVideo>();
    leaving->target = 0;
    leaving->opacity = 0.5f;
    auto almostGone = std::make_unique<HeroVideo>();
    almostGone->target = 0;
    almostGone->opacity = 0.009f;
    background.heroVideos.push_back(std::move(waiting));
    background.heroVideos.push_back(std::move(leaving));
    background.heroVideos.push_back(std::move(almostGone));

    background.update(0, 0.05, std::nullopt);
    ASSERT_EQ(background.heroVideos.size(), 2u);
    EXPECT_EQ(background.heroVideos[0]->opacity, 0.0f);
    EXPECT_NEAR(background.heroVideos[1]->opacity, 0.5f * std::exp(-0.25f), 1e-6);
    // A long frame fades no further than 0.05 s would.
    background.update(1, 3.0, std::nullopt);
    EXPECT_NEAR(background.heroVideos[1]->opacity, 0.5f * std::exp(-0.5f), 1e-6);
    {
        std::lock_guard guard(script->mutex);
        script->holding = false;
    }
    script->changed.notify_all();
}

} // namespace
} // namespace ostrel::hub
