// What closing and quitting mean for the hub's window: it lives in the tray, so closing the window or
// choosing Quit puts the window away and hides the taskbar entry instead of ending the process, and
// surfacing brings both back. Beside it, the application's menu bar and its About box. Message thread.
//
//   ostrel::TrayResidency residency(window, ostrel::TrayResidency::Mode::tray, [] { dropWindowLater(); });
//   residency.surface();          // taskbar entry and window shown, window in front
//   // Ctrl+Q or the close button: window hidden, callback called, taskbar entry hidden
#pragma once

#include "kesp/graphics/menu.h"
#include "kesp/graphics/window.h"

#include <cstdint>
#include <functional>

namespace ostrel
{

class TrayResidency
{
  public:
    enum class Mode : int32_t
    {
        // The process lives in the tray: the only mode the hub uses.
        tray = 0,
        // Keeps the taskbar entry and leaves quitting alone.
        taskbar = 1,
    };

    // Takes over the window's onHidden and, in tray mode, the application's quit handler. The window
    // outlives the residency. onPutAway may be empty.
    TrayResidency(kesp::Graphics::Window& window, Mode mode, std::function<void()> onPutAway);
    // Puts back a do-nothing onHidden and, in tray mode, the default quit handler (quitting allowed).
    ~TrayResidency();
    TrayResidency(const TrayResidency&) = delete;
    TrayResidency& operator=(const TrayResidency&) = delete;

    // Shows the taskbar entry and the window, and brings it to the front.
    void surface();
    // Hides the window, calls onPutAway and, in tray mode, hides the taskbar entry.
    void putAway();

  private:
    void wentAway();

    kesp::Graphics::Window& window;
    Mode mode;
    std::function<void()> onPutAway;
};

// "About <name>", opening the About box.
kesp::Graphics::MenuItem aboutMenuItem();
// The standard application menu with its About item opening the hub's About box; a "Help" menu holding
// only the About item when the standard menu has no items.
kesp::Graphics::Menu applicationMenu();
// The application menu and the standard Edit menu as the application's shortcuts. The window is not
// consulted: the shortcuts reach every window.
void installApplicationMenuBar(kesp::Graphics::Window& window);
// The About box with the application's name, its version and, when there is one, its build. Does
// nothing without a display.
void showAbout();

namespace detail
{
// The version line of the About box: "2.2.0 (9d41a7c20e58)", or the version alone without a build.
std::string aboutVersionText(const std::string& version, const std::string& build);
} // namespace detail

} // namespace ostrel
