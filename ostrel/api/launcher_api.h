// Two small page APIs of the main window. The launcher relays the page's hero-video and ripple requests to
// hooks the main window installs (doing nothing while there is no window). The deep-link mailbox keeps the
// route of the last link opened in the hub's URL scheme until the page takes it, so a link that arrives
// before the page is ready is not lost.
//
//     hub.launcher.onRipple = [&](float x, float y) { background.ripple(x, y); };
//     hub.deepLink.post(DeepLinkRoute::sessionRefresh);   // the page hears deepLink.received
//     hub.deepLink.takePending();                         // {"route": "sessionRefresh"}, then "none"
//
// Message thread.
#pragma once

#include "quor/bridge.h"
#include "quor/reflector.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel
{

struct HeroVideoRequest
{
    // An embedded preview video's name; empty stops the video.
    std::string video;
};
QUOR_RECORD(HeroVideoRequest, video)

struct RippleRequest
{
    // Fractions of the page's width and height from its top-left corner; the centre by default.
    float x = 0.5f;
    float y = 0.5f;
};
QUOR_RECORD(RippleRequest, x, y)

class LauncherApi
{
public:
    std::function<void(const std::string& video)> onHeroVideo = [](const std::string&) {};
    std::function<void(float x, float y)> onRipple = [](float, float) {};

    void setHeroVideo(const HeroVideoRequest& request);
    void ripple(const RippleRequest& request);
};

void reflectApi(Quor::ApiReflector& r, LauncherApi& api);

enum class DeepLinkRoute : std::int32_t
{
    none,
    authDone,       // "auth/done"
    sessionRefresh, // "session/refresh"
};

struct DeepLink
{
    DeepLinkRoute route = DeepLinkRoute::none;
};
QUOR_RECORD(DeepLink, route)

class DeepLinkApi
{
public:
    // Answers the pending route and empties the slot.
    DeepLink takePending();
    // Puts the route in the slot, replacing any, and raises `received` with it.
    void post(DeepLinkRoute route);

    Quor::Event<DeepLink> received;
    DeepLinkRoute pendingRoute = DeepLinkRoute::none;
};

void reflectApi(Quor::ApiReflector& r, DeepLinkApi& api);

} // namespace ostrel
