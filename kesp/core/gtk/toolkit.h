// GTK for the code that creates windows: whether the toolkit may be used, and the taskbar presence that
// kesp::Apps::setDockIconVisible chose. Message thread.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace kesp::Apps::native
{

// Initialises GTK once, only when a display exists and KESP_HEADLESS is not "1"; false when it cannot be
// used. The first root run calls it.
bool ensureToolkit();

// GTK has been initialised and has a display.
bool isToolkitReady();

// The desktop's setting for animations (gtk-enable-animations); true without the toolkit.
bool desktopAnimationsEnabled();

// Gives a new toplevel window the taskbar presence chosen with setDockIconVisible.
void applyTaskbarPresence(GtkWindow* window);

} // namespace kesp::Apps::native
