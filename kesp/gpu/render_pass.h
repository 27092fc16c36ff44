// A render pass records draws into one frame: programs and batch renderers set a pipeline, bind
// resources by slot and draw; batches register as participants and are flushed just before the pass ends
// (in its destructor). A refused pass is empty: every operation on it does nothing.
//
//   {
//       auto pass = frame.beginRenderPass(descriptor);   // clears to descriptor.clearColour
//       pass.setPipeline(pipeline);
//       pass.setVertexBuffer(vertices, 0);
//       pass.draw(6, 0);
//   }   // the pass ends here, before the frame does
//
// Slots: textures and samplers 0 to 15, inline bytes at index + 16, program buffers at index + 24.
// Used on the drawing thread.
#pragma once

#include "kesp/gpu/buffer.h"
#include "kesp/gpu/pipeline.h"
#include "kesp/gpu/texture.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesp::GPU
{
struct ColourTarget
{
    Texture* texture = nullptr;
    std::array<float, 4> clearColour{0, 0, 0, 0};
    bool clear = true;
    int32_t level = 0;
    int32_t slice = 0;
    int32_t layerCount = 1;
};

class OcclusionQueries
{
public:
    bool isValid() const { return false; } // nothing in this system makes one
};

struct RenderPassDescriptor
{
    std::array<float, 4> clearColour{0, 0, 0, 0};
    bool clear = true;
    std::string timestampLabel;
    uint8_t clearStencil = 0;
    float clearDepth = 1.0f;
    int32_t depthMode = 0; // 0 clear and discard, 1 clear and store, 2 load and store
    Texture* depthTarget = nullptr;
    int32_t depthLevel = 0, depthSlice = 0;
    OcclusionQueries* occlusionQueries = nullptr;
};

class RenderPass
{
public:
    struct Native;

    class Participant
    {
    public:
        virtual ~Participant() = default;
        // Called once, just before the pass ends, to encode what was batched.
        virtual void flush(RenderPass& pass) = 0;
    };

    RenderPass() = default;
    explicit RenderPass(std::shared_ptr<Native> native);
    RenderPass(RenderPass&&) noexcept;
    RenderPass& operator=(RenderPass&&) noexcept;
    ~RenderPass();

    bool isEmpty() const { return native == nullptr; }
    int32_t width() const;
    int32_t height() const;

    // Scissor floor(x), floor(y) to ceil(x + w), ceil(y + h), clamped into the target.
    void setScissor(float x, float y, float width, float height);
    void clearScissor();
    // Ignored unless the rectangle is non-empty and inside the target.
    void setViewport(float x, float y, float width, float height, float near = 0.0f, float far = 1.0f);
    void setPipeline(const RenderPipeline& pipeline);
    void setVertexBuffer(const BufferSlice& slice, int index);
    // A slice at an offset the device cannot bind is refused as ComputePass::setBuffer refuses it.
    void setVertexShaderBuffer(const BufferSlice& slice, int index);
    void setFragmentShaderBuffer(const BufferSlice& slice, int index);
    void setVertexBytes(const void* bytes, int64_t length, int index);
    void setFragmentBytes(const void* bytes, int64_t length, int index);
    void setFragmentTexture(const Texture& texture, int index, const Sampler& sampler);
    void setVertexTexture(const Texture& texture, int index, const Sampler& sampler);
    void setFragmentDepthTexture(const Texture& texture, int index, const Sampler& sampler);
    void setVertexDepthTexture(const Texture& texture, int index, const Sampler& sampler);
    void setFragmentSamplerState(const Sampler& sampler, int index);
    void setVertexSamplerState(const Sampler& sampler, int index);
    // Draws are skipped until a valid pipeline is set.
    void draw(int32_t vertexCount, int32_t vertexStart);
    void drawInstanced(int32_t vertexCount, int32_t instanceCount, int32_t vertexStart, int32_t baseInstance);
    void drawIndexed(const BufferSlice& indexBuffer, int32_t indexCount, bool uint32Indices, int32_t firstIndex,
                     int32_t baseVertex);
    void drawIndexedInstanced(const BufferSlice& indexBuffer, int32_t indexCount, int32_t instanceCount,
                              bool uint32Indices, int32_t firstIndex, int32_t baseInstance, int32_t baseVertex);

    void addParticipant(Participant& participant);
    void removeParticipant(Participant& participant);

    // What the last setScissor or clearScissor applied (x, y, width, height); for tests.
    std::array<int32_t, 4> scissor() const;

private:
    void end();

    bool flushed = false;
    std::shared_ptr<Native> native;
};
} // namespace kesp::GPU
