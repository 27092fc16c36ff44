/*
 * Records draws into a frame's Vulkan command buffer. Pipeline, vertex buffer, scissor and
 * viewport calls are recorded at once, while textures, samplers, inline bytes and shader buffers
 * are stored in a descriptor table that a draw pushes just before its own command. The vertex and
 * fragment forms of a binding call share one table entry. Ending the pass, by destructor or move
 * assignment, first lets participants record their draws and then closes rendering.
 */
#include "kesp/gpu/render_pass.h"

#include "kesp/gpu/frame_internal.h"

#include <algorithm>
#include <cmath>

namespace kesp::GPU
{
namespace
{
// Slots as callers number them, mapped onto the set-0 bindings the emitted GLSL declares.
constexpr int textureBinding(int index)
{
    // Table entries 0 to 7 hold inline bytes, so texture 0 lands on 8 and texture 15 on 23, just
    // below the first shader buffer at 24.
    return index + 8;
}
constexpr int shaderBufferBinding(int index)
{
    return index + 24;
}

bool sliceUsable(const BufferSlice& slice)
{
    // isValid comes first because the buffer is dereferenced next. An offset equal to the size is
    // refused, as no byte is left there: in a 64-byte buffer 63 passes and 64 fails.
    return slice.isValid() && slice.offset >= 0 && slice.offset < slice.buffer->size();
}
} // namespace

RenderPass::RenderPass(std::shared_ptr<Native> native) : native(std::move(native)) {}

// Moving empties the source, so its destructor closes nothing. The flushed flag travels along, so
// participants already walked are not walked again by the new owner.
RenderPass::RenderPass(RenderPass&& other) noexcept : flushed(other.flushed), native(std::move(other.native)) {}

RenderPass& RenderPass::operator=(RenderPass&& other) noexcept
{
    if (this != &other)
    {
        // The pass held here must be closed before its state is replaced, or its rendering would
        // stay open and the frame would still count it as an open pass.
        end();
        flushed = other.flushed;
        native = std::move(other.native);
    }
    return *this;
}

RenderPass::~RenderPass()
{
    end();
}

void RenderPass::end()
{
    if (native && !native->ended)
    {
        if (!flushed)
        {
            flushed = true;
            // A participant may register or remove others while flushing; walk a copy.
            native->flushing = native->participants;
            // Draws recorded by flush go through this same pass, so native must stay set and
            // rendering must still be open here. A participant added during the walk is not
            // visited, and the clear below drops it.
            for (Participant* p : native->flushing)
                p->flush(*this);
            native->participants.clear();
        }
        vkCmdEndRendering(native->commandBuffer);
        if (native->timestamps)
            native->timestamps->writeSample(native->commandBuffer, native->endQuery, false);
        native->ended = true;
        --native->frame->openPasses;
    }
    recycle(std::move(native));
    native.reset();
}

int32_t RenderPass::width() const
{
    return native ? native->width : 0;
}

int32_t RenderPass::height() const
{
    return native ? native->height : 0;
}

std::array<int32_t, 4> RenderPass::scissor() const
{
    return native ? native->scissor : std::array<int32_t, 4>{0, 0, 0, 0};
}

void RenderPass::setScissor(float x, float y, float width, float height)
{
    if (!native)
        return;
    const int32_t W = native->width, H = native->height;
    if (W < 1 || H < 1)
        return;
    // Left and top are clamped first and the size is measured from them. On a target 100 wide, x
    // -5.5 and width 10 give left 0 and right ceil(4.5) = 5, so the width is 5, not 10.
    const int32_t left = std::clamp(int32_t(std::floor(x)), 0, W);
    const int32_t top = std::clamp(int32_t(std::floor(y)), 0, H);
    const int32_t right = int32_t(std::ceil(x + width));
    const int32_t bottom = int32_t(std::ceil(y + height));
    // A right edge before the left one, from a negative width or a rectangle wholly left of the
    // target, gives zero instead of a negative number that would turn huge as uint32_t.
    const int32_t w = right < left ? 0 : std::min(W, right) - left;
    const int32_t h = bottom < top ? 0 : std::min(H, bottom) - top;
    native->scissor = {left, top, w, h};
    const VkRect2D rect{{left, top}, {uint32_t(w), uint32_t(h)}};
    vkCmdSetScissor(native->commandBuffer, 0, 1, &rect);
}

void RenderPass::clearScissor()
{
    if (!native)
        return;
    native->scissor = {0, 0, native->width, native->height};
    const VkRect2D rect{{0, 0}, {uint32_t(native->width), uint32_t(native->height)}};
    vkCmdSetScissor(native->commandBuffer, 0, 1, &rect);
}

void RenderPass::setViewport(float x, float y, float width, float height, float near, float far)
{
    if (!native)
        return;
    const int32_t W = native->width, H = native->height;
    // A viewport reaching outside the target is refused whole, not clamped, since clamping would
    // rescale what is drawn. The previous viewport stays in force.
    if (W < 1 || H < 1 || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > float(W) ||
        y + height > float(H))
        return;
    // A flipped viewport keeps clip space y pointing up, as the shaders are written.
    const VkViewport viewport{x, y + height, width, -height, near, far};
    // With y 0 and height 50 the viewport starts at 50 with height -50, so clip y 1 lands on row 0
    // and clip y -1 on row 50.
    vkCmdSetViewport(native->commandBuffer, 0, 1, &viewport);
}

void RenderPass::setPipeline(const RenderPipeline& pipeline)
{
    if (!native)
        return;
    const auto& p = pipeline.nativePart();
    // An unusable pipeline also cancels the one set before it, so following draws are skipped
    // instead of running with old state.
    native->hasPipeline = p && p->pipeline;
    if (!native->hasPipeline)
        return;
    native->pipeline = p;
    // The command buffer records just the raw handle, so the frame is given the object to hold:
    // Vulkan needs it alive until the commands have finished executing.
    native->frame->keep(p->pipeline);
    VkCommandBuffer cb = native->commandBuffer;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline->pipeline);
    // Winding, culling, depth bias and topology are dynamic commands fed from the pipeline's own
    // fields, so they are recorded afresh with each bind. Unlisted values fall back to
    // counter-clockwise, no culling and triangle lists.
    vkCmdSetFrontFace(cb, p->winding == 1 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetCullMode(cb, p->cullMode == 1   ? VK_CULL_MODE_FRONT_BIT
                         : p->cullMode == 2 ? VK_CULL_MODE_BACK_BIT
                                            : VK_CULL_MODE_NONE);
    vkCmdSetDepthBias(cb, p->depthBias, p->depthBiasClamp, p->slopeScale);
    static constexpr VkPrimitiveTopology topologies[] = {
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, VK_PRIMITIVE_TOPOLOGY_POINT_LIST};
    vkCmdSetPrimitiveTopology(cb, p->primitive >= 0 && p->primitive <= 4 ? topologies[p->primitive]
                                                                          : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

void RenderPass::setVertexBuffer(const BufferSlice& slice, int index)
{
    if (!native || !sliceUsable(slice) || index < 0)
        return;
    const auto& b = slice.buffer->nativeHandle();
    native->frame->keep(b);
    const VkDeviceSize offset = VkDeviceSize(slice.offset);
    vkCmdBindVertexBuffers(native->commandBuffer, uint32_t(index), 1, &b->buffer, &offset);
}

void RenderPass::setVertexShaderBuffer(const BufferSlice& slice, int index)
{
    if (!native || !sliceUsable(slice) || index < 0 || shaderBufferBinding(index) >= int(native->table.entries.size()))
        return;
    auto& e = native->table.entries[size_t(shaderBufferBinding(index))];
    // The entry is cleared before the offset test, so a refused slice leaves no earlier buffer in
    // it. An unusable slice or index has already returned and changed nothing.
    e = {};
    e.refused = !storageOffsetAllowed(*native->frame->device, slice.offset);
    if (e.refused)
        return;
    const auto& b = slice.buffer->nativeHandle();
    native->frame->keep(b);
    e.buffer = b->buffer;
    e.offset = VkDeviceSize(slice.offset);
}

void RenderPass::setFragmentShaderBuffer(const BufferSlice& slice, int index)
{
    // Vulkan binds a descriptor for every stage that declares it.
    setVertexShaderBuffer(slice, index);
}

void RenderPass::setVertexBytes(const void* bytes, int64_t length, int index)
{
    if (!native || !bytes || length <= 0 || index < 0 || index >= 8)
        return;
    native->table.entries[size_t(index)] = native->frame->uniformBytes(bytes, length);
}

void RenderPass::setFragmentBytes(const void* bytes, int64_t length, int index)
{
    setVertexBytes(bytes, length, index);
}

void RenderPass::setFragmentTexture(const Texture& texture, int index, const Sampler& sampler)
{
    if (!native || index < 0 || index > 15 || !texture.colourImage())
        return;
    bindSampled(*native->frame, native->table.entries[size_t(textureBinding(index))], texture.colourImage(),
                texture.colourImage()->view, sampler);
}

void RenderPass::setVertexTexture(const Texture& texture, int index, const Sampler& sampler)
{
    setFragmentTexture(texture, index, sampler);
}

void RenderPass::setFragmentDepthTexture(const Texture& texture, int index, const Sampler& sampler)
{
    if (!native || index < 0 || index > 15)
        return;
    const auto& image = readableDepth(texture);
    // Unlike a missing colour image, which leaves the slot alone, a missing depth image is passed
    // on with a null view.
    bindSampled(*native->frame, native->table.entries[size_t(textureBinding(index))], image,
                image ? image->view : VK_NULL_HANDLE, sampler);
}

void RenderPass::setVertexDepthTexture(const Texture& texture, int index, const Sampler& sampler)
{
    setFragmentDepthTexture(texture, index, sampler);
}

void RenderPass::setFragmentSamplerState(const Sampler& sampler, int index)
{
    if (!native || index < 0 || index > 15)
        return;
    native->table.entries[size_t(textureBinding(index))].sampler = samplerFor(*native->frame->device, sampler);
}

void RenderPass::setVertexSamplerState(const Sampler& sampler, int index)
{
    setFragmentSamplerState(sampler, index);
}

void RenderPass::draw(int32_t vertexCount, int32_t vertexStart)
{
    drawInstanced(vertexCount, 1, vertexStart, 0);
}

void RenderPass::drawInstanced(int32_t vertexCount, int32_t instanceCount, int32_t vertexStart, int32_t baseInstance)
{
    if (!native || !native->hasPipeline || vertexCount <= 0 || instanceCount <= 0 || vertexStart < 0 ||
        baseInstance < 0)
        return;
    // Pushing at the draw picks up the bindings made since the last one, in whatever order they
    // came. When it returns false, no draw is recorded.
    if (!pushDescriptors(native->commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, *native->pipeline->pipeline,
                         native->table))
        return;
    vkCmdDraw(native->commandBuffer, uint32_t(vertexCount), uint32_t(instanceCount), uint32_t(vertexStart),
              uint32_t(baseInstance));
}

void RenderPass::drawIndexed(const BufferSlice& indexBuffer, int32_t indexCount, bool uint32Indices,
                             int32_t firstIndex, int32_t baseVertex)
{
    drawIndexedInstanced(indexBuffer, indexCount, 1, uint32Indices, firstIndex, 0, baseVertex);
}

void RenderPass::drawIndexedInstanced(const BufferSlice& indexBuffer, int32_t indexCount, int32_t instanceCount,
                                      bool uint32Indices, int32_t firstIndex, int32_t baseInstance,
                                      int32_t baseVertex)
{
    if (!native || !native->hasPipeline || !sliceUsable(indexBuffer) || indexCount <= 0 || instanceCount <= 0 ||
        firstIndex < 0 || baseInstance < 0)
        return;
    const auto& b = indexBuffer.buffer->nativeHandle();
    native->frame->keep(b);
    // The first index is folded into the byte offset, which is why the draw below passes 0 for it.
    // Offset 64 with first index 6 gives 76 for 16-bit indices and 88 for 32-bit ones.
    const VkDeviceSize offset = VkDeviceSize(indexBuffer.offset) + VkDeviceSize(firstIndex) * (uint32Indices ? 4 : 2);
    vkCmdBindIndexBuffer(native->commandBuffer, b->buffer, offset,
                         uint32Indices ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    if (!pushDescriptors(native->commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, *native->pipeline->pipeline,
                         native->table))
        return;
    vkCmdDrawIndexed(native->commandBuffer, uint32_t(indexCount), uint32_t(instanceCount), 0, baseVertex,
                     uint32_t(baseInstance));
}

void RenderPass::addParticipant(Participant& participant)
{
    // An empty pass never flushes, so it keeps no participants.
    if (!native)
        return;
    auto& participants = native->participants;
    // Registering twice keeps one entry, so a participant is flushed once. Just the address is
    // stored, so a participant destroyed before the pass ends must be removed first.
    if (std::find(participants.begin(), participants.end(), &participant) == participants.end())
        participants.push_back(&participant);
}

void RenderPass::removeParticipant(Participant& participant)
{
    if (!native)
        return;
    auto& participants = native->participants;
    participants.erase(std::remove(participants.begin(), participants.end(), &participant), participants.end());
}
} // namespace kesp::GPU
