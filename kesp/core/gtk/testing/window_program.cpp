// A program that links the GTK half but calls nothing of it by name: its root run must still set the
// toolkit up when a display is there.
#include "kesp/core/apps.h"

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv)
{
    kesp::Apps::setCommandLine(argc, argv);
    return kesp::Apps::run([]
                           { std::printf(gdk_display_get_default() ? "toolkit ready\n" : "no toolkit\n"); });
}
