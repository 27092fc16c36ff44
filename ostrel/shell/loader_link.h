// What the start-up shell needs of its loader window, so that the window can live in its own folder and
// register itself: the hub's start-up installs a maker, the shell opens and closes windows through it.
// With no maker installed no window opens (the shell then runs as if headless). Message thread.
#pragma once

#include "ostrel/packager/shell.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace Ostrel
{

// How the loader window presents the application.
struct ShellBranding
{
    std::string name;    // shown upper-cased; empty: the application's name
    std::string version; // empty: Ostrel::Apps::getVersion()
    std::array<float, 4> accentColour{0.24f, 0.95f, 0.65f, 1.0f};
};

struct LoaderWindowOptions
{
    ShellBranding branding; // name and version already filled in
    std::string title;
    // The CANCEL button and the window's close request.
    std::function<void()> onCancel = [] {};
};

class LoaderWindow
{
public:
    virtual ~LoaderWindow() = default;
    virtual void setProgress(const Packager::UpdateProgress& progress) = 0;
    virtual void toFront() = 0;
    // The RETRY button; the shell sets it right after the window is made.
    std::function<void()> onRetry = [] {};
};

using LoaderWindowMaker = std::function<std::unique_ptr<LoaderWindow>(LoaderWindowOptions options)>;

// Replaces the process-wide maker; an empty one turns windows off again.
void setLoaderWindowMaker(LoaderWindowMaker maker);
std::unique_ptr<LoaderWindow> makeLoaderWindow(LoaderWindowOptions options);

} // namespace Ostrel
