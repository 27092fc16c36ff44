// What the rasteriser's and the prefix sum's kernels share: terse graph builders for their bodies and the
// one dispatch protocol (pipeline, bindings, uniforms with the thread counts as bound words, dispatch).
#pragma once

#include "kesp/gpu/compute_program.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace kesp::GPUWidgets::detail
{
using GPU::Expr;
namespace Type = GPU::Type;

struct KernelBuilder
{
    GPU::ShaderGraph& g;

    Expr u(uint32_t x) { return g.expr(g.uintLiteral(x)); }
    Expr i(int32_t x) { return g.expr(g.intLiteral(x)); }
    Expr f(float x) { return g.expr(g.floatLiteral(x)); }
    Expr op(GPU::ShaderType type, char o, Expr a, Expr b)
    {
        return g.expr(g.binary(type, o, a.node, b.node));
    }
    Expr cmp(const char* o, Expr a, Expr b) { return g.expr(g.compare(Type::Bool, o, a.node, b.node)); }
    Expr both(Expr a, Expr b) { return g.expr(g.binary(Type::Bool, std::string("&&"), a.node, b.node)); }
    Expr select(GPU::ShaderType type, Expr condition, Expr a, Expr b)
    {
        return g.expr(g.select(type, condition.node, a.node, b.node));
    }
    Expr call(GPU::ShaderType type, const char* name, std::initializer_list<Expr> arguments)
    {
        std::vector<uint32_t> nodes;
        for (const Expr& a : arguments)
            nodes.push_back(a.node);
        return g.expr(g.callBuiltin(type, name, nodes));
    }
    Expr toUInt(Expr x) { return call(Type::UInt, "uint", {x}); }
    Expr toInt(Expr x) { return call(Type::Int, "int", {x}); }
    Expr toFloat(Expr x) { return call(Type::Float, "float", {x}); }

    int32_t local(GPU::ShaderType type, Expr initial)
    {
        const int32_t v = g.declareVariable(type);
        g.declare(v, initial.node);
        return v;
    }
    Expr var(int32_t v) { return g.expr(g.readVariable(v)); }
    void set(int32_t v, Expr value) { g.assign(v, value.node); }

    Expr read(const GPU::ShaderHandle& buffer, Expr index)
    {
        return g.expr(g.readBuffer(buffer.number, index.node));
    }
    Expr readFloat4(const GPU::ShaderHandle& buffer, Expr index)
    {
        return g.expr(g.readAs(buffer.number, index.node, Type::Float4));
    }
    Expr atomicLoad(const GPU::ShaderHandle& buffer, Expr index)
    {
        return g.expr(g.atomicLoadBuffer(buffer.number, index.node));
    }
    // Atomic add on a uint buffer element; returns the previous value.
    Expr atomicAdd(const GPU::ShaderHandle& buffer, Expr index, Expr value)
    {
        return var(g.atomic(0, 1, buffer.number, index.node, value.node).previous);
    }
    void store(const GPU::ShaderHandle& buffer, Expr index, Expr value)
    {
        g.storeBuffer(buffer.number, {index.node}, {value.node});
    }
    Expr global(int32_t dims, int32_t component)
    {
        return g.expr(g.computeBuiltin(GPU::NodeKind::GlobalId, dims, component));
    }
    Expr localId(int32_t dims, int32_t component)
    {
        return g.expr(g.computeBuiltin(GPU::NodeKind::LocalId, dims, component));
    }
    Expr group(int32_t dims, int32_t component)
    {
        return g.expr(g.computeBuiltin(GPU::NodeKind::GroupId, dims, component));
    }
};

inline void setUniform(GPU::UniformParameter& parameter, uint32_t value)
{
    parameter.value.resize(4);
    std::memcpy(parameter.value.data(), &value, 4);
}

inline void setUniform(GPU::UniformParameter& parameter, int32_t value)
{
    setUniform(parameter, uint32_t(value));
}

// A buffer parameter bound to a byte range (an upload-ring slice) instead of a whole buffer.
struct SliceBinding
{
    const GPU::ShaderHandle* handle;
    GPU::BufferSlice slice;
};

// The dispatch protocol: pipeline, bindings, packed uniforms with the thread counts as bound words, then
// one dispatch over those threads. A kernel without a pipeline leaves the pass to skip the dispatch.
inline void dispatchKernel(GPU::ComputePass& pass, GPU::ComputeProgram& kernel, std::vector<int32_t> threads,
                           std::initializer_list<SliceBinding> slices = {})
{
    if (!kernel.current())
        return;
    pass.setPipeline(*kernel.current());
    GPU::ComputeBindVisitor bind(pass);
    kernel.visitParameters(bind);
    for (const auto& binding : slices)
        if (binding.slice.isValid())
            pass.setBuffer(binding.slice, binding.handle->number);
    uint32_t words[2] = {uint32_t(threads[0]), threads.size() > 1 ? uint32_t(threads[1]) : 0};
    const uint8_t* bytes = kernel.packUniforms(words, int(threads.size()));
    pass.setBytes(bytes, int64_t(kernel.uniformBytes.size()), 0);
    if (threads.size() == 1)
        pass.dispatch(threads[0]);
    else
        pass.dispatch(threads[0], threads[1]);
}

// Keeps a buffer of at least `elements` 32-bit words (at least one), replacing a smaller one.
inline void ensureWords(std::optional<GPU::Buffer>& buffer, int64_t elements)
{
    const int64_t bytes = std::max<int64_t>(elements, 1) * 4;
    if (buffer && buffer->isValid() && buffer->size() >= bytes)
        return;
    buffer.emplace(GPU::Device::shared(), nullptr, bytes, 2, 0);
}

// Builds the kernel's graph and source and asks for its pipeline on the shared device.
inline void buildOnSharedDevice(GPU::ComputeProgram& kernel)
{
    kernel.buildKernel();
    kernel.pipeline(GPU::Device::shared(), {});
}
} // namespace kesp::GPUWidgets::detail
