/*
 * Turns a finished shader graph into source text for one of three targets, together with its
 * vertex layout, reflection and entry data. The driver validates references first and stops there
 * on an error; after that it gathers problems with outputs, vertex inputs, bindings and struct
 * layouts in one shared diagnostics list. Text is printed only if that list holds no error, while
 * reflection is filled in either way. A separate helper breaks a four-component store into scalar
 * stores on the graph.
 */
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_source.h"

#include <algorithm>
#include <map>

namespace kesp::GPU
{
namespace
{
using ShaderEmission::format;

// The vertex format of an input type; -1 when no vertex format carries it.
int32_t vertexFormat(ShaderType type)
{
    switch (type)
    {
    case Type::Float:
        return 0;
    case Type::Float2:
        return 1;
    case Type::Float3:
        return 2;
    case Type::Float4:
        return 3;
    case Type::Half:
        return 30;
    case Type::Half2:
        return 5;
    case Type::Half4:
        return 6;
    case Type::UInt:
        return 32;
    case Type::UInt2:
        return 33;
    case Type::UInt3:
        return 34;
    case Type::UInt4:
        return 35;
    case Type::Int:
        return 36;
    case Type::Int2:
        return 37;
    case Type::Int3:
        return 38;
    case Type::Int4:
        return 39;
    // Half3 ends up here; vertexLayout turns the -1 into an error.
    default:
        return -1;
    }
}

// Packs the inputs of each buffer tightly in declaration order. offsets holds the running end of
// each buffer, which after the loop is its stride: Float2 then Float4 in buffer 0 get offsets 0
// and 8 and a stride of 24.
VertexLayout vertexLayout(const ShaderGraph& graph, ShaderDiagnostics& diagnostics)
{
    VertexLayout layout;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> steps;
    bool anyInstance = false;
    for (size_t i = 0; i < graph.inputTypes.size(); ++i)
    {
        const ShaderType type = graph.inputTypes[i];
        const uint32_t perInstance = uint32_t(graph.inputPerInstance[i]);
        const uint32_t buffer = uint32_t(std::max(graph.inputBuffers[i], 0));
        if (offsets.size() <= buffer)
        {
            offsets.resize(buffer + 1, 0);
            steps.resize(buffer + 1, 0);
        }
        // The input at offset 0 sets the buffer's step rate; later inputs in the same buffer do
        // not change it.
        if (offsets[buffer] == 0)
            steps[buffer] = perInstance;
        anyInstance = anyInstance || perInstance == 1;
        const int32_t format_ = vertexFormat(type);
        if (format_ < 0)
            diagnostics.add(0, format("vertex input {} has type {}, which no vertex format carries", i,
                                      naturalTypeName(type)));
        // An unsupported type still adds an attribute, with format 0, so attribute positions keep
        // matching input numbers.
        layout.attributes.push_back({uint32_t(std::max(format_, 0)), offsets[buffer], buffer});
        int components = type == Type::Struct ? 0 : componentCount(type);
        if (type >= Type::Count)
            components = 1;
        // Half components take 2 bytes and others 4, so Half2 followed by Int2 ends at 4 + 8 = 12.
        offsets[buffer] += uint32_t(components * (isHalfType(type) ? 2 : 4));
    }
    // Buffer numbers without inputs still get an entry, so the list can be indexed by buffer: a
    // lone UInt instance input in buffer 2 gives strides 0, 0 and 4.
    if (anyInstance)
        for (size_t b = 0; b < offsets.size(); ++b)
            layout.buffers.push_back({offsets[b], steps[b]});
    else
        layout.stride = offsets.empty() ? 0 : offsets[0];
    return layout;
}

// Every binding slot a target gives the graph's resources; two resources on one slot are refused.
void checkBindings(const ShaderGraph& graph, uint32_t target, bool compute, ShaderDiagnostics& diagnostics)
{
    // Maps a slot to its first claimant, which stays on a clash, so a third resource on the slot
    // is reported against the first one too.
    std::map<std::string, std::string> slots;
    auto claim = [&](const std::string& slot, const std::string& what)
    {
        const auto [it, added] = slots.emplace(slot, what);
        if (!added)
            diagnostics.add(0, format("{} and {} would share binding {}", it->second, what, slot));
    };
    // A kernel claims the block even without declared uniforms, because the grid size it is
    // guarded by lives there.
    const bool uniforms = compute || !graph.uniformTypes.empty();
    const size_t buffers = graph.bufferAccess.size();
    const size_t textures = graph.textureAccess.size();
    if (target == ShaderEmission::kGlsl)
    {
        if (uniforms)
            claim(format("{}", compute ? 16 : 0), "the uniform block");
        // Kernel buffers 0 to 7 keep their number and buffer 8 jumps to 17, past the textures that
        // start at 8 and the uniform block at 16.
        for (size_t i = 0; i < buffers; ++i)
            claim(format("{}", compute ? (i < 8 ? i : i + 9) : i + 24), format("buffer {}", i));
        for (size_t i = 0; i < textures; ++i)
            claim(format("{}", i + 8), format("texture {}", i));
        // One texture used both with its own sampler and with a separate one is refused. Claiming
        // the same "(image)" slot twice is what raises the message; the suffix keeps that key
        // apart from the plain binding numbers.
        for (const auto& n : graph.nodes)
            if (n.kind == NodeKind::TextureSampleCompare && n.aux0 >= 0)
                for (const auto& m : graph.nodes)
                {
                    const bool combinedUse =
                        (m.kind == NodeKind::TextureSample || m.kind == NodeKind::TextureFetch ||
                         m.kind == NodeKind::TextureSize ||
                         (m.kind == NodeKind::TextureSampleCompare && m.aux0 < 0)) &&
                        m.index == n.index;
                    if (combinedUse)
                    {
                        claim(format("{} (image)", n.index + 8),
                              format("texture {} with its own sampler", n.index));
                        claim(format("{} (image)", n.index + 8),
                              format("texture {} with a separate sampler", n.index));
                        return;
                    }
                }
    }
    else if (target == ShaderEmission::kHlsl)
    {
        if (uniforms)
            claim("b0", "the uniform block");
        // The letter is part of the slot, so t3 and u3 do not clash, but a read-only kernel buffer
        // 8 and a sampled texture 0 both want t8.
        for (size_t i = 0; i < buffers; ++i)
            claim(compute ? format("{}{}", graph.bufferAccess[i] == 0 ? "t" : "u", i) : format("t{}", i + 8),
                  format("buffer {}", i));
        for (size_t i = 0; i < textures; ++i)
        {
            const int32_t access = graph.textureAccess[i];
            if (access == 4)
                claim(format("s{}", i + 8), format("sampler {}", i));
            else if (compute)
                claim(format("{}{}", access == 1 || access == 3 ? "u" : "t", i + 8), format("texture {}", i));
            else
                claim(format("t{}", i), format("texture {}", i));
        }
        // Textures with equal sampler settings share one register. samplerConfiguration must stay
        // within 0 to 7, which also keeps these below the standalone samplers that start at s8.
        bool configs[8] = {};
        for (size_t i = 0; i < graph.textureSamplers.size(); ++i)
            if (i >= graph.textureAccess.size() || graph.textureAccess[i] == 0)
                configs[ShaderEmission::samplerConfiguration(graph.textureSamplers[i])] = true;
        for (int c = 0; c < 8; ++c)
            if (configs[c])
                claim(format("s{}", c), format("sampler configuration {}", c));
    }
    else
    {
        if (uniforms)
            claim("buffer(16)", "the uniform block");
        if (compute)
            for (size_t i = 0; i < buffers; ++i)
                claim(format("buffer({})", i), format("buffer {}", i));
        else
        {
            for (size_t i = 0; i < buffers; ++i)
                claim(format("buffer({})", i + 24), format("buffer {}", i));
            // Several inputs may read one vertex buffer, so duplicates are removed first;
            // otherwise the buffer would clash with itself.
            std::vector<int32_t> vertexBuffers(graph.inputBuffers.begin(), graph.inputBuffers.end());
            std::sort(vertexBuffers.begin(), vertexBuffers.end());
            vertexBuffers.erase(std::unique(vertexBuffers.begin(), vertexBuffers.end()), vertexBuffers.end());
            for (const int32_t b : vertexBuffers)
                claim(format("buffer({})", b), format("vertex buffer {}", b));
        }
    }
}
} // namespace

namespace ShaderEmission
{
ShaderSource emit(const ShaderGraph& graph, uint32_t target)
{
    ShaderSource source;
    // Targets above 2 become 2. The steps below use source.target, not the argument.
    source.target = target <= 2 ? target : 2;
    // A graph with references that point nowhere is refused whole: no text, no layout, no reflection.
    validateGraph(graph, source.diagnostics);
    if (source.diagnostics.hasErrors())
        return source;
    const bool compute = graph.isComputeGraph();
    if (!compute)
    {
        if (graph.positionOutput < 0)
            source.diagnostics.add(0, "a render shader needs a position output");
        if (graph.colourOutput < 0)
            source.diagnostics.add(0, "a render shader needs a colour output");
        source.vertexLayout = vertexLayout(graph, source.diagnostics);
    }
    checkBindings(graph, source.target, compute, source.diagnostics);
    if (source.target == kGlsl)
        for (size_t i = 0; i < graph.structs.size(); ++i)
            if (graph.structs[i].explicitLayout)
                if (const auto layout = glslStructLayout(graph, int32_t(i)); !layout.problem.empty())
                    source.diagnostics.add(0, layout.problem);
    if (!source.diagnostics.hasErrors())
    {
        if (compute)
            printCompute(source.text, graph, source.target);
        else
            printRender(source.text, makeRenderEmitter(graph, source.target));
    }
    source.hasOverrides = !graph.overrides.empty();
    source.reflection = reflectShader(graph, source.target);
    if (compute)
    {
        source.computeEntry = "computeMain";
        source.threadgroupSize = graph.effectiveThreadgroupSize();
    }
    return source;
}
} // namespace ShaderEmission

// Stores the components at elements 4 * index to 4 * index + 3, so index 3 writes 12 to 15. The
// product is built once and reused as the base of the other three indices.
void storeFloat4(ShaderGraph& graph, int32_t buffer, Expr index, Expr value)
{
    const uint32_t base = graph.binary(Type::UInt, '*', index.node, graph.uintLiteral(4));
    std::vector<uint32_t> indices{base};
    for (uint32_t i = 1; i < 4; ++i)
        indices.push_back(graph.binary(Type::UInt, '+', base, graph.uintLiteral(i)));
    const std::vector<uint32_t> values{value.x().node, value.y().node, value.z().node, value.w().node};
    graph.storeBuffer(buffer, indices, values, int32_t(value.node));
}
} // namespace kesp::GPU
