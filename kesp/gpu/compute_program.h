// A compute kernel with what running it needs: a library and a pipeline built for the kernel's override
// values, after checking the kernel against the device's capabilities. Dispatching:
//
//   pass.setPipeline(*program.current());
//   ComputeBindVisitor bind(pass);
//   program.visitParameters(bind);
//   const uint32_t grid[1] = {n};
//   const uint8_t* bytes = program.packUniforms(grid, 1);   // packs before the size is read
//   pass.setBytes(bytes, int64_t(program.uniformBytes.size()), 0);
//   pass.dispatch(n);
//
// Used on the drawing thread; refusals are "kesp: " lines naming the device query to ask.
#pragma once

#include "kesp/gpu/frame.h"
#include "kesp/gpu/pipeline.h"
#include "kesp/gpu/shader/compute_kernel.h"
#include "kesp/gpu/shader/shader_overrides.h"
#include "kesp/gpu/shader_library.h"

#include <memory>
#include <optional>
#include <vector>

namespace kesp::GPU
{
class ComputeProgram : public ComputeKernel
{
public:
    ~ComputeProgram() override;

    // Declares the parameters, builds the body and emits the source (kernels call it in their
    // constructor, then `pipeline`).
    void buildKernel();
    // (Re)builds library and pipeline; false when `current` is invalid.
    bool pipeline(Device& device, const OverrideValues& values);
    const ComputePipeline* current() const { return currentPipeline; }
    bool wasRefused() const { return refused; }

private:
    void installRefusedPipeline(Device& device);

    Device* device = nullptr;
    bool refused = false;
    std::unique_ptr<ShaderLibrary> library;
    struct Entry
    {
        std::vector<OverrideConstant> constants;
        ComputePipeline pipeline;
    };
    std::vector<std::unique_ptr<Entry>> pipelines;
    std::unique_ptr<ShaderLibrary> refusedLibrary;
    std::optional<ComputePipeline> refusedPipeline;
    const ComputePipeline* currentPipeline = nullptr;
};

// Binds a kernel's textures, buffers and samplers on a compute pass by their slots.
class ComputeBindVisitor : public ShaderVisitorBase
{
public:
    explicit ComputeBindVisitor(ComputePass& pass) : pass(pass) {}
    void visitTexture2D(const char*, ShaderHandle& handle, Texture* texture, const Sampler& sampler) override;
    void visitTextureCube(const char*, ShaderHandle& handle, Texture* texture,
                          const Sampler& sampler) override;
    void visitDepth2D(const char*, ShaderHandle& handle, Texture* texture, const Sampler& sampler) override;
    void visitTexture2DArray(const char*, ShaderHandle& handle, Texture* texture,
                             const Sampler& sampler) override;
    void visitDepth2DArray(const char*, ShaderHandle& handle, Texture* texture,
                           const Sampler& sampler) override;
    void visitTextureOfKind(const char*, int32_t kind, ShaderHandle& handle, Texture* texture,
                            const Sampler& sampler) override;
    void visitInputBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitFloatBufferRW(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitUIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitUIntBufferRW(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitIntBufferRW(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitHalfBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitHalfBufferRW(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitAtomicUIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitAtomicIntBuffer(const char*, ShaderHandle& handle, const BufferSlice* buffer) override;
    void visitStructBuffer(const char*, int32_t, ShaderHandle& handle,
                           const std::function<int32_t(ShaderGraph&)>&, const BufferSlice* buffer) override;
    void visitStorageTexture(const char*, ShaderHandle& handle, Texture* texture) override;
    void visitDeclaredTexture(const char*, const TextureDeclaration& declared, ShaderHandle& handle,
                              Texture* texture) override;
    void visitSampler(const char* name, ShaderHandle& handle, uint32_t compare,
                      const Sampler& sampler) override;

private:
    void bindBuffer(const ShaderHandle& handle, const BufferSlice* slice);
    void bindTexture(const ShaderHandle& handle, Texture* texture, const Sampler& sampler, bool depth);
    ComputePass& pass;
};
} // namespace kesp::GPU
