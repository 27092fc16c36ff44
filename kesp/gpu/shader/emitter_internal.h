// The code generator's printers, shared by the files of this folder: expression, texture, statement,
// struct, resource and SIMD-group printing, stage analysis and the two stage emitters. Callers outside
// the folder use ShaderEmission::emit (shader_source.h).
#pragma once

#include "kesp/gpu/shader/shader_diagnostics.h"
#include "kesp/gpu/shader/shader_graph.h"

#include "kesp/core/format.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesp::GPU::ShaderEmission
{
constexpr uint32_t kMetal = 0;
constexpr uint32_t kHlsl = 1;
constexpr uint32_t kGlsl = 2;

// Every emitted line is built from a "{}" template.
using kesp::Strings::format;

std::string typeName(uint32_t target, ShaderType type);
// The shortest float text that reads back, with ".0" added when it has no '.', 'e' or 'n'.
std::string floatText(float value);
std::string halfRoundingName(ShaderType type);
std::string packedVectorName(ShaderType type);
int exactHalfFunctionIndex(std::string_view name);
const char* structName(const ShaderGraph& graph, int32_t structIndex);

struct ExpressionPrinter
{
    const ShaderGraph* graph = nullptr;
    uint32_t target = 0;
    const std::vector<int32_t>* temporaries = nullptr;
    std::vector<int32_t> inputToVarying;

    std::string printExpression(uint32_t node) const;
    // "t{}" for a node with a temporary, else the node printed in place.
    std::string operand(uint32_t node) const;
    std::string splatOperand(uint32_t node, ShaderType castType) const;
    std::string operandList(const ShaderNode& node, ShaderType castType) const;
    std::string computeIdName(const char* base, int32_t component) const;
    std::string elementRead(int32_t buffer, const std::string& index) const;

    // Texture node kinds 13, 14, 26 and 27.
    std::string printTextureSample(const ShaderNode& node) const;
    std::string printTextureFetch(const ShaderNode& node) const;
    std::string printTextureOperation(const ShaderNode& node) const;
    std::string printTextureSize(const ShaderNode& node) const;

private:
    std::string printNode(const ShaderNode& node) const;
    std::string printCall(const ShaderNode& node) const;
    std::string printConstruct(const ShaderNode& node) const;
    std::string printLiteral(const ShaderNode& node) const;
    std::string printBinary(const ShaderNode& node) const;
    std::string printCompare(const ShaderNode& node) const;
    std::string printUniform(const ShaderNode& node) const;
    std::string printBufferRead(const ShaderNode& node) const;
    std::string printTypedBufferRead(const ShaderNode& node) const;
    std::string printStageBuiltin(const ShaderNode& node) const;
    std::string printFunctionCall(const ShaderNode& node) const;
    std::string convertOperand(uint32_t node, ShaderType type) const;
    std::string textureName(int32_t texture) const;
    std::string samplerName(const ShaderNode& node) const;
    std::string combinedSampler(const ShaderNode& node) const;
    std::string texelCoordinate(int32_t texture, uint32_t coordinate, int32_t layer) const;
    std::string printTexelLoad(const ShaderNode& node) const;
};

// Limits that keep printing bounded: an expression nested deeper than kMaximumInlineDepth is split
// into temporaries, blocks nest at most kMaximumNesting deep, and vertex buffers use the slots below
// the uniform block's.
constexpr int32_t kMaximumInlineDepth = 48;
constexpr int32_t kMaximumNesting = 256;
constexpr size_t kVertexBufferSlots = 16;
constexpr size_t kMaximumDiagnostics = 20;

// Diagnoses every reference of the graph that points nowhere (graph_validation.cpp); printing only
// starts on a graph that passes.
void validateGraph(const ShaderGraph& graph, ShaderDiagnostics& diagnostics);

// Node kinds whose value is computed, and may therefore be kept in a temporary.
bool isComputedKind(ShaderNodeKind kind);

class StageEmitter
{
public:
    using ReturnPrinter = std::function<std::string(const StageEmitter&, const std::string&)>;

    StageEmitter(const ShaderGraph& graph, uint32_t target, std::vector<int32_t> inputToVarying);
    StageEmitter(const StageEmitter&) = delete;
    StageEmitter& operator=(const StageEmitter&) = delete;

    std::string printBlock(int32_t block, const std::string& indent);
    std::string printBracedBlock(int32_t block, const std::string& indent);
    // Declares the temporaries the roots need, counting their uses among the roots themselves.
    std::string printStageTemporaries(const std::vector<uint32_t>& roots, const std::string& indent = "    ");
    std::string printConstantArrays(const std::vector<uint32_t>& roots, const std::string& indent);
    std::string value(uint32_t node) const { return printer.operand(node); }
    void markDeclared(int32_t variable);

    const ShaderGraph& graph;
    uint32_t target;
    std::vector<int32_t> temporaries;
    ExpressionPrinter printer;
    int32_t nextTemporary = 0;
    std::vector<uint32_t> outputRoots;
    ReturnPrinter printReturn;

private:
    using SavedCounts = std::vector<std::pair<uint32_t, int32_t>>;

    std::string printStatement(int32_t number, const std::string& indent);
    std::string declareTemporaries(const std::vector<uint32_t>& roots, const std::string& indent);
    std::string forceTemporary(uint32_t node, const std::string& indent);
    std::string declareTemporary(uint32_t node, const std::string& indent);
    std::string statementTemporaries(const ShaderStatement& s, const std::string& indent);
    std::string printLoop(const ShaderStatement& s, const std::string& indent);
    std::string printLoopCondition(const ShaderStatement& s, const std::string& indent, bool& deep);
    std::string printSwitch(const ShaderStatement& s, const std::string& indent);
    std::string printJump(int32_t code, const std::string& indent) const;
    std::string printBufferStore(const ShaderStatement& s, const std::string& indent);
    std::string printTypedStore(const ShaderStatement& s, const std::string& indent);
    std::string printTextureWrite(const ShaderStatement& s, const std::string& indent);
    std::string printAtomic(const ShaderStatement& s, const std::string& indent);
    std::string printDeclare(const ShaderStatement& s, const std::string& indent);
    int scanJumps(int32_t block) const;

    // Use counts of the roots being printed; a nested block's counts stand in for the outer ones on
    // the nodes it reaches until it ends, then the outer ones come back.
    SavedCounts countRoots(const std::vector<uint32_t>& roots);
    void restoreCounts(const SavedCounts& saved);
    // The nodes under the roots that need a temporary and have none yet, operands first.
    std::vector<uint32_t> hoist(const std::vector<uint32_t>& roots, bool byCount);
    bool nestsTooDeep(uint32_t root);

    // What storage each temporary read, so that a write forgets exactly the temporaries it changes.
    int32_t storageKey(const ShaderNode& node) const;
    const std::vector<int32_t>& dependencies(uint32_t node);
    void registerTemporary(uint32_t node);
    void invalidateAfter(int32_t statement, bool beforeLoop);
    void collectWrites(int32_t statement, bool beforeLoop, std::vector<int32_t>& keys) const;

    // Reads of buffers and threadgroup arrays taken before a store and used after it are kept in
    // temporaries declared before the store.
    void plan(int32_t block);
    std::string snapshotReads(int32_t statement, const std::string& indent);
    std::string hoistedMatrices(const std::string& indent);

    std::vector<int32_t> jumpStack;
    int32_t nameCounter = 0;
    std::vector<uint8_t> declared;
    std::vector<uint8_t> simdMatrixDeclared;
    std::vector<std::vector<uint32_t>*> liveTemporaries;
    std::vector<int32_t>* declaredInBlock = nullptr;
    bool counting = false;

    std::vector<int32_t> useCounts;
    std::vector<uint32_t> countStamps;
    uint32_t countPass = 0;
    std::vector<uint32_t> hoistStamps;
    std::vector<int32_t> depths;
    uint32_t hoistPass = 0;

    size_t localKeys = 0;
    size_t bufferKeys = 0;
    std::vector<int32_t> dependencySet; // per node: index into dependencySets, -1 not yet known
    std::vector<std::vector<int32_t>> dependencySets;
    std::vector<std::vector<uint32_t>> readers; // per storage key, temporaries that read it
    std::vector<uint8_t> pinned;

    bool planned = false;
    std::vector<int32_t> lastUse;      // per node: the last statement position that prints it
    std::vector<int32_t> position;     // per statement, in printing order
    std::vector<int32_t> endPosition;  // per statement: the last position inside it
    std::vector<int32_t> firstNode;    // per statement: the node count when its first part was added
    std::vector<std::vector<uint32_t>> storageReads; // per buffer, then per threadgroup array
    std::vector<int32_t> hoistedMatrixList;

    friend std::string printGroupReduce(StageEmitter&, const ShaderStatement&, const std::string&);
    friend std::string printSimdMatrixStatement(StageEmitter&, const ShaderStatement&, const std::string&);
};

// Structs and their access (struct_layout.cpp).
// How a struct is laid out in a GLSL scalar block: the pad bytes before each member and after the last;
// `problem` says why the host layout cannot be kept (empty when it can).
struct GlslStructLayout
{
    std::vector<int32_t> padsBefore;
    int32_t trailingPad = 0;
    int32_t size = 0;
    int32_t alignment = 1;
    std::string problem;
};
GlslStructLayout glslStructLayout(const ShaderGraph& graph, int32_t structIndex);
// Whether the struct or one it holds must keep the host's layout byte for byte.
bool holdsExplicitLayout(const ShaderGraph& graph, int32_t structIndex);
std::string printStructs(const ShaderGraph& graph, uint32_t target);
std::string printMemberAccess(const ShaderGraph& graph, uint32_t target, int32_t structIndex, int32_t member,
                              const std::string& base);
std::string printDevicePointerType(const ShaderGraph& graph, bool writable, int32_t buffer);
std::string printBufferName(int32_t buffer);
std::string printStructMemberLoad(const ShaderGraph& graph, int32_t buffer, const std::string& index,
                                  int32_t member);
std::string printStructStore(const ShaderGraph& graph, int32_t buffer, const std::string& index,
                             int32_t member, const std::string& value, const std::string& indent);

// Resource declarations (resource_declarations.cpp).
struct StorageFormat
{
    const char* qualifier;
    int components;
    ComponentKind scalar;
    bool known;
};
StorageFormat storageFormat(int32_t code);
const char* scalarName(ComponentKind kind);
int32_t textureDimension(const ShaderGraph& graph, int32_t texture);
int32_t textureAccessOf(const ShaderGraph& graph, int32_t texture);
bool isComparisonSampler(const Sampler& sampler);
int samplerConfiguration(const Sampler& sampler);
const char* hlslDimensionTextureType(int32_t dimension);
const char* metalDimensionTextureType(int32_t dimension);
const char* dimensionName(int32_t dimension);
std::string printUniformBlock(uint32_t target, const std::vector<ShaderType>& types,
                              const std::vector<std::string>& names, int32_t binding);
std::string metalBufferType(const ShaderGraph& graph, int32_t access, int32_t buffer);
std::string hlslBufferType(const ShaderGraph& graph, int32_t access, int32_t buffer);
std::string glslBufferDeclaration(const ShaderGraph& graph, int32_t access, int32_t buffer, int32_t binding);
std::string metalTextureType(const ShaderGraph& graph, int32_t texture);
std::string hlslTextureType(const ShaderGraph& graph, int32_t texture);
std::string glslTextureDeclaration(const ShaderGraph& graph, int32_t texture, int32_t binding);
std::string hlslSamplerStates(const ShaderGraph& graph);
struct ResourceUsage
{
    bool uniforms = false;
    std::vector<uint8_t> textures;
    std::vector<uint8_t> buffers;
};
ResourceUsage functionResourceUsage(const ShaderGraph& graph, int32_t function);

// Texture helpers of HLSL (texture_printer.cpp).
std::string printTextureHelpers(const ShaderGraph& graph, uint32_t target);

// Preamble (preamble.cpp).
std::string printPreamble(const ShaderGraph& graph, uint32_t target);

// SIMD-group and threadgroup operations (simd_operations.cpp).
std::string printThreadgroupMemory(const ShaderGraph& graph, uint32_t target, const std::string& qualifier);
std::string printLaneSetup(uint32_t target);
std::string printBarrier(uint32_t target, const std::string& indent);
std::string printGroupReduce(StageEmitter& emitter, const ShaderStatement& s, const std::string& indent);
std::string printSimdMatrixStatement(StageEmitter& emitter, const ShaderStatement& s,
                                     const std::string& indent);

// Stage analysis and shader functions (stage_analysis.cpp).
void blockNodeRefs(const ShaderGraph& graph, int32_t block, int mode, std::vector<int32_t>& out);
std::vector<uint32_t> validRoots(const ShaderGraph& graph, const std::vector<int32_t>& refs);
std::vector<int32_t> calledFunctions(const ShaderGraph& graph, const std::vector<uint32_t>& roots);
std::vector<uint32_t> vertexRoots(const ShaderGraph& graph);
std::vector<uint32_t> fragmentRoots(const ShaderGraph& graph);
std::vector<uint32_t> reachableNodes(const ShaderGraph& graph, const std::vector<uint32_t>& roots);
bool stageReadsUniforms(const ShaderGraph& graph, const std::vector<uint32_t>& roots);
struct VaryingPlan
{
    std::vector<int32_t> inputToVarying;
    std::vector<int32_t> forwardedInputs;
};
VaryingPlan varyingPlan(const ShaderGraph& graph);
struct InterfaceVarying
{
    ShaderType type = Type::Float;
    int32_t source = -1;
    int32_t input = -1;
    uint16_t interpolation = 0;
};
std::vector<InterfaceVarying> interfaceVaryings(const ShaderGraph& graph, const VaryingPlan& plan);
std::string variableTypeName(const ShaderGraph& graph, uint32_t target, int32_t local);
struct FunctionResource
{
    std::string declaration;
    std::string name;
};
std::vector<FunctionResource> functionResources(const ShaderGraph& graph, int32_t function);
std::string printFunctions(const ShaderGraph& graph, uint32_t target, const std::vector<int32_t>& functions);

// The two stage emitters.
struct RenderShaderEmitter
{
    const ShaderGraph* graph = nullptr;
    uint32_t target = 0;
    VaryingPlan plan;
    std::vector<InterfaceVarying> interface;
    std::vector<uint32_t> vertexOutputRoots;
    std::vector<uint32_t> vertexRoots;
    std::vector<uint32_t> fragmentRoots;

    std::string printVertexBody() const;
    std::string printFragmentBody() const;
    std::string vertexEpilogue(const StageEmitter& stage, const std::string& indent) const;
    std::string fragmentReturn(const StageEmitter& stage, const std::string& indent) const;
    std::string discardTest(const StageEmitter& stage, const std::string& indent) const;
    std::string fragmentOutputs(const StageEmitter& stage, const std::string& indent) const;
    bool hasFragmentOut() const;
};
RenderShaderEmitter makeRenderEmitter(const ShaderGraph& graph, uint32_t target);
void printRender(std::string& out, const RenderShaderEmitter& emitter);
void printCompute(std::string& out, const ShaderGraph& graph, uint32_t target);
// Kernels that wait at a threadgroup barrier in any form must not let threads leave early.
bool computeNeedsAllThreads(const ShaderGraph& graph);
} // namespace kesp::GPU::ShaderEmission
