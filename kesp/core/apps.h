// The application's lifecycle around the message loop: running and quitting, the quit and reopen
// handlers, the launch environment and small platform glue (taskbar presence, opening a URL). Used by
// the product layer (ostrel/core/apps.h), the window code and the application itself.
#pragma once

#include "zu/vector.h"

#include <functional>
#include <string>

namespace kesp::Apps
{

struct LaunchEnvironment
{
    // KESP_HEADLESS is exactly "1": no windows are shown and the toolkit is never initialised.
    bool headless = false;
    // argv[0] to argv[argc - 1], empty until setCommandLine.
    Zu::Vector<std::string> arguments;
};

// Any thread; built on first use.
LaunchEnvironment& getLaunchEnvironment();

// Main thread, at start-up. A null entry becomes an empty string.
void setCommandLine(int argc, const char* const* argv);

// Main thread only. Posts fn (followed by a stop of the loop) and runs the root loop; returns 0.
int run(const std::function<void()>& fn);

// Any thread. Posts a quit: the running nested loops return and the root loop ends after them.
void quit();

// Message thread. The function asked before a terminate request is honoured; an empty one allows it.
void setQuitHandler(std::function<bool()> handler);

// Message thread. Run when the user asks to reopen the running application; an empty one does nothing.
void setReopenHandler(const std::function<void()>& handler);
std::function<void()>& getReopenHandler();

// Message thread. The terminate path: unless the system is powering off, asks the quit handler; when
// quitting is allowed, posts the quit. Never ends the process itself.
void handleTerminateRequest();

// Any thread. The system asked the running application to reopen: posts a call of the reopen handler
// installed at the moment it runs.
void handleReopenRequest();

// True once the system announced that it powers off; never cleared.
bool isPoweringOff();

// Any thread. A distribution-signed build (the OSTREL_DISTRIBUTION_BUILD build setting).
bool isDistributionSigned();

// Message thread. Whether the application's windows appear in the taskbar and the window switcher.
void setDockIconVisible(bool visible);
bool isDockIconVisible();

// Message thread. Opens the URL with the user's default handler for its scheme; false when the text is
// not valid UTF-8, is not a URL, or no handler accepted it.
bool openURL(const std::string& url);

namespace detail
{
// The value of KESP_HEADLESS means headless only when it is exactly "1".
bool isHeadlessValue(const std::string& value);
// Sets the powering-off flag and takes the terminate path, as the system's power-off signal does.
void handlePowerOff();
// SIGTERM or SIGINT arrived while a root loop runs: quits without asking the quit handler.
void handleTerminateSignal();
} // namespace detail

} // namespace kesp::Apps
