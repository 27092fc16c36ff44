/*
 * Turns a finished shader graph into one ShaderReflection value. For a graph that is not compute,
 * stageUse first walks from the vertex roots and then from the fragment roots, and the flags it
 * returns fill the per-stage fields of the bindings; a compute graph skips that walk and marks its
 * bindings as used by compute. Bindings are appended as uniform block, then buffers, then textures
 * and samplers. Grid members join the uniform list before offsets and block size are computed, so
 * both cover the same list.
 */
#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_overrides.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"

namespace kesp::GPU
{
namespace
{
// What the roots of one stage reach, with one flag per buffer or texture slot. In a compute graph
// both instances keep empty vectors, so they may be indexed only behind a !compute check.
struct StageUse
{
    bool uniforms = false;
    std::vector<uint8_t> textures;
    std::vector<uint8_t> buffers;
};

StageUse stageUse(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    // Sized from the same access vectors that reflectShader loops over, which keeps its indexing
    // by slot in range.
    StageUse use{false, std::vector<uint8_t>(graph.textureAccess.size(), 0),
                 std::vector<uint8_t>(graph.bufferAccess.size(), 0)};
    auto mark = [](std::vector<uint8_t>& flags, int32_t i)
    {
        // A node with a negative or too large slot is ignored instead of writing outside the
        // flags.
        if (i >= 0 && size_t(i) < flags.size())
            flags[size_t(i)] = 1;
    };
    for (const uint32_t n : ShaderEmission::reachableNodes(graph, roots))
    {
        const ShaderNode& node = graph.nodes[n];
        switch (node.kind)
        {
        case NodeKind::Uniform:
            use.uniforms = true;
            break;
        case NodeKind::TextureSample:
        case NodeKind::TextureFetch:
        case NodeKind::TextureSize:
            mark(use.textures, node.index);
            break;
        // A comparison sample refers to two entries of the texture table; without marking aux0 the
        // second one would be reported as unused by this stage.
        case NodeKind::TextureSampleCompare:
            mark(use.textures, node.index);
            mark(use.textures, node.aux0);
            break;
        case NodeKind::BufferRead:
        case NodeKind::TypedBufferRead:
        case NodeKind::AtomicBufferLoad:
            mark(use.buffers, node.index);
            break;
        default:
            break;
        }
    }
    return use;
}
} // namespace

ShaderReflection reflectShader(const ShaderGraph& graph, uint32_t target)
{
    ShaderReflection r;
    const bool compute = graph.isComputeGraph();
    r.isCompute = compute;
    StageUse vertex;
    StageUse fragment;
    if (!compute)
    {
        vertex = stageUse(graph, ShaderEmission::vertexRoots(graph));
        fragment = stageUse(graph, ShaderEmission::fragmentRoots(graph));
    }

    // Compute gets a uniform block even when the graph declares no uniforms, because grid members
    // are added further down.
    if (compute || !graph.uniformTypes.empty())
    {
        ShaderBinding b;
        b.kind = 0;
        b.usedByCompute = compute;
        b.usedByVertex = !compute && vertex.uniforms;
        b.usedByFragment = !compute && fragment.uniforms;
        r.bindings.push_back(b);
    }
    for (size_t i = 0; i < graph.bufferAccess.size(); ++i)
    {
        ShaderBinding b;
        b.kind = 1;
        b.index = uint32_t(i);
        // The name, element type and struct vectors may be shorter than bufferAccess; a missing
        // entry falls back to an empty name, Float or -1.
        b.name = i < graph.bufferNames.size() ? graph.bufferNames[i] : std::string();
        b.usedByCompute = compute;
        // The short circuit matters here: for compute the flag vectors are empty and must not be
        // indexed.
        b.usedByVertex = !compute && vertex.buffers[i];
        b.usedByFragment = !compute && fragment.buffers[i];
        b.bufferAccess = graph.bufferAccess[i];
        b.elementType = i < graph.bufferElementTypes.size() ? graph.bufferElementTypes[i] : Type::Float;
        b.structIndex = i < graph.bufferStructs.size() ? graph.bufferStructs[i] : -1;
        r.bindings.push_back(b);
    }
    for (size_t i = 0; i < graph.textureAccess.size(); ++i)
    {
        ShaderBinding b;
        const int32_t access = graph.textureAccess[i];
        const Sampler sampler = i < graph.textureSamplers.size() ? graph.textureSamplers[i] : Sampler{};
        // Access 4 marks a sampler entry, 1 to 3 a storage texture, and other values a sampled
        // texture. So access 2 gives kind 3, and access 0 gives kind 2.
        if (access == 4)
            b.kind = ShaderEmission::isComparisonSampler(sampler) ? 5 : 4;
        else
            b.kind = access >= 1 && access <= 3 ? 3 : 2;
        b.index = uint32_t(i);
        b.name = i < graph.textureNames.size() ? graph.textureNames[i] : std::string();
        b.usedByCompute = compute;
        b.usedByVertex = !compute && vertex.textures[i];
        b.usedByFragment = !compute && fragment.textures[i];
        // Sampler entries keep the ShaderBinding defaults for dimension, sampler state and format.
        if (access != 4)
        {
            b.dimension = uint32_t(ShaderEmission::textureDimension(graph, int32_t(i)));
            b.sampler = sampler;
            b.format = uint32_t(i < graph.textureFormats.size() ? graph.textureFormats[i] : 5);
        }
        b.access = uint32_t(access);
        r.bindings.push_back(b);
    }

    std::vector<ShaderType> types = graph.uniformTypes;
    std::vector<std::string> names;
    for (size_t i = 0; i < types.size(); ++i)
        names.push_back(i < graph.uniformNames.size() ? graph.uniformNames[i] : std::string());
    // Taken before the grid members are appended, so that an index at or above it identifies a
    // grid member in the loop below.
    const size_t declared = types.size();
    if (compute)
    {
        static const char* kGrid[] = {"width", "height", "depth"};
        // Zero dims add the single member count, 1 adds width and height, and other values add
        // width, height and depth. With two declared uniforms and dims 1, the members at indices 2
        // and 3 are width and height.
        if (graph.computeDims == 0)
        {
            types.push_back(Type::UInt);
            names.push_back("count");
        }
        else
            for (int i = 0; i <= (graph.computeDims == 1 ? 1 : 2); ++i)
            {
                types.push_back(Type::UInt);
                names.push_back(kGrid[i]);
            }
    }
    // The target takes part in offsets, sizes and block size alike; passing different targets to
    // these calls would describe a block that no single layout has.
    const std::vector<uint32_t> offsets = uniformOffsets(types, target);
    for (size_t i = 0; i < types.size(); ++i)
        r.uniformMembers.push_back({names[i], types[i], offsets[i],
                                    uint32_t(uniformSize(uniformLayoutType(types[i], target))),
                                    i >= declared});
    r.uniformBlockSize = uniformBlockSize(types, target);

    if (compute)
        for (size_t j = 0; j < graph.overrides.size(); ++j)
        {
            // The position in graph.overrides serves as both number and constant id, so reordering
            // overrides changes both.
            const auto& o = graph.overrides[j];
            r.overrides.push_back({uint32_t(j), o.name, o.type, o.hasDefault != 0, uint32_t(j),
                                   overrideKind(o.type), o.defaultValue});
        }
    else
    {
        // Unlike the names above, inputPerInstance and inputBuffers have no fallback and need an
        // entry for each input type.
        for (size_t i = 0; i < graph.inputTypes.size(); ++i)
            r.vertexInputs.push_back({uint32_t(i), graph.inputTypes[i], uint32_t(graph.inputPerInstance[i]),
                                      uint32_t(graph.inputBuffers[i])});
        const auto plan = ShaderEmission::varyingPlan(graph);
        for (const auto& v : ShaderEmission::interfaceVaryings(graph, plan))
            r.interfaceVaryings.push_back({v.type, v.interpolation, v.input});
    }

    r.structs = graph.structs;
    // Filled only for compute, so in other graphs reachedFromCompute stays false for each
    // function, even one that a stage calls.
    std::vector<uint8_t> reached(graph.functions.size(), 0);
    if (compute)
    {
        std::vector<int32_t> refs;
        ShaderEmission::blockNodeRefs(graph, 0, 0, refs);
        for (const int32_t f :
             ShaderEmission::calledFunctions(graph, ShaderEmission::validRoots(graph, refs)))
            reached[size_t(f)] = 1;
    }
    for (size_t f = 0; f < graph.functions.size(); ++f)
    {
        const auto& decl = graph.functions[f];
        ShaderFunctionInfo info;
        info.name = decl.name;
        for (const int32_t v : decl.parameters)
            info.parameterTypes.push_back(graph.variableTypes[size_t(v)]);
        info.returnType = decl.returnType;
        info.hasReturn = decl.hasReturn != 0;
        info.pure = decl.pure != 0;
        info.reachedFromCompute = reached[f] != 0;
        r.functions.push_back(std::move(info));
    }

    if (compute)
    {
        r.computeDims = uint32_t(graph.computeDims);
        r.threadgroupSize = graph.effectiveThreadgroupSize();
        r.threadgroupMemory = uint32_t(graph.threadgroupMemoryBytes());
    }
    r.usesFloat16 = graph.usesFloat16();
    // Either the builtin bit or one varying is enough. The mode sits above the low byte of
    // interpolation: 0x200 shifted right by 8 gives 2 and turns per-sample shading on.
    bool perSample = (graph.builtinBits & 16u) != 0;
    for (const auto& v : graph.varyings)
        perSample = perSample || (v.interpolation >> 8) == 2;
    r.perSampleShading = perSample;
    return r;
}
} // namespace kesp::GPU
