// What emission hands the GPU runtime: the source text of one shader with its entry names, threadgroup
// size, vertex layout and the reflection of its bindings, uniforms and declarations.
#pragma once

#include "kesp/gpu/shader/shader_diagnostics.h"
#include "kesp/gpu/shader/shader_graph.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kesp::GPU
{
struct VertexAttribute
{
    uint32_t format = 0;
    uint32_t offset = 0;
    uint32_t buffer = 0;
};

struct VertexBufferLayout
{
    uint32_t stride = 0;
    uint32_t step = 0;
};

struct VertexLayout
{
    std::vector<VertexAttribute> attributes;
    std::vector<VertexBufferLayout> buffers; // empty when no input is per instance
    uint32_t stride = 0;
};

struct ShaderBinding
{
    uint8_t kind =
        0; // 0 uniform block, 1 buffer, 2 sampled texture, 3 storage texture, 4 sampler, 5 comparison sampler
    uint32_t index = 0;
    std::string name;
    bool usedByVertex = false;
    bool usedByFragment = false;
    bool usedByCompute = false;
    int32_t bufferAccess = 0;
    uint32_t elementType = 0;
    int32_t structIndex = -1;
    uint32_t dimension = 0;
    Sampler sampler{1, 0, 0};
    uint32_t format = 5;
    uint32_t access = 0;
};

struct ShaderUniformMember
{
    std::string name;
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool gridMember = false;
};

struct ShaderVertexInput
{
    uint32_t input = 0;
    uint32_t type = 0;
    uint32_t perInstance = 0;
    uint32_t buffer = 0;
};

// One varying of the interface between the vertex and fragment stages, in interface order.
struct ShaderInterfaceVarying
{
    uint32_t type = 0;
    uint32_t interpolation = 0;
    int32_t input = -1; // the forwarded vertex input, -1 for a declared varying
};

struct ShaderOverrideInfo
{
    uint32_t number = 0;
    std::string name;
    uint32_t type = 0;
    bool hasDefault = false;
    uint32_t constantId = 0;
    uint32_t kind = 0; // 0 bool, 1 int, 2 uint, 3 float, 4 half
    uint32_t defaultBits = 0;
};

struct ShaderFunctionInfo
{
    std::string name;
    std::vector<uint32_t> parameterTypes;
    uint32_t returnType = 0;
    bool hasReturn = false;
    bool pure = false;
    bool reachedFromCompute = false;
};

struct ShaderReflection
{
    std::vector<ShaderBinding> bindings;
    std::vector<ShaderUniformMember> uniformMembers;
    uint32_t uniformBlockSize = 0;
    std::vector<ShaderVertexInput> vertexInputs;
    std::vector<ShaderInterfaceVarying> interfaceVaryings;
    std::vector<ShaderOverrideInfo> overrides;
    std::vector<ShaderStructDecl> structs;
    std::vector<ShaderFunctionInfo> functions;
    bool isCompute = false;
    uint32_t computeDims = 0;
    ThreadgroupSize threadgroupSize{0, 1, 1};
    uint32_t threadgroupMemory = 0;
    bool usesFloat16 = false;
    bool perSampleShading = false;
};

struct ShaderSource
{
    uint32_t target = 0; // 0 Metal Shading Language, 1 HLSL, 2 Vulkan GLSL
    std::string text;
    std::string vertexEntry = "vertexMain";
    std::string fragmentEntry = "fragmentMain";
    std::string computeEntry;
    ThreadgroupSize threadgroupSize{0, 1, 1};
    bool hasOverrides = false;
    VertexLayout vertexLayout;
    ShaderReflection reflection;
    // Errors that made emission refuse the graph (the text is then empty).
    ShaderDiagnostics diagnostics;
};

// The graph passed here must be complete: parameters declared, body built, outputs set.
namespace ShaderEmission
{
ShaderSource emit(const ShaderGraph& graph, uint32_t target);
} // namespace ShaderEmission

ShaderReflection reflectShader(const ShaderGraph& graph, uint32_t target = 0);

// Appends the four components of a float4 to elements 4i .. 4i + 3 of a float buffer.
void storeFloat4(ShaderGraph& graph, int32_t buffer, Expr index, Expr value);

// "override \"name\" (Type): message".
std::string overrideError(const std::string& name, const std::string& typeName, const std::string& message);
} // namespace kesp::GPU
