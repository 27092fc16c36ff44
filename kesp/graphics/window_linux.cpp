#include "kesp/core/apps.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/graphics/gobject_linux.h"
#include "kesp/graphics/menu_native.h"
#include "kesp/graphics/native_view_linux.h"
#include "kesp/graphics/view.h"
#include "kesp/graphics/window.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kesp::Graphics
{
namespace
{
std::vector<GtkWindow*>& windowList()
{
    static std::vector<GtkWindow*> windows;
    return windows;
}

// Cairo sends images to the X server through a shared-memory pool that grows to 32 MiB once a window-sized
// image has gone through it, and it lets an idle pool go only while making its next image. With no window
// left nothing else will, so one small image is made and dropped to let the pool go back to the system.
void releaseImageTransfers()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!windowList().empty() || !display || !GDK_IS_X11_DISPLAY(display))
        return;
    // Images the server has not read yet still hold their part of the pool.
    gdk_display_sync(display);
    cairo_surface_destroy(
        gdk_window_create_similar_image_surface(gdk_get_default_root_window(), CAIRO_FORMAT_ARGB32, 16, 16, 1));
}
} // namespace

std::vector<GtkWindow*> frameworkWindows() { return windowList(); }

struct Window::Native
{
    Window* owner = nullptr;
    GtkWidget* widget = nullptr;
    // Where the content view goes: the window itself, or the overlay under the window buttons.
    GtkWidget* contentHost = nullptr;
    std::function<void()> quit;
    SizeConstraint constraint;
    Geometry::Point<float> lastPosition{NAN, NAN};
    // The last size the constraint settled on; a resize is classified against it.
    std::optional<Geometry::Point<float>> settledSize;
    // Window managers ignore the size hints of a maximised (zoomed) or full-screen window, so there the
    // content gets the largest constrained size that fits: at the top left when zoomed, centred in full
    // screen.
    enum class Fill
    {
        whole,
        zoomed,
        fullScreen,
    };
    Fill fill = Fill::whole;
    std::optional<Geometry::Point<float>> fitted;
    // The last size while zoomed or in full screen; the first configure after leaving may still carry it.
    std::optional<Geometry::Point<float>> heldSize;

    ~Native()
    {
        if (!widget)
            return;
        // Disconnected first: destroying the widget must not reach the window that is going away.
        g_signal_handlers_disconnect_by_data(widget, this);
        if (contentHost != widget)
            g_signal_handlers_disconnect_by_data(contentHost, this);
        std::erase(windowList(), GTK_WINDOW(widget));
        // The content view outlives the window and keeps its widgets, which destroying the window
        // would take down with it.
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(contentHost)))
            gtk_container_remove(GTK_CONTAINER(contentHost), child);
        gtk_widget_destroy(widget);
        // After the loop has run, so that whatever the toolkit drops once the window is gone is gone.
        if (windowList().empty())
            Threads::callAsync(releaseImageTransfers);
    }

    static gboolean deleted(GtkWidget* widget, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        // The widget always stays: a closed window is hidden and can be shown again.
        gtk_widget_hide(widget);
        if (self->owner->options.hideOnClose)
            self->owner->events.onHidden();
        else
            self->quit();
        return TRUE;
    }

    static gboolean configured(GtkWidget* widget, GdkEventConfigure* event, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        const Geometry::Point<float> position{float(event->x), float(event->y)};
        if (!(position == self->lastPosition))
        {
            self->lastPosition = position;
            self->owner->events.onMoved(position);
        }
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        self->sizeChanged({float(width), float(height)});
        return FALSE;
    }

    // The window manager settles sizes itself; the constraint is applied to what it chose, and the
    // window is asked for the constrained size when that differs.
    void sizeChanged(Geometry::Point<float> size)
    {
        if (fill != Fill::whole)
        {
            heldSize = size;
            const auto content = fitWithin(constraint, size);
            if (fitted && *fitted == content)
                return;
            fitted = content;
            gtk_widget_queue_resize(contentHost);
            report(content);
            return;
        }
        if (heldSize)
        {
            // Back from zoom or full screen: whatever size comes is reported, even the one from before.
            settledSize.reset();
            if (*std::exchange(heldSize, std::nullopt) == size)
                return;
        }
        if (settledSize && *settledSize == size)
            return;
        const auto axis = settledSize ? classifyResize(*settledSize, size) : ResizeAxis::Both;
        const auto wanted = constraint({size, axis});
        settledSize = wanted;
        if (!(wanted == size) && wanted.x >= 1 && wanted.y >= 1)
        {
            gtk_window_resize(GTK_WINDOW(widget), int(wanted.x), int(wanted.y));
            return;
        }
        report(size);
    }

    void report(Geometry::Point<float> size)
    {
        if (!owner->options.onResized)
            return;
        int width = int(size.x), height = int(size.y);
        owner->options.onResized(width, height);
    }

    static gboolean stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        const auto state = event->new_window_state;
        const WindowOptions& options = self->owner->options;
        // A window shown on every desktop keeps full screen, as a window that may not fill it leaves it.
        if ((state & GDK_WINDOW_STATE_FULLSCREEN) && !options.allowsFullScreen() && !options.visibleOnAllSpaces)
        {
            gtk_window_unfullscreen(GTK_WINDOW(self->widget));
            return FALSE;
        }
        const Fill fill = (state & GDK_WINDOW_STATE_FULLSCREEN)  ? Fill::fullScreen
                          : (state & GDK_WINDOW_STATE_MAXIMIZED) ? Fill::zoomed
                                                                 : Fill::whole;
        if (fill == self->fill)
            return FALSE;
        self->fill = fill;
        // The size comes with the configure event that follows.
        self->fitted.reset();
        gtk_widget_queue_resize(self->contentHost);
        return FALSE;
    }

    // After the host gave its child the whole area: a fitted content is placed within that.
    static void placeContent(GtkWidget* host, GdkRectangle*, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(host));
        if (!self->fitted || self->fill == Fill::whole || !child || !gtk_widget_get_visible(child))
            return;
        GtkAllocation whole;
        gtk_widget_get_allocation(child, &whole);
        GtkAllocation place = whole;
        place.width = std::clamp(int(self->fitted->x), 1, std::max(1, whole.width));
        place.height = std::clamp(int(self->fitted->y), 1, std::max(1, whole.height));
        if (self->fill == Fill::fullScreen)
        {
            place.x += (whole.width - place.width) / 2;
            place.y += (whole.height - place.height) / 2;
        }
        gtk_widget_size_allocate(child, &place);
    }

    static void activeChanged(GObject*, GParamSpec*, gpointer data)
    {
        auto* self = static_cast<Native*>(data);
        const bool active = gtk_window_is_active(GTK_WINDOW(self->widget));
        if (active)
            self->focusContent();
        Window& window = *self->owner;
        window.active = active;
        const auto listeners = window.listeners;
        for (auto* listener : listeners)
            listener->activeChanged(active);
        if (window.events.onActivationChanged)
            window.events.onActivationChanged(active);
    }

    // The content's focusable widget takes the keyboard unless the focus is already inside it.
    void focusContent()
    {
        View* content = owner->contentView;
        if (!content || !gtk_window_is_active(GTK_WINDOW(widget)))
            return;
        auto* focusable = static_cast<GtkWidget*>(content->getFocusableNativeHandle());
        if (!focusable)
            return;
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
        if (focus && (focus == focusable || gtk_widget_is_ancestor(focus, focusable)))
            return;
        gtk_widget_grab_focus(focusable);
    }
};

namespace
{
// The minimum starts as the options' and is lowered when the window is fitted onto a smaller screen.
void applyGeometryHints(GtkWindow* window, const WindowOptions& options, Geometry::Point<float> size,
                        Geometry::Point<float> minimum)
{
    GdkGeometry geometry{};
    int mask = 0;
    if (minimum.x > 0 || minimum.y > 0)
    {
        geometry.min_width = int(minimum.x);
        geometry.min_height = int(minimum.y);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (options.aspectRatio && options.aspectRatio->first > 0 && options.aspectRatio->second > 0)
    {
        geometry.min_aspect = geometry.max_aspect = double(options.aspectRatio->first) / options.aspectRatio->second;
        mask |= GDK_HINT_ASPECT;
    }
    // A window that may not be resized keeps its size through the hints; GTK's own non-resizable mode
    // would shrink it to its content's natural size.
    if (!options.hasStyle(WindowStyle::Resizable))
    {
        geometry.min_width = geometry.max_width = std::max(1, int(size.x));
        geometry.min_height = geometry.max_height = std::max(1, int(size.y));
        mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(mask));
}

// The close, minimise and zoom buttons over content that reaches the top edge.
GtkWidget* makeWindowButtons(GtkWindow* window, const WindowOptions& options)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    struct Button
    {
        const char* icon;
        WindowStyle style;
        void (*press)(GtkButton*, gpointer);
    };
    const Button buttons[] = {
        {"window-close-symbolic", WindowStyle::Closable,
         [](GtkButton*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }},
        {"window-minimize-symbolic", WindowStyle::Miniaturizable,
         [](GtkButton*, gpointer w) { iconifyWindow(GTK_WINDOW(w)); }},
        {"window-maximize-symbolic", WindowStyle::Resizable,
         [](GtkButton*, gpointer w) {
             if (gtk_window_is_maximized(GTK_WINDOW(w)))
                 gtk_window_unmaximize(GTK_WINDOW(w));
             else
                 gtk_window_maximize(GTK_WINDOW(w));
         }},
    };
    for (const auto& b : buttons)
    {
        if (!options.hasStyle(b.style))
            continue;
        GtkWidget* button = gtk_button_new_from_icon_name(b.icon, GTK_ICON_SIZE_MENU);
        gtk_widget_set_can_focus(button, FALSE);
        gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
        g_signal_connect(button, "clicked", G_CALLBACK(b.press), window);
        gtk_container_add(GTK_CONTAINER(box), button);
    }
    const auto at = options.trafficLightPosition.value_or(Geometry::Point<float>{12, 12});
    // Found by this name by content that must keep clear of the buttons (a web page's drag strip).
    gtk_widget_set_name(box, "kesp-window-buttons");
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, std::max(0, int(at.x)));
    gtk_widget_set_margin_top(box, std::max(0, int(at.y)));
    return box;
}

// The title over content that reaches the top edge, level with the window buttons.
GtkWidget* makeFloatingTitle(const WindowOptions& options)
{
    GtkWidget* title = gtk_label_new(options.title.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
    gtk_widget_set_halign(title, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(title, GTK_ALIGN_START);
    gtk_widget_set_margin_top(title, std::max(0, int(options.trafficLightPosition.value_or(Geometry::Point<float>{12, 12}).y)));
    return title;
}

// Style rules for the widget's own nodes, over the theme's.
void addStyle(GtkWidget* widget, const std::string& css)
{
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// A title bar drawn by the window itself, for the looks the window manager's own cannot give: no title
// text, no background of its own (the window's shows through) or no line under it. The buttons follow the
// styles.
GtkWidget* makeTitleBar(const WindowOptions& options)
{
    GtkWidget* bar = gtk_header_bar_new();
    GtkHeaderBar* header = GTK_HEADER_BAR(bar);
    if (options.showTitle)
        gtk_header_bar_set_title(header, options.title.c_str());
    else
    {
        // A title widget of its own, so the window's title (still kept for the taskbar) never shows here.
        GtkWidget* none = gtk_label_new(nullptr);
        gtk_header_bar_set_custom_title(header, none);
        gtk_widget_show(none);
    }
    std::string layout = ":";
    const std::pair<WindowStyle, const char*> buttons[] = {
        {WindowStyle::Miniaturizable, "minimize"}, {WindowStyle::Resizable, "maximize"}, {WindowStyle::Closable, "close"}};
    for (const auto& [style, name] : buttons)
        if (options.hasStyle(style))
            layout += std::string(layout.size() > 1 ? "," : "") + name;
    gtk_header_bar_set_decoration_layout(header, layout.c_str());
    gtk_header_bar_set_show_close_button(header, TRUE);
    std::string css;
    if (options.transparentTitleBar)
        css += "headerbar { background: none; background-color: transparent; }\n";
    if (!options.titleBarSeparator)
        css += "headerbar { border-bottom-width: 0; box-shadow: none; }\n";
    if (!css.empty())
        addStyle(bar, css);
    gtk_widget_show(bar);
    return bar;
}

gboolean paintBackground(GtkWidget* widget, cairo_t* cr, gpointer)
{
    const auto* colour = static_cast<const std::array<float, 4>*>(g_object_get_data(G_OBJECT(widget), "kesp-background"));
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (colour)
        cairo_set_source_rgba(cr, (*colour)[0], (*colour)[1], (*colour)[2], (*colour)[3]);
    else
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// Pointer input passes through a window with an empty input shape.
void ignoreMouse(GtkWidget* widget, gpointer)
{
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), empty, 0, 0);
    cairo_region_destroy(empty);
}

bool& noIconHintGiven()
{
    static bool given = false;
    return given;
}

GdkPixbuf* pixbufFromImage(const Image& image)
{
    if (!image.isValid())
        return nullptr;
    GBytes* bytes = g_bytes_new(image.getPixels().data(), image.getPixels().size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.getWidth(),
                                                  image.getHeight(), image.getWidth() * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// A window that does not lie within the work area of its monitor is shrunk to fit (under the constraint)
// and centred there; its minimum size is lowered to the fitted size, so that it never exceeds it.
void fitToScreen(GtkWindow* window, const WindowOptions& options, Geometry::Point<float>& size,
                 Geometry::Point<float>& minimum)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const Geometry::Rectangle visible{float(area.x), float(area.y), float(area.width), float(area.height)};
    // Without a position the window is centred on the monitor.
    const Geometry::Point<float> origin =
        options.position.value_or(Geometry::Point<float>{visible.x + (visible.width - size.x) / 2,
                                                         visible.y + (visible.height - size.y) / 2});
    if (origin.x >= visible.x && origin.y >= visible.y && origin.x + size.x <= visible.x + visible.width &&
        origin.y + size.y <= visible.y + visible.height)
        return;
    const Geometry::Point<float> limit{std::min(size.x, visible.width), std::min(size.y, visible.height)};
    size = fitWithin(options.effectiveSizeConstraint(), limit);
    minimum = {std::min(minimum.x, size.x), std::min(minimum.y, size.y)};
    gtk_window_resize(window, std::max(1, int(size.x)), std::max(1, int(size.y)));
    gtk_window_move(window, area.x + int((visible.width - size.x) * 0.5f), area.y + int((visible.height - size.y) * 0.5f));
}

// One activation retry at a time for the whole process, on the window that asked last.
struct PresentRetry
{
    GtkWidget* window = nullptr;
    int ticks = 0;
    guint timer = 0;
};
PresentRetry presentRetry;

void presentNow(GtkWidget* widget)
{
    guint32 time = GDK_CURRENT_TIME;
    if (GdkWindow* window = gtk_widget_get_window(widget); window && GDK_IS_X11_WINDOW(window))
        time = gdk_x11_get_server_time(window);
    gtk_window_present_with_time(GTK_WINDOW(widget), time);
}

void stopRetry()
{
    if (presentRetry.window)
        g_object_remove_weak_pointer(G_OBJECT(presentRetry.window), reinterpret_cast<gpointer*>(&presentRetry.window));
    if (presentRetry.timer)
        g_source_remove(presentRetry.timer);
    presentRetry = {};
}

// A window asked to the front: the retries follow the window asked for last, as an older window's would raise
// it back over this one.
void presentAsked(GtkWidget* widget)
{
    if (presentRetry.window != widget)
        stopRetry();
    presentNow(widget);
}

gboolean retryTick(gpointer)
{
    ++presentRetry.ticks;
    // A destroyed window cleared the weak pointer; a window hidden or iconified since it was asked for stays
    // that way.
    GdkWindow* surface = presentRetry.window ? gtk_widget_get_window(presentRetry.window) : nullptr;
    const bool iconified = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    if (!presentRetry.window || !gtk_widget_get_visible(presentRetry.window) || iconified ||
        gtk_window_is_active(GTK_WINDOW(presentRetry.window)) || presentRetry.ticks >= 9)
    {
        presentRetry.timer = 0;
        stopRetry();
        return G_SOURCE_REMOVE;
    }
    presentNow(presentRetry.window);
    return G_SOURCE_CONTINUE;
}
} // namespace

bool isActivationRetryRunning() { return presentRetry.timer != 0; }

void iconifyWindow(GtkWindow* window)
{
    if (presentRetry.window == GTK_WIDGET(window))
        stopRetry();
    gtk_window_iconify(window);
}

Window::Window(WindowOptions options_) : options(std::move(options_)), native(std::make_shared<Native>())
{
    native->owner = this;
    native->quit = options.effectiveOnQuit();
    native->constraint = options.effectiveSizeConstraint();
    if (!Apps::native::ensureToolkit())
        return;
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    native->widget = native->contentHost = widget;
    GtkWindow* gtkWindow = GTK_WINDOW(widget);
    gtk_window_set_title(gtkWindow, options.title.c_str());
    auto size = initialContentSize(options);
    gtk_window_set_default_size(gtkWindow, std::max(1, int(size.x)), std::max(1, int(size.y)));
    const bool titled = options.hasStyle(WindowStyle::Titled);
    if (!titled)
        gtk_window_set_decorated(gtkWindow, FALSE);
    else if (options.hasStyle(WindowStyle::FullSizeContentView))
    {
        // Client-side decorations with an empty title bar: the content reaches the top edge and the
        // window buttons float over it.
        GtkWidget* titleBar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_size_request(titleBar, -1, 0);
        gtk_window_set_titlebar(gtkWindow, titleBar);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), makeWindowButtons(gtkWindow, options));
        if (options.showTitle)
        {
            GtkWidget* title = makeFloatingTitle(options);
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay), title);
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), title, TRUE);
        }
        gtk_container_add(GTK_CONTAINER(widget), overlay);
        gtk_widget_show_all(overlay);
        native->contentHost = overlay;
    }
    else if (!options.showTitle || options.transparentTitleBar || !options.titleBarSeparator)
    {
        gtk_window_set_titlebar(gtkWindow, makeTitleBar(options));
        // The window took the bar's title, none when it shows none; the taskbar still names the window.
        gtk_window_set_title(gtkWindow, options.title.c_str());
    }
    gtk_window_set_deletable(gtkWindow, options.hasStyle(WindowStyle::Closable));
    if (options.backgroundColour || options.transparent || options.cornerRadius)
    {
        if (options.transparent || options.cornerRadius)
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
                gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
        if (options.backgroundColour && !options.transparent && !options.cornerRadius)
            g_object_set_data_full(G_OBJECT(widget), "kesp-background",
                                   new std::array<float, 4>(*options.backgroundColour),
                                   [](gpointer p) { delete static_cast<std::array<float, 4>*>(p); });
        g_signal_connect(widget, "draw", G_CALLBACK(paintBackground), nullptr);
        // Without a compositor the theme fills the client-side decoration, which spans the whole window,
        // with its border colour after that background is painted: wherever the content draws nothing
        // (no GPU), that grey would show instead.
        addStyle(widget, "decoration { background: none; }");
    }
    if (options.floating)
        gtk_window_set_keep_above(gtkWindow, TRUE);
    if (options.visibleOnAllSpaces)
        gtk_window_stick(gtkWindow);
    if (options.showWithoutActivating)
        gtk_window_set_focus_on_map(gtkWindow, FALSE);
    if (options.ignoresMouseEvents)
        g_signal_connect(widget, "realize", G_CALLBACK(ignoreMouse), nullptr);
    if (options.position)
        gtk_window_move(gtkWindow, int(options.position->x), int(options.position->y));
    else
        gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
    Geometry::Point<float> minimum{float(options.minimumWidth), float(options.minimumHeight)};
    fitToScreen(gtkWindow, options, size, minimum);
    native->settledSize = size;
    applyGeometryHints(gtkWindow, options, size, minimum);
    Apps::native::applyTaskbarPresence(gtkWindow);
    windowList().push_back(gtkWindow);
    attachMenuShortcuts(gtkWindow);
    if (GdkPixbuf* icon = pixbufFromImage(options.applicationIcon ? options.applicationIcon() : Image{}))
    {
        gtk_window_set_icon(gtkWindow, icon);
        g_object_unref(icon);
    }
    else if (!Apps::getLaunchEnvironment().headless && !gtk_window_get_default_icon_name())
    {
        GList* defaults = gtk_window_get_default_icon_list();
        // One line a process: the hint is about the program, not about each of its windows.
        if (!defaults && !std::exchange(noIconHintGiven(), true))
            log("This app has no icon: set one with gtk_window_set_default_icon (the process's window icon), "
                "or return one from WindowOptions::applicationIcon for a dynamic icon; until then the taskbar "
                "and the window switcher show the generic icon");
        g_list_free(defaults);
    }
    g_signal_connect(widget, "delete-event", G_CALLBACK(Native::deleted), native.get());
    g_signal_connect(widget, "configure-event", G_CALLBACK(Native::configured), native.get());
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(Native::activeChanged), native.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(Native::stateChanged), native.get());
    g_signal_connect_after(native->contentHost, "size-allocate", G_CALLBACK(Native::placeContent), native.get());
    if (Apps::getLaunchEnvironment().headless)
        return;
    gtk_widget_show(widget);
    if (!options.showWithoutActivating)
        toFront();
}

void installContentView(Window::Native& native, View* view)
{
    if (!native.widget)
        return;
    GtkContainer* host = GTK_CONTAINER(native.contentHost);
    GtkWidget* content = view ? static_cast<GtkWidget*>(view->getNativeHandle()) : nullptr;
    GtkWidget* current = gtk_bin_get_child(GTK_BIN(host));
    if (current && current != content)
        gtk_container_remove(host, current);
    if (!content || current == content)
        return;
    if (GtkWidget* previousHost = gtk_widget_get_parent(content))
        gtk_container_remove(GTK_CONTAINER(previousHost), content);
    gtk_container_add(host, content);
    native.focusContent();
}

void Window::toFront()
{
    if (!native || !native->widget || Apps::getLaunchEnvironment().headless)
        return;
    GtkWidget* widget = native->widget;
    gtk_widget_show(widget);
    presentAsked(widget);
    if (gtk_window_is_active(GTK_WINDOW(widget)) || presentRetry.timer)
        return;
    // Focus-stealing prevention may refuse the first request; it is repeated a few times.
    presentRetry.window = widget;
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&presentRetry.window));
    presentRetry.timer = g_timeout_add(250, retryTick, nullptr);
}

void Window::setVisible(bool visible)
{
    if (!native || !native->widget || Apps::getLaunchEnvironment().headless)
        return;
    if (!visible)
    {
        gtk_widget_hide(native->widget);
        return;
    }
    if (options.floating)
        gtk_window_set_keep_above(GTK_WINDOW(native->widget), TRUE);
    gtk_widget_show(native->widget);
    if (options.showWithoutActivating)
        return;
    presentAsked(native->widget);
}

bool Window::isVisible() const { return native && native->widget && gtk_widget_get_visible(native->widget); }

void* Window::getNativeHandle() const { return native ? native->widget : nullptr; }

void setDefaultWindowIcon(const Image& icon)
{
    if (Apps::getLaunchEnvironment().headless)
        return;
    GdkPixbuf* pixbuf = pixbufFromImage(icon);
    gtk_window_set_default_icon_list(nullptr);
    if (pixbuf)
    {
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
}

void expectDefaultWindowIcon() { noIconHintGiven() = true; }

void resetNoIconHintForTesting() { noIconHintGiven() = false; }
} // namespace kesp::Graphics
