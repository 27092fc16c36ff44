// The slice of the page's API that the main window serves: the launcher's requests for a hero video and
// for a ripple, relayed to hooks the window installs while it exists. Message thread.
//
//   ostrel::HubApi api;
//   api.launcher.onRipple = [](float x, float y) { ... };
//   bridge.bind(api);           // the page: kesp.invoke("launcher.ripple", {x: 0.2, y: 0.4})
#pragma once

#include "quor/bridge.h"
#include "quor/reflector.h"

#include <functional>
#include <string>

namespace ostrel
{

struct HeroVideoRequest
{
    // The name of an embedded preview video; empty stops the video.
    std::string video;
};
QUOR_RECORD(HeroVideoRequest, video)

struct RippleRequest
{
    // Fractions of the page's width and height from its top-left corner.
    float x = 0.5f;
    float y = 0.5f;
};
QUOR_RECORD(RippleRequest, x, y)

struct LauncherApi
{
    std::function<void(const std::string&)> onHeroVideo = [](const std::string&) {};
    std::function<void(float, float)> onRipple = [](float, float) {};

    void setHeroVideo(const HeroVideoRequest& request) { onHeroVideo(request.video); }
    void ripple(const RippleRequest& request) { onRipple(request.x, request.y); }
};

inline void reflectApi(Quor::ApiReflector& r, LauncherApi&)
{
    r.command<&LauncherApi::setHeroVideo>();
    r.command<&LauncherApi::ripple>();
}

struct HubApi
{
    LauncherApi launcher;
};

inline void reflectApi(Quor::ApiReflector& r, HubApi& api)
{
    r.api(api.launcher, "launcher");
}

} // namespace ostrel
