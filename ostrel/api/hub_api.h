// Everything the hub's page can call and hear: one API object per area, bound into the web view's bridge
// under the member's name ("appHub" + "getState" gives appHub.getState). The application owns one for its
// whole run; each main window binds it into its new bridge, so it must outlive every bridge it is bound to.
//
//     ostrel::HubApi hub;                      // the storage file under the user's data folder
//     kesp::Graphics::WebViewBridge bridge(webView);
//     bridge.getBridge().bind(hub);            // 48 commands and 7 events
//     hub.deepLink.post(ostrel::DeepLinkRoute::authDone);   // the page hears deepLink.received
//
// Commands run on the message thread. An event raised there reaches the bridge inside the raise; one raised
// on another thread becomes JSON inside the raise and reaches the bridge in a later turn of the message
// thread, because the web view may only be driven from there (binding and releasing a bridge stay on the
// message thread).
#pragma once

#include "kesp/core/file_path.h"
#include "ostrel/analytics/page_api.h"
#include "ostrel/api/browser_api.h"
#include "ostrel/api/launcher_api.h"
#include "ostrel/api/os_info_api.h"
#include "ostrel/api/storage_api.h"
#include "ostrel/api/version_api.h"
#include "ostrel/api/window_api.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/auth/auth_api.h"
#include "ostrel/marketing/feed.h"
#include "ostrel/packager/paths.h"
#include "quor/bridge.h"

namespace ostrel
{

// "<Application Support>/Ostrel/Ostrel/storage.json".
kesp::FilePath defaultStorageFile();

struct HubApi
{
    // The app hub over the shared install layout.
    explicit HubApi(kesp::FilePath storageFile = defaultStorageFile());
    // Another install layout (tests use a temporary root).
    HubApi(kesp::FilePath storageFile, Ostrel::Packager::Paths installLayout);
    HubApi(const HubApi&) = delete;
    HubApi& operator=(const HubApi&) = delete;

    // In registration order; destroyed in reverse.
    analytics::CommonAnalyticsApi analytics;
    AppHubApi appHub;
    AuthApi auth;
    BrowserApi browser;
    ConfigurationApi configuration;
    DeepLinkApi deepLink;
    LauncherApi launcher;
    marketing::MarketingFeed marketing;
    OperatingSystemInfoApi os;
    StorageApi storage;
    VersionApi version;
    WindowApi window;
};

// The whole catalogue, each member's commands then its events. The reflector's scope stack must hold the
// aggregate alone (Bridge::bind makes it so); it is left as it was found.
void reflectApi(Quor::ApiReflector& r, HubApi& hub);

} // namespace ostrel
