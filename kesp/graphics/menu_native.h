// What menus and windows tell each other on this platform. Internal to the graphics library.
#pragma once

#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kesp::Graphics
{
// The toplevels of framework windows, in creation order.
std::vector<GtkWindow*> frameworkWindows();
// Gives a new framework window the main menu's shortcuts.
void attachMenuShortcuts(GtkWindow* window);
} // namespace kesp::Graphics
