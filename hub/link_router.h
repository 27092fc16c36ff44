// The router of the hub's own links ("ostrel://auth/done", "ostrel://session/refresh"): every way a link
// arrives (the scheme's intake, the control channel's openUrl, a marketing message's call to action) ends
// here. It logs, runs the action the link asks for, and tells the page which route arrived.
//
//     ostrel::hub::openLink("ostrel://auth/done?state=1", api.deepLink,
//                           {.surfaceWindow = [&] { app.surfaceWindow(MainWindowSource::deepLink); },
//                            .refreshSession = [&] { api.auth.refreshSession(); }});
//     // logs "[hub] opening a link: ostrel://auth/done?state=1", surfaces, posts DeepLinkRoute::authDone
//
// Message thread.
#pragma once

#include "ostrel/api/launcher_api.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::hub
{

// What recognised links do besides posting their route to the page.
struct LinkActions
{
    // "auth/done": the window comes forward.
    std::function<void()> surfaceWindow = [] {};
    // "session/refresh": the sign-in session is fetched again with the current tokens; no window.
    std::function<void()> refreshSession = [] {};
};

// The longest link routed; ours are far shorter, so a longer one is refused whatever it names.
inline constexpr std::size_t linkLimit = 4096;

// The route of a link: the text after "ostrel://" up to the first '?' or '#', without trailing '/',
// compared byte for byte (no case folding, no decoding, a leading '/' kept). none when unrecognised.
DeepLinkRoute routeOfLink(std::string_view url);

// Logs "[hub] opening a link: <url>" or "[hub] ignoring an unrecognised link: <url>"; for a recognised
// link runs its action, then puts its route in the page's slot and raises deepLink.received. A link over
// linkLimit bytes does nothing but log "[hub] refusing a link of <n> bytes: <url>". The link is escaped
// and cut in every line (kesp::textForLog).
void openLink(const std::string& url, DeepLinkApi& deepLink, const LinkActions& actions);

} // namespace ostrel::hub
