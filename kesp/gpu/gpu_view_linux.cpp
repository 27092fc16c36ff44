// The GTK half of the GPU view: visibility of the toplevel, its scale, redraw requests, and presentation
// on screen through a swapchain on a child X window of the view's own window.
#include "kesp/gpu/gpu_view.h"

#include "kesp/gpu/frame_internal.h"
#include "kesp/graphics/context.h"

#include <gtk/gtk.h>

#include <algorithm>

// X11 last: its macros (None, Bool, Status) would clash with the names above.
#include <gdk/gdkx.h>
#include <vulkan/vulkan_xlib.h>

namespace kesp::GPU
{
namespace
{
// One second in nanoseconds. It bounds both the wait for a swapchain image and the wait on that
// image's fence, so a stalled display delays the calling thread instead of hanging it.
constexpr uint64_t acquireTimeoutNs = 1'000'000'000ull;

// A new image's contents are undefined; every pass expects the general layout.
void enterGeneralLayout(VkCommandBuffer cb, VkImage image)
{
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // There is no earlier access to wait for, because presentOnScreen has already waited on the
    // acquire fence. Coming from the undefined layout drops what the image held, so the frame must
    // write whatever it wants shown.
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}
} // namespace

struct GPUView::Presenter
{
    // The presenter owns a chain of objects, each built on the one before: child window, surface,
    // swapchain, then the views and semaphores of the images. Teardown runs the other way. It is
    // held by shared_ptr because a frame's present callback keeps it alive after dropPresenter.
    std::shared_ptr<Device::Native> device;
    GtkWidget* widget = nullptr;
    gulong unrealizeHandler = 0;
    GdkWindow* window = nullptr; // ours, a native child of the view's window
    // Minus one stands for no window yet. place() compares against sizes of at least 1, so it can
    // never mistake this for a match.
    int windowWidth = -1, windowHeight = -1;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // Signalled when an acquired image is free to draw into. It has to be unsignalled when handed
    // to the acquire call, hence the reset after each wait.
    VkFence acquired = VK_NULL_HANDLE;
    // Runs parallel to rendered: the index that the acquire call returns selects the entry in
    // both.
    std::vector<std::shared_ptr<ImageNative>> images;
    std::vector<VkSemaphore> rendered; // per image: its frame's work is done, the presentation may read it
    VkExtent2D extent{0, 0};
    // The sample count the current swapchain was made for. When the view's own count differs,
    // presentOnScreen remakes the swapchain together with the multisample texture.
    int samples = 0;
    Texture multisample;
    bool stale = false;    // out of date or suboptimal: remade before the next frame
    bool unusable = false; // no surface or swapchain can be made here: frames go off screen
    int64_t presented = 0;

    Presenter(std::shared_ptr<Device::Native> device, GtkWidget* widget) : device(std::move(device)), widget(widget)
    {
        // The view's window takes ours with it: the swapchain and surface go first.
        unrealizeHandler = g_signal_connect(widget, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                                static_cast<Presenter*>(self)->releaseAll();
                                            }),
                                            this);
    }

    ~Presenter()
    {
        // Disconnecting comes first so the signal cannot reach a half-destroyed presenter. The
        // widget is held without a reference and must still exist at this point.
        g_signal_handler_disconnect(widget, unrealizeHandler);
        releaseAll();
    }

    void releaseSwapchain()
    {
        // The images, semaphores and multisample texture are made only after a swapchain exists,
        // so without one there is nothing to release.
        if (!swapchain)
            return;
        // Nothing may still draw into or show the images.
        vkQueueWaitIdle(device->queue);
        device->collect();
        // The swapchain owns the images themselves, so our references to them are dropped before
        // it is destroyed.
        images.clear();
        multisample = Texture();
        for (VkSemaphore s : rendered)
            vkDestroySemaphore(device->device, s, nullptr);
        rendered.clear();
        vkDestroySwapchainKHR(device->device, swapchain, nullptr);
        swapchain = VK_NULL_HANDLE;
        extent = {0, 0};
    }

    void releaseAll()
    {
        // Vulkan wants a swapchain gone before its surface, and the surface gone before its
        // window. Handles are tested and then cleared, so this may run after a partly failed
        // makeSurface, on unrealize, and once more from the destructor. With the surface cleared,
        // a later presentOnScreen builds everything anew unless unusable is set.
        releaseSwapchain();
        if (surface)
            vkDestroySurfaceKHR(device->instance, surface, nullptr);
        surface = VK_NULL_HANDLE;
        if (acquired)
            vkDestroyFence(device->device, acquired, nullptr);
        acquired = VK_NULL_HANDLE;
        if (window)
            gdk_window_destroy(window);
        window = nullptr;
        windowWidth = windowHeight = -1;
    }

    bool makeSurface()
    {
        // Builds the window, the surface and the fence in that order. A false answer can leave
        // some of them made, and the caller then has to call releaseAll. The surface comes from
        // Xlib, so a parent on another GDK backend such as Wayland is turned down at once.
        GdkWindow* parent = gtk_widget_get_window(widget);
        if (!parent || !GDK_IS_X11_WINDOW(parent))
            return false;
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        GdkWindowAttr attributes{};
        attributes.window_type = GDK_WINDOW_CHILD;
        attributes.wclass = GDK_INPUT_OUTPUT;
        // X has no windows of zero size, so an empty view gets a window of 1 by 1.
        attributes.width = std::max(1, allocation.width);
        attributes.height = std::max(1, allocation.height);
        attributes.visual = gdk_window_get_visual(parent);
        // The attributes start zeroed, so the X and Y flags place the window at the parent's
        // origin. Sharing the parent's visual keeps both at the same colour depth.
        window = gdk_window_new(parent, &attributes, GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
        // A GDK child window may exist only inside the client. Vulkan needs a real X window with
        // its own id, so one is forced here before the id is read.
        if (!window || !gdk_window_ensure_native(window))
            return false;
        // Input goes to the view as before.
        gdk_window_set_pass_through(window, TRUE);
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(window, none, 0, 0);
        cairo_region_destroy(none);
        // At the bottom of the stack it stays beneath other child windows of the same parent.
        gdk_window_lower(window);
        gdk_window_show(window);
        windowWidth = attributes.width;
        windowHeight = attributes.height;

        VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
        info.dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
        info.window = gdk_x11_window_get_xid(window);
        // This is an extension function, looked up at run time. The lookup gives null when the
        // instance lacks the extension, and that counts as having no surface.
        auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            vkGetInstanceProcAddr(device->instance, "vkCreateXlibSurfaceKHR"));
        if (!create || create(device->instance, &info, nullptr, &surface) != VK_SUCCESS)
        {
            surface = VK_NULL_HANDLE;
            return false;
        }
        // A queue family that can draw may still be unable to present to this surface. The value
        // starts as false, so a failed query counts as unsupported, and the fence is then not
        // created.
        VkBool32 supported = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(device->physical, device->family, surface, &supported);
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        return supported && vkCreateFence(device->device, &fenceInfo, nullptr, &acquired) == VK_SUCCESS;
    }

    // Answers false when no swapchain can be made at all; a zero-sized window leaves none without failing.
    bool makeSwapchain(uint32_t width, uint32_t height, int sampleCount)
    {
        VkSurfaceCapabilitiesKHR caps;
        if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->physical, surface, &caps) != VK_SUCCESS)
            return false;
        VkExtent2D size = caps.currentExtent;
        // All bits set means the surface has no size of its own and takes that of the swapchain.
        // Only then does the view's size count, held within the limits: a width of 5000 with a
        // maximum of 4096 gives 4096. Otherwise the surface dictates the size.
        if (size.width == 0xFFFFFFFFu)
            size = {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
                    std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
        // The old swapchain goes before the new one is made, and releasing it waits for the queue
        // to go idle. A remake therefore stalls, which is why it happens only when the state has
        // changed.
        releaseSwapchain();
        stale = false;
        if (size.width == 0 || size.height == 0)
            return true;
        uint32_t formatCount = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical, surface, &formatCount, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(formatCount);
        vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical, surface, &formatCount, formats.data());
        // This exact pair is required because the image views and the multisample texture below
        // use the same format. A surface that doesn't offer it sends the view off screen.
        const bool bgra = std::any_of(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& f) {
            return f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        });
        if (!bgra)
            return false;
        VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // Takes the first supported mode in this order. Premultiplied comes first because it lets
        // transparent parts of the view blend with what lies behind. A surface offering just
        // opaque and inherit gets opaque.
        for (VkCompositeAlphaFlagBitsKHR wanted : {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                                                   VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR})
            if (caps.supportedCompositeAlpha & wanted)
            {
                alpha = wanted;
                break;
            }
        // Aims for three images within the surface's limits, where a maximum of 0 means no limit.
        // A minimum of 2 without a maximum gives 3, a minimum of 4 gives 4, and a range of 1 to 2
        // gives 2.
        uint32_t count = std::max(3u, caps.minImageCount);
        if (caps.maxImageCount > 0)
            count = std::min(count, caps.maxImageCount);
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surface;
        info.minImageCount = count;
        info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = size;
        info.imageArrayLayers = 1;
        // Asking for a usage the surface doesn't support is an error, so the transfer bit is
        // masked with what is offered.
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                          (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.compositeAlpha = alpha;
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR; // paced by the display, always offered
        info.clipped = VK_TRUE;
        if (vkCreateSwapchainKHR(device->device, &info, nullptr, &swapchain) != VK_SUCCESS)
        {
            swapchain = VK_NULL_HANDLE;
            return false;
        }
        extent = size;
        // The driver may create more images than were asked for, so the count is read back instead
        // of reusing the requested one.
        uint32_t imageCount = 0;
        vkGetSwapchainImagesKHR(device->device, swapchain, &imageCount, nullptr);
        std::vector<VkImage> raw(imageCount);
        vkGetSwapchainImagesKHR(device->device, swapchain, &imageCount, raw.data());
        for (VkImage image : raw)
        {
            auto native = std::make_shared<ImageNative>();
            native->device = device;
            native->image = image;
            // The image belongs to the swapchain and must not be destroyed through this wrapper.
            native->ownsImage = false;
            native->format = VK_FORMAT_B8G8R8A8_UNORM;
            native->width = size.width;
            native->height = size.height;
            VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            viewInfo.image = image;
            viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
            viewInfo.format = native->format;
            viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            VkSemaphore semaphore = VK_NULL_HANDLE;
            if (vkCreateImageView(device->device, &viewInfo, nullptr, &native->view) != VK_SUCCESS ||
                vkCreateSemaphore(device->device, &semaphoreInfo, nullptr, &semaphore) != VK_SUCCESS)
            {
                native->view = VK_NULL_HANDLE;
                images.push_back(std::move(native));
                releaseSwapchain();
                return false;
            }
            images.push_back(std::move(native));
            rendered.push_back(semaphore);
        }
        samples = sampleCount;
        // With one sample a frame draws straight into the swapchain image. From two up it needs
        // this multisampled texture of the same size and format, which presentOnScreen hands to
        // the frame beside the image.
        if (sampleCount >= 2)
        {
            TextureDescriptor d;
            d.width = int32_t(size.width);
            d.height = int32_t(size.height);
            d.format = PixelFormat::BGRA8Unorm;
            d.renderTarget = true;
            d.sampleCount = sampleCount;
            multisample = Texture(Device::shared(), d, nullptr);
        }
        return true;
    }

    // Keeps our window over the view's whole area.
    void place()
    {
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        // The same lower bound as in makeSurface, so an empty view matches its 1 by 1 window and
        // causes no resize. A real change marks the swapchain stale, and the loop in
        // presentOnScreen then remakes it.
        const int width = std::max(1, allocation.width), height = std::max(1, allocation.height);
        if (width == windowWidth && height == windowHeight)
            return;
        gdk_window_move_resize(window, 0, 0, width, height);
        // The driver asks the server for the window's size: our resize must reach it first.
        gdk_display_flush(gdk_window_get_display(window));
        windowWidth = width;
        windowHeight = height;
        stale = true;
    }
};

void GPUView::dropPresenter()
{
    // Gives up the view's reference only. A present callback that still holds the presenter delays
    // the teardown until it is gone.
    presenter.reset();
}

void* GPUView::presentationWindow() const
{
    return presenter && !presenter->unusable ? presenter->window : nullptr;
}

int64_t GPUView::presentedFrameCount() const
{
    return presenter ? presenter->presented : 0;
}

bool GPUView::presentOnScreen()
{
    // False tells the caller that this route is unavailable and the frame has to go off screen.
    // True means the matter is settled here, even where nothing was drawn.
    if (offscreenPresentation)
        return false;
    void* handle = getNativeHandle();
    if (!handle || !gtk_widget_get_realized(GTK_WIDGET(handle)) || !Device::isReady())
        return false;
    Device& device = Device::shared();
    auto native = deviceNative(device);
    if (!native || !native->swapchain)
        return false;
    if (!presenter)
        presenter = std::make_shared<Presenter>(native, GTK_WIDGET(handle));
    Presenter& p = *presenter;
    if (p.unusable)
        return false;
    // render() can lead back here. Going on would acquire a second image in the middle of a frame,
    // so the inner call reports the matter as settled.
    if (rendering)
        return true;
    if (!p.surface && !p.makeSurface())
    {
        p.releaseAll();
        // The flag stays set for the life of this presenter, so the setup isn't retried and the
        // message isn't logged again on later frames.
        p.unusable = true;
        gpuLog("kesp: no Vulkan surface for a view's window; it presents off screen");
        return false;
    }
    p.place();
    const float scale = backingScale();
    const auto bounds = getLocalBounds();
    // These serve only when the surface has no size of its own. A negative float must not be
    // converted to unsigned, hence the floor at zero. The fraction is cut off: 101 at a scale of
    // 1.5 gives 151.
    const auto width = uint32_t(std::max(0.0f, bounds.width * scale));
    const auto height = uint32_t(std::max(0.0f, bounds.height * scale));
    uint32_t index = 0;
    // Runs at most twice. An out-of-date answer on the first attempt marks the swapchain stale, so
    // the second attempt remakes it. If that one is out of date as well, the frame is given up.
    for (int attempt = 0;; ++attempt)
    {
        if ((!p.swapchain || p.stale || p.samples != samples) && !p.makeSwapchain(width, height, samples))
        {
            p.releaseAll();
            p.unusable = true;
            gpuLog("kesp: no Vulkan swapchain for a view's window; it presents off screen");
            return false;
        }
        if (!p.swapchain)
            return true; // nothing to show at zero size
        const VkResult result =
            vkAcquireNextImageKHR(native->device, p.swapchain, acquireTimeoutNs, VK_NULL_HANDLE, p.acquired, &index);
        if (result == VK_ERROR_OUT_OF_DATE_KHR && attempt == 0)
        {
            p.stale = true;
            continue;
        }
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR)
            return true; // timed out or lost: the next tick or layout tries again
        // A suboptimal answer still delivers an image, so this frame is drawn and the swapchain is
        // remade before the next.
        p.stale = result == VK_SUBOPTIMAL_KHR;
        break;
    }
    // Waiting here on the processor means the frame's commands need no semaphore to hold them back
    // until the image is free.
    vkWaitForFences(native->device, 1, &p.acquired, VK_TRUE, acquireTimeoutNs);
    vkResetFences(native->device, 1, &p.acquired);

    // render() or a later event may drop the view's presenter. This reference, copied into the
    // callback, keeps the presenter alive until the presentation is done.
    std::shared_ptr<Presenter> keep = presenter;
    Drawable drawable;
    drawable.image = p.images[index];
    // The handles are copied because a remake replaces those in the presenter. The callback
    // compares its copy of the swapchain with the current one and doesn't present an old index to
    // a new swapchain.
    const VkSemaphore renderedSignal = p.rendered[index];
    const VkSwapchainKHR swapchain = p.swapchain;
    drawable.present = [keep, index, renderedSignal, swapchain](uint64_t serial) {
        Presenter& p = *keep;
        if (!serial || p.swapchain != swapchain)
        {
            // The work failed, so nothing signals the image's semaphore: the swapchain is remade instead.
            p.stale = true;
            return;
        }
        VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &renderedSignal;
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &index;
        const VkResult result = vkQueuePresentKHR(p.device->queue, &info);
        // A suboptimal presentation still reached the queue, so it is counted, and it also marks
        // the swapchain stale below.
        if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR)
            ++p.presented;
        if (result != VK_SUCCESS)
            p.stale = true;
    };
    rendering = true;
    try
    {
        // The frame lives inside the try block, so its destructor runs while rendering is still
        // set.
        Frame frame(device, std::move(drawable), p.multisample, Texture(), scale);
        auto& frameNative = *frame.nativePart();
        frameNative.presentImage = p.images[index];
        // The same semaphore that the present callback waits on. Both sides must use the one
        // belonging to this image index.
        frameNative.presentSignal = renderedSignal;
        // Must be recorded before render() adds its passes, since they expect the layout it sets.
        if (frameNative.commandBuffer)
            enterGeneralLayout(frameNative.commandBuffer, p.images[index]->image);
        render(frame);
        ++drawnFrames;
    }
    catch (...)
    {
        rendering = false;
        throw;
    }
    rendering = false;
    return true;
}

void GPUView::observeWindowState(bool on)
{
    GtkWidget* toplevel = nullptr;
    if (on && getNativeHandle())
        toplevel = gtk_widget_get_toplevel(GTK_WIDGET(getNativeHandle()));
    // GTK answers with the topmost ancestor even when that isn't a window, so a view outside a
    // window is treated as having no toplevel.
    if (toplevel && !gtk_widget_is_toplevel(toplevel))
        toplevel = nullptr;
    if (toplevel == observedToplevel)
        return;
    if (observedToplevel)
    {
        g_signal_handler_disconnect(observedToplevel, stateHandler);
        // The weak pointer sets observedToplevel to null when the toplevel is destroyed. The
        // branch is then skipped, and no handler is disconnected from a dead object.
        g_object_remove_weak_pointer(G_OBJECT(observedToplevel), &observedToplevel);
    }
    observedToplevel = toplevel;
    stateHandler = 0;
    if (!toplevel)
        return;
    g_object_add_weak_pointer(G_OBJECT(toplevel), &observedToplevel);
    // The handler holds a bare pointer to the view, so observation has to be turned off before the
    // view goes away. It answers FALSE so that other handlers still get the event.
    stateHandler = g_signal_connect(toplevel, "window-state-event",
                                    G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                                        auto* view = static_cast<GPUView*>(self);
                                        view->gate.setVisible(view->windowVisibility() != WindowVisibility::occluded);
                                        return FALSE;
                                    }),
                                    this);
}
float nativeBackingScale(void* handle)
{
    if (!handle)
        return 1.0f;
    return float(gtk_widget_get_scale_factor(GTK_WIDGET(handle)));
}

void repaintNative(void* handle)
{
    // This only queues a redraw. The painting happens later, from the main loop.
    if (handle)
        gtk_widget_queue_draw(GTK_WIDGET(handle));
}

void paintPixels(Graphics::Context& context, const std::vector<uint8_t>& bgra, int32_t width, int32_t height,
                 float scale)
{
    auto* cairo = dynamic_cast<Graphics::CairoContext*>(&context);
    // The product is computed in size_t, so large dimensions don't overflow a 32-bit int before
    // the comparison.
    if (!cairo || width < 1 || height < 1 || scale <= 0 || bgra.size() < size_t(width) * size_t(height) * 4)
        return;
    // Premultiplied BGRA in memory is Cairo's ARGB32 on little-endian machines; Cairo only reads it here.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // The pixels are packed without padding between rows, so a stride wider than that would shear
    // the picture.
    if (stride != width * 4)
        return;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(bgra.data()),
                                                                   CAIRO_FORMAT_ARGB32, width, height, stride);
    cairo_t* cr = cairo->nativeContext();
    cairo_save(cr);
    // One pixel of the buffer becomes 1 / scale units of the context: at a scale of 2, a 200 pixel
    // wide buffer covers 100 units. The save and restore keep this from the caller's later
    // drawing.
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

WindowVisibility GPUView::windowVisibility() const
{
    void* handle = getNativeHandle();
    if (!handle || !getWindow())
        return WindowVisibility::hidden;
    GtkWidget* widget = GTK_WIDGET(handle);
    // Hidden: the view or one of its parents is hidden, or there is no toplevel.
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
        if (!gtk_widget_get_visible(w))
            return WindowVisibility::hidden;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (!toplevel || !gtk_widget_is_toplevel(toplevel))
        return WindowVisibility::hidden;
    // A toplevel without a GDK window isn't realized yet. It counts as occluded, not hidden,
    // because the widgets themselves are set to be visible.
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window)
        return WindowVisibility::occluded;
    const GdkWindowState state = gdk_window_get_state(window);
    // Only minimised or withdrawn windows count as occluded. One that is merely covered by others
    // still answers visible.
    if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))
        return WindowVisibility::occluded;
    return WindowVisibility::visible;
}
} // namespace kesp::GPU
