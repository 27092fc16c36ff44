#include "hub/tray_residency.h"

#include "hub/tray_logo.h"
#include "kesp/core/gtk/toolkit.h"
#include "ostrel/core/version_info.h"

#include <gtk/gtk.h>

namespace ostrel
{

void showAbout()
{
    if (!kesp::Apps::native::isToolkitReady())
        return;
    // One box for the process: asking again brings the open one forward instead of stacking copies.
    static GtkWidget* dialog = nullptr;
    if (!dialog)
    {
        dialog = gtk_about_dialog_new();
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint, gpointer) {
                             gtk_widget_hide(GTK_WIDGET(box));
                         }),
                         nullptr);
        g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    const auto& info = currentVersionInfo();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, info.appName.c_str());
    gtk_about_dialog_set_version(about, detail::aboutVersionText(info.version, info.build).c_str());
    // The dialog would otherwise look up a theme icon, which a desktop without icon loaders cannot draw.
    auto logo = Ostrel::Graphics::makeLogoTrayIcon();
    if (!logo.isValid())
        logo = kesp::Graphics::Image(1, 1, std::vector<uint8_t>(4, 0));
    GBytes* bytes = g_bytes_new(logo.getPixels().data(), logo.getPixels().size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, logo.getWidth(),
                                                  logo.getHeight(), logo.getWidth() * 4);
    g_bytes_unref(bytes);
    gtk_about_dialog_set_logo(about, pixbuf);
    g_object_unref(pixbuf);
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace ostrel
