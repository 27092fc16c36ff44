// The hub's main window with everything in it: the window, its content `Root` (the glyph background with
// the page's web view on top), the page's command bridge over the whole page API, the tray residency
// that makes closing and quitting put the window away, and the application's menu shortcuts. It also
// serves two page requests: a preview video behind the page and a ripple where an app was launched.
// Created when the hub surfaces its window, destroyed when it drops it. Message thread.
//
//   auto ui = std::make_unique<ostrel::hub::Ui>(hubApi, [] { dropTheWindowLater(); });
//   ui->residency.surface();
//   // the close button or Ctrl+Q: hidden, the callback called; the process lives on
#pragma once

#include "hub/glyph_background_view.h"
#include "ostrel/api/hub_api.h"
#include "hub/tray_residency.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/graphics/window.h"
#include "kesp/webview/web_view.h"
#include "kesp/webview/web_view_bridge.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::hub
{

// The window's content: the glyph background below, the page above it, both filling the window.
class Root : public kesp::Graphics::View
{
  public:
    // Starts loading the page at app://local/index.html from the embedded group "Ostrel". The background
    // starts drawing once the page's first load has ended (loaded or failed), or after firstLoadBudget:
    // its first frames build programs on the message thread, where the page's load is served.
    Root();
    ~Root() override;
    void resized() override;

    // Runs `task` once the page's first load has ended, at once when it has, or as the page goes before.
    // Message thread.
    void afterFirstLoad(std::function<void()> task);
    bool hasLoaded() const { return loaded; }

    static constexpr kesp::Time::MS firstLoadBudget{30000};

    GlyphBackgroundView glyphBackground;
    kesp::Graphics::WebView webView;

  private:
    void firstLoadEnded();

    bool loaded = false;
    std::vector<std::function<void()>> afterLoad;
    kesp::WeakPointerFactory<Root> weakThis{this};
};

// The window's content with the page's bridge. It may start ahead of its window: the page loads at once
// and its requests wait until a Ui binds the API to the bridge.
struct Page
{
    Page();

    Root root;
    kesp::Graphics::WebViewBridge bridge;
};

// Starts the first window's page and the GPU device's creation (on a worker) before the hub opens, so that
// both run beside the start-up pass; the next Ui takes the page. Message thread.
void prepareFirstPage();
// Drops a prepared page that no Ui took (the hub quit before its window opened). Message thread.
void dropPreparedPage();

class Ui
{
  public:
    // Builds and, unless headless, shows the window. onPutAway runs each time the window is put away or
    // hidden. The API outlives the Ui.
    Ui(HubApi& api, std::function<void()> onPutAway);
    // Puts do-nothing launcher hooks back first, so a late page request reaches nothing.
    ~Ui();
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    // Called with the window's new activation state after the background's animation follows the
    // window's visibility. The owner may replace it.
    std::function<void(bool)> onActivationChanged = [](bool) {};
    HubApi& api;
    // The prepared page when there is one, else a new one.
    std::unique_ptr<Page> page;
    Root& root;
    kesp::Graphics::WebViewBridge& bridge;
    kesp::Graphics::Window window;
    TrayResidency residency;

    // The page's requests: a preview video by name ("" for none), a ripple at fractions of the page.
    void showHeroVideo(const std::string& name);
    void ripple(float x, float y);
};

namespace detail
{
kesp::Graphics::WindowOptions mainWindowOptions();
// Puts the page's reads of the sign-in state and of the catalogue in the log: the first read of the sign-in
// state ("[hub] the page asked for the sign-in state"), and each catalogue read whose product count changed
// ("[hub] the page shows 5 products: a, b, …"). Start-up timing and the end-to-end checks rely on them.
void logPageReads(Quor::Detail::CommandTable& commands, HubApi& api);
// Letters, digits, '.', '_' and '-', and no "..".
bool isHeroVideoName(std::string_view name);
// Where an embedded video is extracted: the caches folder, "Ostrel", "app-videos", the name.
kesp::FilePath heroVideoPath(const std::string& name);
// The hero-video request on the background: fades every video out and, for a known embedded name,
// extracts it to its cache file once and fades it in. Failures are logged, never reported.
void showHeroVideo(GlyphBackgroundView& background, const std::string& name);
// Logs the request, takes the next of the three ripple slots in turn and fades the videos out quickly.
void startRipple(GlyphBackgroundView& background, float x, float y);
} // namespace detail

} // namespace ostrel::hub
