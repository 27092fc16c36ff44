#include "ostrel/api/launcher_api.h"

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
    const DeepLink pending{pendingRoute};
    pendingRoute = DeepLinkRoute::none;
    return pending;
}

void DeepLinkApi::post(DeepLinkRoute route)
{
    pendingRoute = route;
    received.raise(DeepLink{route});
}

void reflectApi(Quor::ApiReflector& r, DeepLinkApi&)
{
    r.command<&DeepLinkApi::takePending>();
    r.event<&DeepLinkApi::received>();
}

} // namespace ostrel
