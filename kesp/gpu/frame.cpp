/*
 * Records a frame's Vulkan work and submits it when the Frame is destroyed. The constructor opens
 * a command buffer, render and compute passes record into it, and the destructor submits it, then
 * presents or waits for the GPU. Frames may nest: the device points at the innermost one, and
 * starting an inner frame first submits what the outer has recorded, unless a pass is open.
 * Objects a pass uses go into the frame's keep-alive list, which travels with each submission.
 * Passes must end before their frame does.
 */
#include "kesp/gpu/frame.h"

#include "kesp/gpu/frame_internal.h"

#include <algorithm>

namespace kesp::GPU
{
namespace
{
UploadRing& uniformRing()
{
    static UploadRing ring(0);
    return ring;
}

// Compute buffer slots 8 to 15 sit behind the uniform block and the textures, as the emitted GLSL
// declares them.
constexpr int computeBufferBinding(int index)
{
    // Slots 0 to 7 keep their number; slot 8 becomes 17 and slot 15 becomes 24.
    return index < 8 ? index : index + 9;
}
constexpr int computeTextureBinding(int index)
{
    return index + 8;
}

// Describes one colour target. With a resolve view the samples are averaged into it when rendering
// ends; without one the view itself holds the result.
VkRenderingAttachmentInfo colourAttachment(VkImageView view, VkImageView resolve, bool clear,
                                           const std::array<float, 4>& colour)
{
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    if (resolve)
    {
        a.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        a.resolveImageView = resolve;
        a.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    // Samples are stored even when they are resolved, so a later pass that does not clear can load
    // them and carry on.
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue.color = {{colour[0], colour[1], colour[2], colour[3]}};
    return a;
}

// Turns depthMode into load and store actions: 0 clears and may discard the result, 1 clears and
// stores, 2 loads what is there and stores. The stencil attachment reuses this structure, so both
// aspects share the actions.
VkRenderingAttachmentInfo depthAttachment(VkImageView view, VkImageView resolve, const RenderPassDescriptor& d,
                                          bool stencil)
{
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    if (resolve)
    {
        // Depth takes sample zero, since an average of several depths could match none of the
        // surfaces drawn.
        a.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        a.resolveImageView = resolve;
        a.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    a.loadOp = d.depthMode == 2 ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = d.depthMode != 0 ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.clearValue.depthStencil = {d.clearDepth, stencil ? uint32_t(d.clearStencil) : 0u};
    return a;
}

// A view of the depth-and-stencil aspects for attaching (the texture's own view reads depth only).
VkImageView attachableDepthView(ImageNative& image, uint32_t level, uint32_t slice, uint32_t count)
{
    const VkImageViewType type = count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    if (image.format != VK_FORMAT_D32_SFLOAT_S8_UINT)
        return image.viewOf(type, level, 1, slice, count);
    return image.viewOf(type, level, 1, slice, count, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

// Frames and passes come and go every frame; their state objects are kept for the next one on the same
// thread once nothing else holds them, so a steady frame allocates none.
thread_local std::shared_ptr<Frame::Native> spareFrame;
thread_local std::shared_ptr<RenderPass::Native> sparePass;

std::shared_ptr<Frame::Native> newFrameNative()
{
    // Moving the spare out leaves the slot empty, so an inner frame begun before this one ends
    // gets a state object of its own.
    if (spareFrame && spareFrame.use_count() == 1)
        return std::move(spareFrame);
    return std::make_shared<Frame::Native>();
}

std::shared_ptr<RenderPass::Native> newPassNative()
{
    if (sparePass && sparePass.use_count() == 1)
        return std::move(sparePass);
    return std::make_shared<RenderPass::Native>();
}

// The most a pass attaches, as validateTargets allows.
constexpr int mostColourTargets = 8;
using ColourAttachments = std::array<VkRenderingAttachmentInfo, mostColourTargets>;

// Begins rendering on the frame's command buffer and returns the state of the pass. The barrier
// and the opening timestamp are recorded before rendering begins, viewport and scissor start at
// the full area, and the open-pass count goes up so that commitEarly() leaves the command buffer
// alone.
std::shared_ptr<RenderPass::Native> openRendering(const std::shared_ptr<Frame::Native>& frame, int32_t width,
                                                  int32_t height, const ColourAttachments& colours,
                                                  uint32_t colourCount,
                                                  const VkRenderingAttachmentInfo* depth, bool stencil,
                                                  uint32_t layerCount, GpuTimestamps& timestamps,
                                                  const std::string& label)
{
    VkCommandBuffer cb = frame->commandBuffer;
    // Earlier passes and dispatches of the frame finish their writes first.
    fullBarrier(cb);
    const int32_t query = timestamps.beginTimedPass(label);
    timestamps.writeSample(cb, query, true);
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {uint32_t(width), uint32_t(height)}};
    info.layerCount = std::max(1u, layerCount);
    info.colorAttachmentCount = colourCount;
    // The array has room for eight entries, but Vulkan reads only the first colourCount, so the
    // rest may stay unset.
    info.pColorAttachments = colours.data();
    info.pDepthAttachment = depth;
    info.pStencilAttachment = stencil ? depth : nullptr;
    vkCmdBeginRendering(cb, &info);
    auto pass = newPassNative();
    pass->frame = frame;
    pass->commandBuffer = cb;
    pass->width = width;
    pass->height = height;
    // The viewport starts at the bottom edge with a negative height, which turns Vulkan's downward
    // y axis up: for a height of 600, clip y = 1 lands on row 0 and y = -1 on row 600.
    const VkViewport viewport{0, float(height), float(width), -float(height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {uint32_t(width), uint32_t(height)}};
    vkCmdSetScissor(cb, 0, 1, &scissor);
    pass->scissor = {0, 0, width, height};
    // A negative query means the pass is not timed, so it gets no timestamps pointer and no
    // closing query.
    if (query >= 0)
    {
        pass->timestamps = &timestamps;
        pass->endQuery = query + 3;
    }
    ++frame->openPasses;
    return pass;
}

// The image leaves the general layout every pass uses for the presentation engine's.
void handOverForPresentation(VkCommandBuffer cb, VkImage image)
{
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    // No later command in this command buffer uses the image, so there is no access to make its
    // contents visible to.
    b.dstAccessMask = 0;
    b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &b);
}

void refuse(const std::string& line)
{
    gpuLog(line);
}

// The first refusal of the targets, or an empty text when the pass may open.
std::string validateTargets(const ColourTarget* targets, int count, const RenderPassDescriptor& d)
{
    if (count < 1 || count > mostColourTargets)
        return "kesp: a pass needs between 1 and " + std::to_string(mostColourTargets) + " colour targets, and was given " +
               std::to_string(count);
    const ColourTarget& first = targets[0];
    for (int i = 0; i < count; ++i)
    {
        const ColourTarget& t = targets[i];
        const std::string index = std::to_string(i);
        // A missing texture is caught before anything dereferences it. A bad target returns at
        // once, so the comparisons below can rely on the earlier targets being valid.
        if (!t.texture || !t.texture->isValid() || !t.texture->isRenderTarget())
            return "kesp: colour target " + index + " of a pass is not a render target";
        const Texture& tex = *t.texture;
        const bool is3D = tex.textureType() == TextureType::Texture3D;
        // The layer run must fit the level: with 4 layers, slice 2 with 2 layers passes and slice
        // 3 with 2 layers is refused. A run over several slices of a 3D texture must start at
        // slice 0.
        if (t.level < 0 || t.level >= tex.mipLevelCount() || t.slice < 0 || t.layerCount < 1 ||
            (is3D && t.slice != 0 && t.layerCount > 1) || tex.layersAtLevel(t.level) < t.slice + t.layerCount)
            return "kesp: colour target " + index + " of a pass names a level, slice or layer run its texture lacks";
        // Target 0 sets the render area, layer count and sample count for the pass, so each
        // further target has to match it.
        if (i > 0 && (tex.widthAtLevel(t.level) != first.texture->widthAtLevel(first.level) ||
                      tex.heightAtLevel(t.level) != first.texture->heightAtLevel(first.level) ||
                      tex.sampleCount() != first.texture->sampleCount() || t.layerCount != first.layerCount))
            return "kesp: colour target " + index + " of a pass differs from target 0 in size, sample count or layer count";
        for (int j = 0; j < i; ++j)
        {
            const ColourTarget& e = targets[j];
            // Two Texture objects may share one native part, so identity is judged by that and not
            // by the object's address.
            if (e.texture->nativePart() != tex.nativePart())
                continue;
            // The runs are half-open: slice 0 with 2 layers does not overlap slice 2, but slice 0
            // with 3 layers does.
            const bool overlap = e.slice < t.slice + t.layerCount && t.slice < e.slice + e.layerCount;
            // Multisampled targets resolve into level 0, slice 0 of their texture, so two of them
            // on one texture would write the same image.
            if (tex.sampleCount() > 1 || (e.level == t.level && overlap))
                return "kesp: a pass names one image of a texture as two colour targets";
        }
    }
    if (d.depthTarget)
    {
        const Texture& z = *d.depthTarget;
        const bool is3D = z.textureType() == TextureType::Texture3D;
        // A separate depth target works only with single-sampled colour; a multisampled pass uses
        // the depth image of its first target instead. Its layers must cover the colour layers,
        // and the sizes must match at the chosen levels.
        const bool ok = z.isValid() && z.isRenderTarget() && z.isDepth() && z.sampleCount() == 1 &&
                        first.texture->sampleCount() == 1 && d.depthLevel >= 0 && d.depthLevel < z.mipLevelCount() &&
                        d.depthSlice >= 0 && first.layerCount >= 1 &&
                        !(is3D && d.depthSlice != 0 && first.layerCount != 1) &&
                        z.layersAtLevel(d.depthLevel) >= d.depthSlice + first.layerCount &&
                        z.widthAtLevel(d.depthLevel) == first.texture->widthAtLevel(first.level) &&
                        z.heightAtLevel(d.depthLevel) == first.texture->heightAtLevel(first.level);
        if (!ok)
            return "kesp: a pass's depth target is not a single-sampled render target with depth at an image of the "
                   "pass's size";
    }
    return {};
}
} // namespace

VkSampler samplerFor(const Device::Native& device, const Sampler& sampler)
{
    return device.samplers[size_t(samplerStateIndex(sampler))];
}

// Fills the view and sampler of an entry together. If the image, view or sampler is missing, the
// entry stays as it was, so an earlier binding of the slot remains in force. The image is kept by
// the frame because the entry holds only raw handles.
void bindSampled(Frame::Native& frame, BindingTable::Entry& entry, const std::shared_ptr<ImageNative>& image,
                 VkImageView view, const Sampler& sampler)
{
    const VkSampler state = samplerFor(*frame.device, sampler);
    if (!image || !view || !state)
        return;
    frame.keep(image);
    entry.view = view;
    entry.sampler = state;
}

const std::shared_ptr<ImageNative>& readableDepth(const Texture& texture)
{
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::shared_ptr<ImageNative> none;
    if (!texture.hasReadableDepth())
        return none;
    return texture.depthResolveImage() ? texture.depthResolveImage() : texture.depthImage();
}

// Clears a finished frame's state and parks it in the thread's spare slot, replacing a spare
// already there. Callers must move their pointer in: a copy they kept would raise the use count to
// two and the state would not be reused.
void recycle(std::shared_ptr<Frame::Native> frame)
{
    // A pass left open past its frame still reads the state; that frame's storage is simply dropped.
    if (frame.use_count() != 1)
        return;
    // Nothing of the frame outlives it: its images and objects go now, the storage stays.
    Frame::Native& f = *frame;
    f.device.reset();
    f.commandBuffer = VK_NULL_HANDLE;
    f.keepAlive.clear();
    f.label.clear();
    f.colour.reset();
    f.multisample.reset();
    f.depth.reset();
    f.present = nullptr;
    f.presentImage.reset();
    f.presentSignal = VK_NULL_HANDLE;
    f.openPasses = 0;
    // A stale serial would otherwise be recorded for the next frame if that frame's own
    // submissions failed.
    f.lastSerial = 0;
    spareFrame = std::move(frame);
}

void recycle(std::shared_ptr<RenderPass::Native> pass)
{
    if (!pass || pass.use_count() != 1)
        return;
    RenderPass::Native& p = *pass;
    // The spare must let go of its frame, since one extra owner would stop the frame's state from
    // being reused.
    p.frame.reset();
    p.commandBuffer = VK_NULL_HANDLE;
    p.width = p.height = 0;
    // Bindings are emptied so that the next pass does not start with raw handles from this one.
    p.table = {};
    p.pipeline.reset();
    p.hasPipeline = false;
    p.ended = false;
    p.scissor = {0, 0, 0, 0};
    p.timestamps = nullptr;
    p.endQuery = -1;
    p.participants.clear();
    p.flushing.clear();
    sparePass = std::move(pass);
}

// Places the bytes in the shared ring and returns an entry covering just that range. When the
// upload fails the entry has no buffer. The frame keeps the ring's buffer, as the entry stores
// only its handle.
BindingTable::Entry Frame::Native::uniformBytes(const void* bytes, int64_t length)
{
    const BufferSlice slice = uniformRing().upload(bytes, length);
    BindingTable::Entry e;
    if (!slice.isValid())
        return e;
    keep(slice.buffer->nativeHandle());
    e.buffer = slice.buffer->nativeHandle()->buffer;
    e.offset = VkDeviceSize(slice.offset);
    e.range = VkDeviceSize(slice.size);
    return e;
}

// ---- Frame ----

Frame::Frame(Device& device, Drawable drawable, Texture multisample, Texture depth, float scale)
    : device(&device), backingScale(scale)
{
    // This must come first, as it creates the state object the targets are stored in.
    begin();
    native->colour = std::move(drawable.image);
    native->present = std::move(drawable.present);
    native->multisample = multisample.multisampleImage();
    native->depth = depth.depthImage();
}

// An offscreen frame has no present callback, so its destructor waits for the submitted work, and
// the target is complete once the frame is gone.
Frame::Frame(Device& device, const OffscreenTarget& target, float scale) : device(&device), backingScale(scale)
{
    begin();
    native->colour = target.colour.colourImage();
    native->multisample = target.multisample.multisampleImage();
    native->depth = target.depth.depthImage();
}

// Makes this the device's current frame and opens its command buffer. Only the outermost frame
// advances frameIndex, waits for older frames and starts the timestamps; inner frames share its
// index.
void Frame::begin()
{
    if (device->currentFrame)
    {
        // The outer frame's work so far has to reach the queue before the inner frame's, which may
        // build on it.
        device->currentFrame->commitEarly();
        // An inner frame is not timed; the outer frame's slot resumes when it ends.
        savedTimestampSlot = device->timestamps.currentSlot;
        device->timestamps.currentSlot = -1;
    }
    previous = device->currentFrame;
    device->currentFrame = this;
    ++device->frameDepth;
    native = newFrameNative();
    native->device = deviceNative(*device);
    if (native->device)
        native->keepAlive = native->device->takeKeepAlive();
    // Frame 4 waits for frame 1 and frame 5 for frame 2; the first three have nothing to wait for.
    // The wait comes before the new frame opens its commands.
    if (device->frameDepth == 1)
    {
        ++device->frameIndex;
        // At most three outermost frames are in flight: the rings' arenas rotate over three.
        if (native->device && device->frameIndex > 3)
            native->device->waitForFrame(device->frameIndex - 3);
    }
    if (native->device)
        native->commandBuffer = native->device->beginCommands();
    if (device->frameDepth == 1)
        device->timestamps.beginFrame(device->frameIndex, native->commandBuffer);
}

// Submits what the frame has recorded so far and goes on in a new command buffer with a new
// keep-alive list. Later passes pick up the new buffer because they read it from the state when
// they begin.
void Frame::commitEarly()
{
    // Work recorded inside an open pass cannot be split off; the inner frame submits its own.
    if (!native->device || !native->commandBuffer || native->openPasses > 0)
        return;
    const uint64_t serial = native->device->submit(native->commandBuffer, std::move(native->keepAlive), native->label);
    native->keepAlive = native->device->takeKeepAlive();
    if (serial)
        native->lastSerial = serial;
    native->commandBuffer = native->device->beginCommands();
}

// Ends the frame in a fixed order: the closing timestamps and the present transition are recorded,
// the commands are submitted, and only then can the serial be passed on. Nested frames must be
// destroyed in reverse order of their start, because this makes the previous frame current again.
Frame::~Frame()
{
    if (native->device && native->commandBuffer)
    {
        if (!previous)
            device->timestamps.endFrame(native->commandBuffer);
        if (native->presentImage)
            handOverForPresentation(native->commandBuffer, native->presentImage->image);
        const uint64_t serial = native->device->submit(native->commandBuffer, std::move(native->keepAlive), native->label,
                                                       native->presentImage ? native->presentSignal : VK_NULL_HANDLE);
        if (!previous)
            device->timestamps.closeFrame(serial);
        if (serial)
            native->lastSerial = serial;
        // The serial may stem from commitEarly() when the final submission failed, so the early
        // work is still on record for this frame index.
        if (native->lastSerial)
            native->device->recordFrameSerial(device->frameIndex, native->lastSerial);
        // The callback takes the place of the wait, so a presented frame does not block here. It
        // is also called after a failed submission, with serial 0.
        if (native->present)
            native->present(serial);
        else if (serial)
            native->device->waitFor(serial);
    }
    // The keep-alive list went with the submission, so the state can be reused while the GPU still
    // works on the frame.
    recycle(std::move(native));
    device->currentFrame = previous;
    --device->frameDepth;
    if (previous)
        device->timestamps.currentSlot = savedTimestampSlot;
}

// The colour image's own size, without backingScale applied, or zero by zero when there is no
// colour image.
std::array<float, 2> Frame::size() const
{
    if (!native->colour)
        return {0, 0};
    return {float(native->colour->width), float(native->colour->height)};
}

// Redirects the drawable passes begun from now on; a pass already open keeps the attachments it
// started with. All three images change together, so none of the old target's is left to mismatch
// the new size.
void Frame::setTargetTexture(const Texture& texture)
{
    native->colour = texture.colourImage();
    native->multisample = texture.multisampleImage();
    native->depth = texture.depthImage();
}

void Frame::setLabel(const std::string& label)
{
    native->label = label;
}

const std::string& Frame::label() const
{
    return native->label;
}

Frame::TargetImages Frame::targetImages() const
{
    return {native->colour, native->multisample, native->depth};
}

// Puts back what targetImages() returned, so a caller can redirect the frame for a while and then
// restore it.
void Frame::setTargetImages(const TargetImages& images)
{
    native->colour = images.colour;
    native->multisample = images.multisample;
    native->depth = images.depth;
}

RenderPass Frame::beginRenderPass(const RenderPassDescriptor& descriptor)
{
    return beginDrawablePass(descriptor);
}

RenderPass Frame::beginDrawablePass(const RenderPassDescriptor& d)
{
    if (!native->colour || !native->commandBuffer)
        return RenderPass();
    // This only logs; the pass still opens and draws.
    if (d.occlusionQueries && !d.occlusionQueries->isValid())
        refuse("kesp: a pass names an OcclusionQueries that is not valid; its queries are refused");
    native->keep(native->colour);
    native->keep(native->multisample);
    native->keep(native->depth);
    ColourAttachments colours;
    // With multisampling, drawing goes to the multisample image and the frame's colour image
    // receives the resolve.
    if (native->multisample)
        colours[0] = colourAttachment(native->multisample->view, native->colour->view, d.clear, d.clearColour);
    else
        colours[0] = colourAttachment(native->colour->view, VK_NULL_HANDLE, d.clear, d.clearColour);
    VkRenderingAttachmentInfo depth{};
    const bool hasDepth = native->depth != nullptr;
    const bool stencil = hasDepth && native->depth->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    if (hasDepth)
        depth = depthAttachment(attachableDepthView(*native->depth, 0, 0, 1), VK_NULL_HANDLE, d, stencil);
    return RenderPass(openRendering(native, int32_t(native->colour->width), int32_t(native->colour->height), colours,
                                    1, hasDepth ? &depth : nullptr, stencil, 1, device->timestamps, d.timestampLabel));
}

// Opens a pass on one to eight chosen images. The targets are checked as a whole first; on refusal
// the reason is logged, nothing is recorded and the returned pass is empty.
RenderPass Frame::beginTargetPass(const ColourTarget* targets, int count, const RenderPassDescriptor& d)
{
    if (!native->commandBuffer)
        return RenderPass();
    const std::string refusal = validateTargets(targets, count, d);
    if (!refusal.empty())
    {
        refuse(refusal);
        return RenderPass();
    }
    if (d.occlusionQueries && !d.occlusionQueries->isValid())
        refuse("kesp: a pass names an OcclusionQueries that is not valid; its queries are refused");
    const ColourTarget& first = targets[0];
    ColourAttachments colours;
    for (int i = 0; i < count; ++i)
    {
        const ColourTarget& t = targets[i];
        const auto& image = t.texture->colourImage();
        native->keep(image);
        if (const auto& ms = t.texture->multisampleImage())
        {
            native->keep(ms);
            colours[size_t(i)] = colourAttachment(ms->view, image->viewOf(VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1), t.clear,
                                                  t.clearColour);
            continue;
        }
        const bool is3D = t.texture->textureType() == TextureType::Texture3D;
        VkImageView view;
        if (t.layerCount < 2 || is3D)
            view = is3D ? image->viewOf(VK_IMAGE_VIEW_TYPE_2D_ARRAY, uint32_t(t.level), 1, uint32_t(t.slice), 1)
                        : image->viewOf(VK_IMAGE_VIEW_TYPE_2D, uint32_t(t.level), 1, uint32_t(t.slice), 1);
        else
            view = image->viewOf(VK_IMAGE_VIEW_TYPE_2D_ARRAY, uint32_t(t.level), 1, uint32_t(t.slice),
                                 uint32_t(t.layerCount));
        colours[size_t(i)] = colourAttachment(view, VK_NULL_HANDLE, t.clear, t.clearColour);
    }
    // Without a separate depth target the first target's own depth image serves, at the same level
    // and slice as its colour. If there is none, the pass runs without depth.
    const Texture* depthSource = d.depthTarget ? d.depthTarget : first.texture;
    const int32_t depthLevel = d.depthTarget ? d.depthLevel : first.level;
    const int32_t depthSlice = d.depthTarget ? d.depthSlice : first.slice;
    VkRenderingAttachmentInfo depth{};
    bool hasDepth = false, stencil = false;
    if (const auto& z = depthSource->depthImage())
    {
        native->keep(z);
        hasDepth = true;
        stencil = z->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        VkImageView resolve = VK_NULL_HANDLE;
        if (const auto& r = depthSource->depthResolveImage())
        {
            native->keep(r);
            resolve = attachableDepthView(*r, 0, 0, 1);
        }
        depth = depthAttachment(attachableDepthView(*z, uint32_t(depthLevel), uint32_t(depthSlice),
                                                    uint32_t(std::max(1, first.layerCount))),
                                resolve, d, stencil);
    }
    // The render area is the size at the chosen level: a 256 by 128 texture at level 2 gives 64 by
    // 32.
    return RenderPass(openRendering(native, first.texture->widthAtLevel(first.level),
                                    first.texture->heightAtLevel(first.level), colours, uint32_t(count), hasDepth ? &depth : nullptr,
                                    stencil, uint32_t(first.layerCount), device->timestamps, d.timestampLabel));
}

// Opens a compute pass on the frame's command buffer. The barrier lets it see what was recorded
// before, whatever the concurrent flag says; that flag only drops the barriers between dispatches
// of this pass.
ComputePass Frame::beginComputePass(const std::string& label, bool concurrent)
{
    if (!native->commandBuffer)
        return ComputePass();
    auto pass = std::make_shared<ComputePass::Native>();
    pass->frame = native;
    pass->commandBuffer = native->commandBuffer;
    pass->concurrent = concurrent;
    fullBarrier(native->commandBuffer);
    const int32_t query = device->timestamps.beginTimedPass(label);
    device->timestamps.writeSample(native->commandBuffer, query, true);
    if (query >= 0)
    {
        pass->timestamps = &device->timestamps;
        pass->endQuery = query + 3;
    }
    // An inner frame begun while this pass is open must not submit the command buffer it records into.
    ++native->openPasses;
    return ComputePass(std::move(pass));
}

// ---- ComputePass ----

ComputePass::ComputePass(std::shared_ptr<Native> native) : native(std::move(native)) {}
// A moved-from pass has no state left, so its destructor and setters do nothing and the pass is
// ended once.
ComputePass::ComputePass(ComputePass&&) noexcept = default;
ComputePass& ComputePass::operator=(ComputePass&&) noexcept = default;

// Ends the pass: the barrier makes its writes visible to later work, the closing timestamp
// follows, and the lower count lets commitEarly() submit again. All this goes into the frame's
// command buffer, so the pass must be destroyed before the frame.
ComputePass::~ComputePass()
{
    if (native && !native->ended)
    {
        native->ended = true;
        fullBarrier(native->commandBuffer);
        if (native->timestamps)
            native->timestamps->writeSample(native->commandBuffer, native->endQuery, false);
        --native->frame->openPasses;
    }
}

// An invalid pipeline turns later dispatches into no-ops until a valid one is set. Bindings live
// in the pass's table and stay in place when the pipeline changes.
void ComputePass::setPipeline(const ComputePipeline& pipeline)
{
    if (!native)
        return;
    groupSize = pipeline.threadgroupSize;
    hasPipeline = pipeline.isValid();
    if (!hasPipeline)
        return;
    ++pipelineChanges;
    native->pipeline = pipeline.nativeHandle();
    native->frame->keep(native->pipeline);
    vkCmdBindPipeline(native->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, native->pipeline->pipeline);
}

void ComputePass::setBuffer(const BufferSlice& slice, int index)
{
    if (!native || index < 0 || index >= 16 || !slice.isValid() || slice.offset < 0 ||
        slice.offset >= slice.buffer->size())
        return;
    auto& e = native->table.entries[size_t(computeBufferBinding(index))];
    // The entry is emptied before the offset is checked, so a refused offset leaves the slot
    // marked as refused and no longer bound to its old buffer. The range checks above, in
    // contrast, leave the slot untouched.
    e = {};
    e.refused = !storageOffsetAllowed(*native->frame->device, slice.offset);
    if (e.refused)
        return;
    const auto& b = slice.buffer->nativeHandle();
    native->frame->keep(b);
    e.buffer = b->buffer;
    e.offset = VkDeviceSize(slice.offset);
}

void ComputePass::setBytes(const void* bytes, int64_t length, int index)
{
    if (!native || !bytes || length <= 0 || index < 0 || 16 + index >= int(native->table.entries.size()))
        return;
    // The entry is replaced whole, so a failed upload leaves it empty and not with the old
    // constants.
    native->table.entries[size_t(16 + index)] = native->frame->uniformBytes(bytes, length);
}

void ComputePass::setTexture(const Texture& texture, int index, const Sampler& sampler)
{
    // The colour image is checked here because its view is read while the arguments below are
    // built.
    if (!native || index < 0 || index > 15 || !texture.colourImage())
        return;
    bindSampled(*native->frame, native->table.entries[size_t(computeTextureBinding(index))], texture.colourImage(),
                texture.colourImage()->view, sampler);
}

// Replaces only the sampler. Call it after setTexture(), which writes both view and sampler and
// would undo it.
void ComputePass::setSamplerState(const Sampler& sampler, int index)
{
    if (!native || index < 0 || index > 15)
        return;
    native->table.entries[size_t(computeTextureBinding(index))].sampler = samplerFor(*native->frame->device, sampler);
}

// Storage images use no sampler, so only the view is written and the entry's sampler stays as it
// was.
void ComputePass::setStorageTexture(const Texture& texture, int index)
{
    if (!native || index < 0 || index > 15 || !texture.isShaderWritable())
        return;
    native->frame->keep(texture.colourImage());
    native->table.entries[size_t(computeTextureBinding(index))].view = texture.colourImage()->view;
}

// Binds the array view of a single level; if there is no such view, bindSampled() leaves the slot
// unchanged.
void ComputePass::setTextureArrayView(const Texture& texture, int index, int level, const Sampler& sampler)
{
    if (!native || index < 0 || index > 15)
        return;
    bindSampled(*native->frame, native->table.entries[size_t(computeTextureBinding(index))], texture.colourImage(),
                VkImageView(texture.arrayLevelView(level)), sampler);
}

void ComputePass::setStorageArrayView(const Texture& texture, int index, int level)
{
    if (!native || index < 0 || index > 15 || !texture.isShaderWritable())
        return;
    const auto view = VkImageView(texture.arrayLevelView(level));
    // Checked before anything is kept or written, so a missing view leaves the old binding in
    // place.
    if (!view)
        return;
    native->frame->keep(texture.colourImage());
    native->table.entries[size_t(computeTextureBinding(index))].view = view;
}

void ComputePass::setDepthTexture(const Texture& texture, int index, const Sampler& sampler)
{
    if (!native || index < 0 || index > 15)
        return;
    const auto& image = readableDepth(texture);
    // A texture without readable depth gives a null image, which must not be dereferenced; the
    // slot then keeps what it had.
    bindSampled(*native->frame, native->table.entries[size_t(computeTextureBinding(index))], image,
                image ? image->view : VK_NULL_HANDLE, sampler);
}

// Runs enough groups to cover n threads, rounding up: 130 threads in groups of 64 give (130 + 63)
// / 64 = 3 groups, or 192 threads. The shader has to cope with indices from n upwards.
void ComputePass::dispatch(int32_t n)
{
    if (!native || !hasPipeline || n <= 0)
        return;
    const int32_t x = groupSize.x > 0 ? groupSize.x : 64;
    // The first dispatch is covered by the barrier from beginComputePass(). In a concurrent pass
    // no barrier follows, so its dispatches must not depend on each other's results.
    if (dispatches > 0 && !native->concurrent)
        fullBarrier(native->commandBuffer); // serial dispatches see each other's writes
    // The table is pushed again for each dispatch, so bindings may change in between. On failure
    // nothing is dispatched or counted.
    if (!pushDescriptors(native->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, *native->pipeline, native->table))
        return;
    vkCmdDispatch(native->commandBuffer, uint32_t((n + x - 1) / x), 1, 1);
    ++dispatches;
}

// Rounds up on both axes: 100 by 50 in groups of 8 by 8 gives 13 by 7 groups, which cover 104 by
// 56 threads, so the shader has to cope with positions past the edge.
void ComputePass::dispatch(int32_t width, int32_t height)
{
    if (!native || !hasPipeline || width <= 0 || height <= 0)
        return;
    const bool set = groupSize.x > 0;
    // If the pipeline gives no group size, 8 by 8 is assumed and must match the shader; if it
    // gives only x, y counts as 1.
    const int32_t x = set ? groupSize.x : 8, y = set ? std::max(1, groupSize.y) : 8;
    if (dispatches > 0 && !native->concurrent)
        fullBarrier(native->commandBuffer);
    if (!pushDescriptors(native->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, *native->pipeline, native->table))
        return;
    vkCmdDispatch(native->commandBuffer, uint32_t((width + x - 1) / x), uint32_t((height + y - 1) / y), 1);
    ++dispatches;
}
} // namespace kesp::GPU
