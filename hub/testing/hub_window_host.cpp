// Holds the hub's main window over a real page API, as the application does, showing the tests' page, with
// the application's tray item beside it, for tests and benchmarks that look at it from outside: it prints
// "window <X id>" once the window is shown, "put away" each time the window is put away, and "ended" after
// its loop. Lines on its input: "size" prints the content's size ("size 1088x688"), "drop" destroys the
// window ("dropped"), "open" builds it again after a drop ("window <X id>" once it is shown), "tray" prints
// the tray item's id on the session bus ("tray <id>", "tray" without one), "loader" opens the start-up
// loader window as a first start shows it while components install ("loader <X id>" once it is shown). With
// --no-window it never opens the window and prints "ready" once its loop runs.
#include "hub/tray_logo.h"
#include "hub/ui.h"

#include "kesp/core/apps.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/gpu/device.h"
#include "kesp/graphics/menu.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/driven_program.h"
#include "ostrel/shell/loader_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

using kesp::Testing::say;

namespace
{
// Says "<what> <X id>" once the widget's window is mapped.
void sayWhenMapped(void* nativeHandle, const char* what)
{
    g_signal_connect(static_cast<GtkWidget*>(nativeHandle), "map-event",
                     G_CALLBACK(+[](GtkWidget* shown, GdkEvent*, gpointer name) {
                         say(std::string(static_cast<const char*>(name)) + " " +
                             std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(shown))));
                         return FALSE;
                     }),
                     const_cast<char*>(what));
}
} // namespace

int main(int argc, char** argv)
{
    kesp::Apps::setCommandLine(argc, argv);
    if (!kesp::Apps::native::ensureToolkit())
        return 2;
    // The tests' page, whose middle is transparent, in place of the hub's.
    const auto page = res_embed::getResource("index.html", "HubTestPage");
    res_embed::registerEntries({{page.data(), page.size(), "index.html", "Ostrel"}});
    const bool withWindow = !(argc > 1 && std::string(argv[1]) == "--no-window");
    ostrel::HubApi api;
    std::unique_ptr<ostrel::hub::Ui> ui;
    std::optional<kesp::Graphics::TrayIcon> tray;
    std::unique_ptr<Ostrel::AnimatedLoaderWindow> loader;
    kesp::Threads::runRootLoopWith([&] {
        // The item as the application makes it; there is none without a status-notifier host on the bus.
        tray.emplace();
        tray->setTemplate(true);
        tray->setImage(Ostrel::Graphics::makeLogoTrayIcon());
        tray->setTooltip("Ostrel");
        tray->setMenu(kesp::Graphics::Menu().add(kesp::Graphics::MenuItem::withAction("Quit Ostrel", [] {
            kesp::Apps::quit();
        })));
        const auto open = [&api, &ui] {
            ui = std::make_unique<ostrel::hub::Ui>(api, [] { say("put away"); });
            ui->residency.surface();
            sayWhenMapped(ui->window.getNativeHandle(), "window");
        };
        if (withWindow)
        {
            // As the hub starts: the page and the GPU device first, beside whatever comes before the window.
            ostrel::hub::prepareFirstPage();
            open();
        }
        else
            say("ready");
        kesp::Testing::readCommands([&ui, &tray, &loader, open](const std::string& line) {
            if (line == "size")
            {
                const auto bounds = ui->root.getBounds();
                say("size " + std::to_string(int(bounds.width)) + "x" + std::to_string(int(bounds.height)));
            }
            else if (line == "tray")
                say(tray->isShown() ? "tray " + tray->getId() : std::string("tray"));
            else if (line == "loader")
            {
                Ostrel::LoaderWindowOptions options;
                options.branding.name = "Ostrel";
                options.onCancel = [] {};
                loader = std::make_unique<Ostrel::AnimatedLoaderWindow>(std::move(options));
                sayWhenMapped(loader->hostWindow->getNativeHandle(), "loader");
                Ostrel::Packager::UpdateProgress progress;
                progress.phase = "installing";
                loader->setProgress(progress);
            }
            else if (line == "drop")
            {
                ui.reset();
                say("dropped");
            }
            else if (line == "open" && !ui)
                open();
        }).detach();
    });
    loader.reset();
    ui.reset();
    tray.reset();
    (void)kesp::GPU::Device::waitUntilReady(kesp::Time::MS(10000));
    say("ended");
    return 0;
}
