// Holds the hub's main window over a real page API, as the application does, showing the tests' page, for
// tests that look at it from outside: it prints "window <X id>" once the window is shown, "put away" each
// time the window is put away, and "ended" after its loop. Lines on its input: "size" prints the content's size ("size 1088x688"),
// "drop" destroys the window ("dropped").
#include "hub/ui.h"

#include "kesp/core/apps.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/driven_program.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

using kesp::Testing::say;

int main(int argc, char** argv)
{
    kesp::Apps::setCommandLine(argc, argv);
    if (!kesp::Apps::native::ensureToolkit())
        return 2;
    // The tests' page, whose middle is transparent, in place of the hub's.
    const auto page = res_embed::getResource("index.html", "HubTestPage");
    res_embed::registerEntries({{page.data(), page.size(), "index.html", "Ostrel"}});
    ostrel::HubApi api;
    std::unique_ptr<ostrel::hub::Ui> ui;
    kesp::Threads::runRootLoopWith([&] {
        ui = std::make_unique<ostrel::hub::Ui>(api, [] { say("put away"); });
        ui->residency.surface();
        auto* widget = static_cast<GtkWidget*>(ui->window.getNativeHandle());
        g_signal_connect(widget, "map-event", G_CALLBACK(+[](GtkWidget* shown, GdkEvent*, gpointer) {
                             say("window " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(shown))));
                             return FALSE;
                         }),
                         nullptr);
        kesp::Testing::readCommands([&ui](const std::string& line) {
            if (line == "size")
            {
                const auto bounds = ui->root.getBounds();
                say("size " + std::to_string(int(bounds.width)) + "x" + std::to_string(int(bounds.height)));
            }
            else if (line == "drop")
            {
                ui.reset();
                say("dropped");
            }
        }).detach();
    });
    ui.reset();
    say("ended");
    return 0;
}
