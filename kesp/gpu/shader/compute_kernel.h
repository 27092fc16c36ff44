// The base of compute kernels written in the shader language: a kernel declares its parameters through
// visitParameters, writes its body into `graph`, keeps the emitted source, and packs its uniform values
// (with the grid size behind them) before each dispatch.
#pragma once

#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <cstdint>
#include <vector>

namespace kesp::GPU
{
class ComputeKernel
{
public:
    virtual ~ComputeKernel() = default;
    virtual void visitParameters(ShaderVisitor& visitor) = 0;
    virtual void buildBody() = 0;

    // Packs the uniforms for the target of `source`, appends the extra words (the grid size, one word per
    // dimension) and pads to the largest alignment; returns the start of `uniformBytes`.
    const uint8_t* packUniforms(const uint32_t* extraWords, int count);

    ShaderGraph graph;
    ShaderSource source;
    std::vector<uint8_t> uniformBytes;
};
} // namespace kesp::GPU
