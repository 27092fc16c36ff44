/*
 * Builds the hub's main window around a page that can start loading before the window exists.
 * prepareFirstPage makes the page, whose bridge holds its requests; Ui takes that page or makes a
 * new one, binds the commands and then releases the requests. Root stacks the web page over an
 * animated glyph background, which starts when the first load ends or its time runs out. The
 * launcher's callbacks lead through Ui to the hero videos and ripples drawn in that background.
 */
#include "hub/ui.h"

#include "hub/external_link_guard.h"
#include "kesp/core/file.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/threads.h"
#include "kesp/gpu/device.h"
#include "kesp/resources/resources.h"
#include "quor/json_reflector.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace ostrel::hub
{
namespace
{
kesp::Graphics::WebView::Options pageOptions()
{
    auto options = kesp::Graphics::fromResEmbed("Ostrel");
    options.probeDevServer = false;
    options.developerExtras = false;
    // The glyph background shows through the page.
    options.transparentBackground = true;
    // The page loads before its window exists; until it has, the background shows through as it would anyway.
    options.drawAfterFirstLoad = true;
    options.contextMenu = false;
    options.acceptsFirstMouse = true;
    return options;
}
} // namespace

namespace detail
{
kesp::Graphics::WindowOptions mainWindowOptions()
{
    kesp::Graphics::WindowOptions options;
    options.title = "Ostrel";
    options.width = 1088;
    options.height = 688;
    options.minimumWidth = 960;
    options.minimumHeight = 640;
    using Style = kesp::Graphics::WindowStyle;
    options.styles = {Style::Titled, Style::Closable, Style::Miniaturizable, Style::Resizable,
                      Style::FullSizeContentView};
    options.showTitle = false;
    options.transparentTitleBar = true;
    options.titleBarSeparator = false;
    options.trafficLightPosition = kesp::Geometry::Point<float>{10, 11};
    options.backgroundColour = std::array<float, 4>{0, 0, 0, 1};
    // Closing hides the window, which is what the residency listens for; the window itself lives
    // as long as its Ui.
    options.hideOnClose = true;
    return options;
}

// The name becomes a file name in the caches directory, so it may hold no separator and no two
// dots in a row: "intro_2.mp4" passes, "a/b.mp4" and "a..b" do not. An empty name passes too;
// showHeroVideo returns on it earlier.
bool isHeroVideoName(std::string_view name)
{
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    return std::all_of(name.begin(), name.end(), allowed) && name.find("..") == std::string_view::npos;
}

kesp::FilePath heroVideoPath(const std::string& name)
{
    return kesp::Files::getCachesDirectory().getChild("Ostrel").getChild("app-videos").getChild(name);
}
} // namespace detail

Root::Root() : glyphBackground(BackgroundStart::whenAsked), webView(pageOptions())
{
    // Added before the web view so that it lies beneath the transparent page.
    addChildView(glyphBackground);
    addChildView(webView);
    installExternalLinkGuard(webView);
    webView.onNavigationFinished = [this](const std::string&) { firstLoadEnded(); };
    webView.onNavigationFailed = [this](const std::string&) { firstLoadEnded(); };
    // A load that neither finishes nor fails must not hold the background back for ever. The timer
    // can fire after the root is gone, hence the weak pointer.
    kesp::Threads::callAfterDelay(firstLoadBudget, [root = weakThis.getWeakPointer()] {
        if (auto* self = root.get())
            self->firstLoadEnded();
    });
}

Root::~Root()
{
    // What waited for the load still has to run: a page put away early must not leave it undone.
    for (auto& task : std::exchange(afterLoad, {}))
        task();
}

// Once the load has ended the task runs inside this call; before that it waits for firstLoadEnded
// or the destructor, whichever comes first.
void Root::afterFirstLoad(std::function<void()> task)
{
    if (loaded)
        task();
    else
        afterLoad.push_back(std::move(task));
}

void Root::firstLoadEnded()
{
    // Finish, failure and timer can each arrive, and later navigations report again, but the first
    // one alone does the work. The flag is set before the tasks run, so a task that calls
    // afterFirstLoad has its own task run at once.
    if (std::exchange(loaded, true))
        return;
    kesp::log("[hub] the page's first load ended: the background starts");
    glyphBackground.start();
    for (auto& task : std::exchange(afterLoad, {}))
        task();
}

void Root::resized()
{
    const auto bounds = getLocalBounds();
    glyphBackground.setBounds({0, 0, bounds.width, bounds.height});
    webView.setBounds({0, 0, bounds.width, bounds.height});
}

Page::Page() : bridge(root.webView)
{
    // The page can send requests before a Ui has bound any command; they wait until its
    // constructor releases them.
    bridge.holdRequests();
}

namespace
{
// Message thread only.
std::unique_ptr<Page> preparedPage;

std::unique_ptr<Page> makePage()
{
    // The device is made on a worker while the page loads, never in the way of the window's first paint.
    kesp::GPU::Device::createInBackground();
    return std::make_unique<Page>();
}

std::unique_ptr<Page> takePage()
{
    // Moving out leaves the pointer null, so a prepared page is handed out once and a later Ui
    // gets a fresh one.
    if (preparedPage)
        return std::move(preparedPage);
    return makePage();
}
} // namespace

void prepareFirstPage()
{
    if (!preparedPage)
        preparedPage = makePage();
    kesp::log("[hub] the page is loading");
}

// Destroying the page also runs the tasks still waiting in its root. Nothing happens when no page
// is prepared or a Ui has already taken it.
void dropPreparedPage()
{
    preparedPage.reset();
}

// The page comes first because root and bridge are initialised from it, and the window before the
// residency that takes over its events. The members' declaration order has to keep to this.
Ui::Ui(HubApi& api, std::function<void()> onPutAway)
    : api(api), page(takePage()), root(page->root), bridge(page->bridge), window(detail::mainWindowOptions()),
      residency(window, TrayResidency::Mode::tray, std::move(onPutAway))
{
    bridge.getBridge().bind(api);
    detail::logPageReads(bridge.getBridge().commands, api);
    window.setContentView(&root);
    installApplicationMenuBar(window);
    api.launcher.onHeroVideo = [this](const std::string& name) { showHeroVideo(name); };
    api.launcher.onRipple = [this](float x, float y) { ripple(x, y); };
    window.events.onActivationChanged = [this](bool active) {
        // Follows visibility and not activity: a window that loses the focus but stays on screen
        // goes on moving.
        root.glyphBackground.setAnimating(window.isVisible());
        onActivationChanged(active);
    };
    // Every command is bound: what the page asked before runs now, in order.
    bridge.releaseRequests();
}

Ui::~Ui()
{
    // The api is the caller's and can outlive this object, which the callbacks capture. They
    // become do-nothing functions and not empty ones, since calling an empty std::function throws.
    api.launcher.onHeroVideo = [](const std::string&) {};
    api.launcher.onRipple = [](float, float) {};
}

void Ui::showHeroVideo(const std::string& name)
{
    detail::showHeroVideo(root.glyphBackground, name);
}

void Ui::ripple(float x, float y)
{
    detail::startRipple(root.glyphBackground, x, y);
}

namespace detail
{
// The commands run long after this returns: they share ownership of the log state, but hold the
// api by reference, so it must outlive the table.
void logPageReads(Quor::Detail::CommandTable& commands, HubApi& api)
{
    // The page may ask from more than one thread; each line is written once per change all the same.
    struct Seen
    {
        std::atomic<bool> signInState{false};
        // No real count is -1, so the first answer is logged even when it has no products.
        std::atomic<int> products{-1};
    };
    auto seen = std::make_shared<Seen>();
    commands.addCommand("auth.getState", [&api, seen](const Quor::Json::Value&) {
        auto state = Quor::toJson(api.auth.getState());
        if (!seen->signInState.exchange(true))
            kesp::log("[hub] the page asked for the sign-in state");
        return state;
    });
    commands.addCommand("appHub.getState", [&api, seen](const Quor::Json::Value&) {
        const auto state = api.appHub.getState();
        const int count = int(state.products.size());
        // The exchange stores the new count and returns the old one in one step, so of two threads
        // bringing the same new count just one logs it. The count alone is compared: going from 3
        // products to 3 others writes nothing.
        if (seen->products.exchange(count) != count)
        {
            std::string names;
            for (const auto& product : state.products)
                names += (names.empty() ? "" : ", ") + product.id;
            kesp::log("[hub] the page shows ", count, " products: ", kesp::textForLog(names, 2000));
        }
        return Quor::toJson(state);
    });
}

// Fades out whatever is showing, then fades in the named video, opening it on first use. An empty
// name just fades out.
void showHeroVideo(GlyphBackgroundView& background, const std::string& name)
{
    if (name == background.heroName)
        return;
    // Set before the video is known to open, so a name that fails below is not tried again until
    // another name or a ripple replaces it.
    background.heroName = name;
    background.fadeRate = 5.0f;
    for (auto& video : background.heroVideos)
        video->target = 0;
    if (name.empty())
        return;
    // Videos once opened stay in the list, so showing one again needs no second extraction or
    // open.
    for (auto& video : background.heroVideos)
        if (video->name == name)
        {
            video->target = 1;
            return;
        }
    if (!detail::isHeroVideoName(name))
        return;
    const auto bytes = res_embed::getResource(name, "HubAppVideos");
    if (bytes.size() == 0)
    {
        kesp::log("[hub] no embedded hero video named: " + kesp::textForLog(name));
        return;
    }
    const auto path = detail::heroVideoPath(name);
    try
    {
        const kesp::File file(path);
        // The stream opens a path, so the embedded bytes need a copy on disk. It is reused between
        // runs while its size matches; a missing or cut-off copy is written anew.
        if (!file.exists() || file.getSize() != bytes.size())
            kesp::Files::writeFile(path, bytes);
    }
    catch (const std::exception& e)
    {
        kesp::log("[hub] hero video extract failed: ", kesp::textForLog(e.what()));
        return;
    }
    auto video = std::make_unique<HeroVideo>();
    video->name = name;
    if (!video->stream.open(path, {4, 536870912}))
    {
        kesp::log("[hub] hero video refused to open: " + kesp::textForLog(name));
        return;
    }
    video->clock.loop = true;
    video->clock.play();
    background.heroVideos.push_back(std::move(video));
}

void startRipple(GlyphBackgroundView& background, float x, float y)
{
    kesp::log("[launcher] ripple at " + std::to_string(x) + ", " + std::to_string(y));
    auto& slot = background.ripples[size_t(background.nextRipple)];
    // The slots are used in the order 0, 1, 2, 0, so a fourth ripple takes the place of the
    // oldest.
    background.nextRipple = (background.nextRipple + 1) % 3;
    // Clamped first and then turned upside down: a y of 0.25 becomes 0.75, and 1.2 is cut to 1 and
    // becomes 0.
    slot.origin = {std::clamp(x, 0.0f, 1.0f), 1 - std::clamp(y, 0.0f, 1.0f)};
    slot.birth = background.elapsed;
    // With the name forgotten, asking for the video that was showing is no longer taken for a
    // repeat and brings it back.
    background.heroName.clear();
    // The videos make way for the ripple at over three times the rate showHeroVideo uses.
    background.fadeRate = 16.0f;
    for (auto& video : background.heroVideos)
        video->target = 0;
}

} // namespace detail

} // namespace ostrel::hub
