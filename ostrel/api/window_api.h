// The page's requests to its window host (overlay, summon, the hide commands, hotkeys, quit) and the
// window-visibility event. The API decides nothing: each command calls a hook that the host may replace;
// every hook starts doing nothing, the hotkey hooks answering false.
//
//     hub.window.onSpotlightHotkeyRequested = [](const SpotlightHotkeyRequest& chord) { return bind(chord); };
//     bridge.dispatchAsync("window.setSpotlightHotkey", {}, done);   // the hook gets Ctrl+Super+T
//
// Commands and hooks run on the message thread.
#pragma once

#include "ostrel/api/os_info_api.h"
#include "ostrel/core/summon_chord.h"
#include "quor/bridge.h"
#include "quor/reflector.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel
{

struct ManageWindowVisibilityEvent
{
    // "main" or "overlay".
    std::string windowType = "main";
    // Came to the foreground (true) or went to the background (false).
    bool visible = true;
    // How long the window was in the foreground; null when not known.
    std::optional<std::int32_t> foregroundDurationMs;
};
QUOR_RECORD(ManageWindowVisibilityEvent, windowType, visible, foregroundDurationMs)

class WindowApi
{
public:
    std::function<void(bool visible)> onOverlayVisibilityRequested = [](bool) {};
    std::function<void()> onSummonRequested = [] {};
    std::function<void()> onQuickPanelHideRequested = [] {};
    std::function<void()> onSpotlightHideRequested = [] {};
    std::function<void()> onQuitRequested = [] {};
    std::function<bool(const SpotlightHotkeyRequest&)> onSpotlightHotkeyRequested =
        [](const SpotlightHotkeyRequest&) { return false; };
    std::function<void()> onMiniHideRequested = [] {};
    std::function<bool(const SpotlightHotkeyRequest&)> onMiniHotkeyRequested =
        [](const SpotlightHotkeyRequest&) { return false; };
    Quor::Event<ManageWindowVisibilityEvent> visibilityChanged;
    bool windowVisible = true;

    BoolResponse isVisible();
    void overlayShow();
    void overlayHide();
    void summon();
    void quickPanelHide();
    void spotlightHide();
    // Members absent from the page's request keep the default chord, defaultSummonChord(defaultHotkey).
    BoolResponse setSpotlightHotkey(const SpotlightHotkeyRequest& request);
    void miniHide();
    BoolResponse setMiniHotkey(const SpotlightHotkeyRequest& request);
    void quit();

    static constexpr const char* defaultHotkey = "T";
};

// The hotkey commands read their request over the default chord rather than the record's own defaults.
void reflectApi(Quor::ApiReflector& r, WindowApi& api);

} // namespace ostrel
