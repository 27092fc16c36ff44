/*
 * Prints a complete compute shader in Metal, HLSL or GLSL from one shader graph. The preamble and
 * uniform block come first, then a branch for the language declares resources and opens the entry
 * point, and common code prints the body of block 0. The branches give buffers, textures and
 * thread ids the same names, so the body can refer to them alike. Helper functions are built early
 * as a string because their place differs by language.
 */
#include "kesp/gpu/shader/emitter_internal.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
const char* kGridMembers[] = {"width", "height", "depth"};

std::string dimensionType(uint32_t target, int32_t dims)
{
    // dims counts from zero: 0 is a linear run, 1 a two-dimensional grid with a two-component id,
    // and other values are three-dimensional.
    return typeName(target, dims == 0 ? Type::UInt : (dims == 1 ? Type::UInt2 : Type::UInt3));
}

const char* dimensionSwizzle(int32_t dims)
{
    // Must select as many components as dimensionType has, or the assignments to gid, lid and tgid
    // would not match their types.
    return dims == 0 ? ".x" : (dims == 1 ? ".xy" : ".xyz");
}
} // namespace

// True when threads may depend on one another through a barrier, group memory or SIMD work.
// printCompute then leaves out the early return for threads beyond the grid, because a barrier
// needs the whole group to arrive.
bool computeNeedsAllThreads(const ShaderGraph& graph)
{
    if (graph.usesBarrier || !graph.groupScratchTypes.empty() || !graph.simdOps.empty() ||
        graph.simdGroupFlag || !graph.simdMatrixFormats.empty())
        return true;
    // The SIMD matrix test is a range over the enum's order, so a new statement kind of that sort
    // must sit between the two ends to be noticed.
    for (const auto& s : graph.statements)
        if (s.kind == StatementKind::Barrier || s.kind == StatementKind::GroupReduce ||
            (s.kind >= StatementKind::SimdMatrixFill &&
             s.kind <= StatementKind::SimdMatrixMultiplyAccumulate))
            return true;
    return false;
}

void printCompute(std::string& out, const ShaderGraph& graph, uint32_t target)
{
    std::vector<int32_t> refs;
    blockNodeRefs(graph, 0, 0, refs);
    const std::vector<uint32_t> roots = validRoots(graph, refs);
    const std::string functions = printFunctions(graph, target, calledFunctions(graph, roots));
    const int32_t dims = graph.computeDims;
    const std::string D = dimensionType(target, dims);
    const ThreadgroupSize size = graph.effectiveThreadgroupSize();

    out += printPreamble(graph, target);

    // Types and names are parallel lists and must grow together. The grid size follows the graph's
    // own uniforms: two of them with dims 1 give u0, u1, width, height. The bounds check further
    // down reads these members by name.
    std::vector<ShaderType> types = graph.uniformTypes;
    std::vector<std::string> names;
    for (size_t i = 0; i < graph.uniformTypes.size(); ++i)
        names.push_back(format("u{}", i));
    if (dims == 0)
    {
        types.push_back(Type::UInt);
        names.push_back("count");
    }
    else
        for (int32_t i = 0; i <= (dims == 1 ? 1 : 2); ++i)
        {
            types.push_back(Type::UInt);
            names.push_back(kGridMembers[i]);
        }
    out += printUniformBlock(target, types, names, target == kGlsl ? 16 : 0);

    const size_t bufferCount = graph.bufferAccess.size();
    const size_t textureCount = graph.textureAccess.size();
    if (target == kMetal)
    {
        out += functions;
        out += "kernel void computeMain(";
        // Each parameter can end in a comma because the uniforms and gid always follow.
        for (size_t i = 0; i < bufferCount; ++i)
            out += format("{} buffer{} [[buffer({})]],\n    ",
                          metalBufferType(graph, graph.bufferAccess[i], int32_t(i)), i, i);
        for (size_t i = 0; i < textureCount; ++i)
        {
            // Access 4 is a sampler with no texture, while access 0 is a texture that also gets a
            // sampler of the same number.
            if (graph.textureAccess[i] == 4)
            {
                out += format("sampler sampler{} [[sampler({})]],\n    ", i, i);
                continue;
            }
            out += format("{} texture{} [[texture({})]],\n    ", metalTextureType(graph, int32_t(i)), i, i);
            if (graph.textureAccess[i] == 0)
                out += format("sampler sampler{} [[sampler({})]],\n    ", i, i);
        }
        out += format("constant Uniforms& uniforms [[buffer({})]],\n    ", 16);
        out += format("{} gid [[thread_position_in_grid]]", D);
        if (graph.usesLocalId)
            out += format(",\n    {} lid [[thread_position_in_threadgroup]]", D);
        if (graph.usesGroupId)
            out += format(",\n    {} tgid [[threadgroup_position_in_grid]]", D);
        // The single-lane form is an else branch so that simdLane is not declared twice when bit 8
        // is set as well.
        if (!graph.simdOps.empty() || !graph.simdMatrixFormats.empty() || graph.simdGroupFlag)
            out += ",\n    uint simdLane [[thread_index_in_simdgroup]],\n    uint simdIndex "
                   "[[simdgroup_index_in_threadgroup]],\n    uint simdCount [[simdgroups_per_threadgroup]]";
        else if (graph.builtinBits & (1u << 8))
            out += ",\n    uint simdLane [[thread_index_in_simdgroup]]";
        if (graph.builtinBits & (1u << 6))
            out += ",\n    uint localIndex [[thread_index_in_threadgroup]]";
        if (graph.builtinBits & (1u << 7))
            out += format(",\n    {} groupCount [[threadgroups_per_grid]]", D);
        if (graph.builtinBits & (1u << 9))
            out += ",\n    uint simdSize [[threads_per_simdgroup]]";
        out += ")\n{\n";
        out += printThreadgroupMemory(graph, target, "    threadgroup");
    }
    else if (target == kHlsl)
    {
        for (size_t i = 0; i < bufferCount; ++i)
            out += format("{} buffer{} : register({}{});\n",
                          hlslBufferType(graph, graph.bufferAccess[i], int32_t(i)), i,
                          graph.bufferAccess[i] == 0 ? "t" : "u", i);
        if (bufferCount)
            out += "\n";
        // Texture registers start at 8 because buffers draw on the same t and u ranges: buffer 0
        // is t0 or u0, and texture 0 is t8 or u8.
        for (size_t i = 0; i < textureCount; ++i)
        {
            const int32_t access = graph.textureAccess[i];
            if (access == 4)
                out += format("{} sampler{} : register(s{});\n",
                              isComparisonSampler(graph.textureSamplers[i]) ? "SamplerComparisonState"
                                                                            : "SamplerState",
                              i, i + 8);
            else
                out += format("{} texture{} : register({}{});\n", hlslTextureType(graph, int32_t(i)), i,
                              access == 1 || access == 3 ? "u" : "t", i + 8);
        }
        out += hlslSamplerStates(graph);
        if (textureCount)
            out += "\n";
        out += printThreadgroupMemory(graph, target, "groupshared");
        // Functions follow the resources and group memory, as HLSL needs a global declared before
        // a function body names it.
        out += functions;
        out += format("[numthreads({}, {}, {})]\n", size.x, size.y, size.z);
        out += "void computeMain(uint3 threadId : SV_DispatchThreadID";
        if (graph.usesLocalId)
            out += ", uint3 localThread : SV_GroupThreadID";
        if (graph.usesGroupId)
            out += ", uint3 groupIndex : SV_GroupID";
        if (!graph.groupScratchTypes.empty() || !graph.simdMatrixFormats.empty() || graph.simdGroupFlag ||
            (graph.builtinBits & ((1u << 6) | (1u << 8))))
            out += ", uint groupLane : SV_GroupIndex";
        out += ")\n{\n";
    }
    else
    {
        // Indices 0 to 7 stay as they are and 8 becomes 17. That skips 8 to 15, where the first
        // eight textures go, and 16, which is given to the uniform block.
        for (size_t i = 0; i < bufferCount; ++i)
            out +=
                glslBufferDeclaration(graph, graph.bufferAccess[i], int32_t(i), int32_t(i < 8 ? i : i + 9));
        if (bufferCount)
            out += "\n";
        for (size_t i = 0; i < textureCount; ++i)
            out += glslTextureDeclaration(graph, int32_t(i), int32_t(i + 8));
        if (textureCount)
            out += "\n";
        out += printThreadgroupMemory(graph, target, "shared");
        out += format("layout(local_size_x = {}, local_size_y = {}, local_size_z = {}) in;\n\n", size.x,
                      size.y, size.z);
        out += functions;
        out += "void main()\n{\n";
    }

    if (target != kMetal)
    {
        const bool hlsl = target == kHlsl;
        const char* swizzle = dimensionSwizzle(dims);
        out += format("    {} gid = {}{};\n", D, hlsl ? "threadId" : "gl_GlobalInvocationID", swizzle);
        if (graph.usesLocalId)
            out += format("    {} lid = {}{};\n", D, hlsl ? "localThread" : "gl_LocalInvocationID", swizzle);
        if (graph.usesGroupId)
            out += format("    {} tgid = {}{};\n", D, hlsl ? "groupIndex" : "gl_WorkGroupID", swizzle);
        if (!graph.simdMatrixFormats.empty())
            out += printLaneSetup(target);
    }

    // A dispatch launches whole groups, so threads can fall past the grid's edge. With a width of
    // 10 and groups 8 wide, two groups run, and the threads with gid.x from 10 to 15 must return
    // before the body runs.
    if (!computeNeedsAllThreads(graph))
    {
        if (dims == 0)
            out += "    if (gid >= uniforms.count)\n        return;\n";
        else
        {
            std::string condition = format("gid{} >= uniforms.{}", ".x", "width");
            condition += " || " + format("gid{} >= uniforms.{}", ".y", "height");
            if (dims >= 2)
                condition += " || " + format("gid{} >= uniforms.{}", ".z", "depth");
            out += format("    if ({})\n        return;\n", condition);
        }
    }

    StageEmitter stage(graph, target, {});
    // Constant arrays go ahead of the statements, since a local array must be declared before an
    // expression can index it.
    out += stage.printConstantArrays(roots, "    ");
    out += stage.printBlock(0, "    ");
    out += "}\n";
}
} // namespace kesp::GPU::ShaderEmission
