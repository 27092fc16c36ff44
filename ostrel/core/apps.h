// The product's thin application layer over kesp::Apps and the message loop: running and quitting the
// application, the reopen handler, bringing the main window forward, the command line and its parsed
// form, and small process facts. Used by the hub, the start-up shell, analytics and the packager.
#pragma once

#include "ostrel/core/app_identity.h"
#include "zu/vector.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace Ostrel::Apps
{

// Main thread. Posts start and runs the root loop until it ends; with stopWhenStarted the loop stops as
// soon as start has returned.
void run(std::function<void()> start, bool stopWhenStarted);

// Message thread. Quits now: the running nested loops return and the root loop (and run) ends after
// them. With no loop running it does nothing.
void quit();

// Message thread. Keeps handler as the product's reopen handler and installs it with kesp::Apps.
void installReopenHandler(std::function<void()> handler);
// Calls the kept reopen handler; false when none was installed.
bool requestReopen();

// Message thread. Brings the active window, else the first window that can take the focus, to the
// front (de-iconified); false when there is none or no display.
bool surfaceMainWindow();

// Nothing to grant on this platform: the activated application may take the foreground.
void allowForegroundFor(int processId);

int currentProcessId();
// The login session's id when logind (else XDG_SESSION_ID) names it with digits only; 0 means none.
std::int64_t findCurrentLoginSessionId();

// Keeps argv[1] to argv[argc - 1]; nothing when argc is below 2.
void setCommandLine(int argc, const char* const* argv);
Zu::Vector<std::string> getCommandLineParameters();

struct CaseInsensitiveLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

// A parsed command line: an optional command word, then --key=value, --key value and --flag arguments.
// Keys compare without regard to ASCII case; a repeated key keeps its first spelling and the last value.
class CommandLine
{
public:
    CommandLine() = default;
    // The arguments without the executable.
    explicit CommandLine(const Zu::Vector<std::string>& arguments);

    // True when name is a flag; otherwise the option's value read as a boolean, or the default when the
    // option is absent.
    bool getBool(const std::string& name, bool defaultValue) const;
    // The option's value, empty when absent (a flag is not an option).
    std::string getString(const std::string& name) const;

    std::string command;
    std::map<std::string, std::string, CaseInsensitiveLess> options;
    std::set<std::string, CaseInsensitiveLess> flags;
};

} // namespace Ostrel::Apps
