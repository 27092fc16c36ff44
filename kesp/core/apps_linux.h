// What a windowing toolkit adds to the application on Linux. kesp/core/gtk installs GTK's share before
// main; a command-line program installs none and runs its loop over plain GLib.
#pragma once

namespace kesp::Apps::native
{

struct Toolkit
{
    // Message thread, once, at the first root run.
    void (*setUp)() = nullptr;
    // Message thread: setDockIconVisible chose a new taskbar presence for the windows.
    void (*taskbarPresenceChanged)(bool visible) = nullptr;
    // Message thread: brings the main window forward; false when there is none.
    bool (*surfaceMainWindow)() = nullptr;
};

// Before main, or on the message thread before the first root run.
void installToolkit(const Toolkit& toolkit);

// Every member is null when no toolkit is installed.
const Toolkit& getToolkit();

} // namespace kesp::Apps::native
