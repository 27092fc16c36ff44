/*
 * Forwards the page's launcher requests to replaceable hooks and keeps one deep-link route, stored
 * by post and handed out once by takePending.
 */
#include "ostrel/api/launcher_api.h"

#include "kesp/core/message_loop.h"

#include <cassert>

namespace ostrel
{

void LauncherApi::setHeroVideo(const HeroVideoRequest& request)
{
    onHeroVideo(request.video);
}

void LauncherApi::ripple(const RippleRequest& request)
{
    onRipple(request.x, request.y);
}

void reflectApi(Quor::ApiReflector& r, LauncherApi&)
{
    r.command<&LauncherApi::setHeroVideo>();
    r.command<&LauncherApi::ripple>();
}

DeepLink DeepLinkApi::takePending()
{
    assert(kesp::Threads::isMessageThread());
    const DeepLink pending{pendingRoute};
    pendingRoute = DeepLinkRoute::none;
    return pending;
}

void DeepLinkApi::post(DeepLinkRoute route)
{
    assert(kesp::Threads::isMessageThread());
    // The slot is filled before the raise, so a listener calling takePending inside it gets this
    // route.
    pendingRoute = route;
    received.raise(DeepLink{route});
}

void reflectApi(Quor::ApiReflector& r, DeepLinkApi&)
{
    r.command<&DeepLinkApi::takePending>();
    r.event<&DeepLinkApi::received>();
}

} // namespace ostrel
