/*
 * Three ways of putting the window away meet in wentAway: a close, which reports once the window
 * has hidden itself, and a quit request and putAway, which hide the window first. From there the
 * owner is told and, in tray mode, the taskbar entry goes; surface undoes this. The menu functions
 * route their About items to showAbout.
 */
#include "hub/tray_residency.h"

#include "kesp/core/apps.h"
#include "ostrel/core/version_info.h"

namespace ostrel
{

TrayResidency::TrayResidency(kesp::Graphics::Window& window, Mode mode, std::function<void()> onPutAway)
    : window(window), mode(mode), onPutAway(std::move(onPutAway))
{
    // The window hid itself on close; it is already away.
    window.events.onHidden = [this] { wentAway(); };
    if (mode == Mode::tray)
        kesp::Apps::setQuitHandler([this] {
            this->window.setVisible(false);
            wentAway();
            // Refuses the quit, so the process runs on.
            return false;
        });
}

TrayResidency::~TrayResidency()
{
    // Both handlers capture this object, so they are replaced before it goes.
    window.events.onHidden = [] {};
    if (mode == Mode::tray)
        kesp::Apps::setQuitHandler({});
}

void TrayResidency::surface()
{
    kesp::Apps::setDockIconVisible(true);
    window.setVisible(true);
    window.toFront();
}

void TrayResidency::putAway()
{
    window.setVisible(false);
    wentAway();
}

void TrayResidency::wentAway()
{
    // The mode is still read after the callback, so the callback must not destroy the residency.
    if (onPutAway)
        onPutAway();
    if (mode == Mode::tray)
        kesp::Apps::setDockIconVisible(false);
}

kesp::Graphics::MenuItem aboutMenuItem()
{
    return kesp::Graphics::MenuItem::withAction("About " + currentVersionInfo().appName, [] { showAbout(); });
}

kesp::Graphics::Menu applicationMenu()
{
    auto menu = kesp::Graphics::standardApplicationMenu(currentVersionInfo().appName);
    if (menu.items.empty())
    {
        kesp::Graphics::Menu help("Help");
        help.add(aboutMenuItem());
        return help;
    }
    // Relies on About being the standard menu's first item; its title stays.
    menu.items.front().action = [] { showAbout(); };
    return menu;
}

void installApplicationMenuBar(kesp::Graphics::Window&)
{
    kesp::Graphics::setMainMenu({applicationMenu(), kesp::Graphics::standardEditMenu()});
}

namespace detail
{
std::string aboutVersionText(const std::string& version, const std::string& build)
{
    return build.empty() ? version : version + " (" + build + ")";
}
} // namespace detail

} // namespace ostrel
