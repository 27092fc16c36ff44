/*
 * Takes a link through three gates in turn: its length, its scheme, its path. A link that fails
 * one is logged and dropped, so no action runs and the page hears nothing of it. One that passes
 * runs a single action and is then posted.
 */
#include "hub/link_router.h"

#include "kesp/core/log.h"

namespace ostrel::hub
{
namespace
{
constexpr std::string_view schemePrefix = "ostrel://";
}

DeepLinkRoute routeOfLink(std::string_view url)
{
    if (url.size() < schemePrefix.size() + 1 || !url.starts_with(schemePrefix))
        return DeepLinkRoute::none;
    auto path = url.substr(schemePrefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    // Runs after the cut above: in "auth/done/?state=1" the slash is last only once "?state=1" is
    // gone.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path == "auth/done")
        return DeepLinkRoute::authDone;
    if (path == "session/refresh")
        return DeepLinkRoute::sessionRefresh;
    return DeepLinkRoute::none;
}

void openLink(const std::string& url, DeepLinkApi& deepLink, const LinkActions& actions)
{
    if (url.size() > linkLimit)
    {
        kesp::log("[hub] refusing a link of ", url.size(), " bytes: ", kesp::textForLog(url));
        return;
    }
    const auto route = routeOfLink(url);
    if (route == DeepLinkRoute::none)
    {
        kesp::log("[hub] ignoring an unrecognised link: ", kesp::textForLog(url));
        return;
    }
    kesp::log("[hub] opening a link: ", kesp::textForLog(url));
    if (route == DeepLinkRoute::sessionRefresh)
        actions.refreshSession();
    else
        actions.surfaceWindow();
    deepLink.post(route);
}

} // namespace ostrel::hub
