/*
 * Turns the page's window commands into calls on the std::function hooks of WindowApi, and wraps a
 * hook's bool in a BoolResponse where it gives one. reflectApi registers the commands and the
 * visibility event; the two hotkey commands go through hotkeyCommand, which replaces only the
 * decoding step. A host that assigns an empty function to a hook makes that command throw
 * std::bad_function_call.
 */
#include "ostrel/api/window_api.h"

namespace ostrel
{

namespace
{

using HotkeyMethod = BoolResponse (WindowApi::*)(const SpotlightHotkeyRequest&);

// The request starts from the default chord, so that a page sending {} or only some members asks for
// Ctrl+Super+T rather than for no modifiers and no key.
template <HotkeyMethod Method> void hotkeyCommand(Quor::ApiReflector& r)
{
    auto descriptor = Quor::Detail::makeJsonAdapter(Method, r.qualifiedName(Quor::Detail::memberNameOf<Method>()), {});
    // Replaces the adapter's handler with one that decodes into an already filled request. The
    // handler keeps the raw object pointer, so the WindowApi must outlive it, and the cast is
    // right only for a descriptor registered on a WindowApi.
    descriptor.syncFactory = [](void* object) -> Quor::Detail::SyncHandler
    {
        return [object](const Quor::Json::Value& payload)
        {
            auto request = defaultSummonChord(WindowApi::defaultHotkey);
            Quor::Detail::decode(payload, request);
            return Quor::Detail::encode((static_cast<WindowApi*>(object)->*Method)(request));
        };
    };
    r.commandImpl(descriptor);
}

} // namespace

BoolResponse WindowApi::isVisible()
{
    // Reads the plain flag that the host maintains; the window itself is not asked.
    return BoolResponse{windowVisible};
}

void WindowApi::overlayShow()
{
    onOverlayVisibilityRequested(true);
}

void WindowApi::overlayHide()
{
    onOverlayVisibilityRequested(false);
}

void WindowApi::summon()
{
    onSummonRequested();
}

void WindowApi::quickPanelHide()
{
    onQuickPanelHideRequested();
}

void WindowApi::spotlightHide()
{
    onSpotlightHideRequested();
}

BoolResponse WindowApi::setSpotlightHotkey(const SpotlightHotkeyRequest& request)
{
    return BoolResponse{onSpotlightHotkeyRequested(request)};
}

void WindowApi::miniHide()
{
    onMiniHideRequested();
}

BoolResponse WindowApi::setMiniHotkey(const SpotlightHotkeyRequest& request)
{
    return BoolResponse{onMiniHotkeyRequested(request)};
}

void WindowApi::quit()
{
    onQuitRequested();
}

void reflectApi(Quor::ApiReflector& r, WindowApi&)
{
    r.command<&WindowApi::isVisible>();
    r.command<&WindowApi::overlayShow>();
    r.command<&WindowApi::overlayHide>();
    r.command<&WindowApi::summon>();
    r.command<&WindowApi::quickPanelHide>();
    r.command<&WindowApi::spotlightHide>();
    hotkeyCommand<&WindowApi::setSpotlightHotkey>(r);
    r.command<&WindowApi::miniHide>();
    hotkeyCommand<&WindowApi::setMiniHotkey>(r);
    r.command<&WindowApi::quit>();
    r.event<&WindowApi::visibilityChanged>();
}

} // namespace ostrel
