// The shader graph: shaders written in program code as value-numbered expression nodes, statements
// grouped in blocks, and the declarations (inputs, uniforms, buffers, textures, arrays, structs,
// overrides, functions) that the code generator prints. Programs and compute kernels own one each.
#pragma once

#include "kesp/gpu/shader/shader_types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kesp::GPU
{
class ShaderGraph;

using ShaderNodeKind = uint32_t;
namespace NodeKind
{
enum : ShaderNodeKind
{
    Input = 0,
    Varying,
    Uniform,
    Literal,
    Construct,
    Member,
    Call,
    Unary,
    Binary,
    Compare,
    Select,
    VariableRead,
    MatrixMultiply,
    TextureSample,
    TextureFetch,
    GlobalId,
    BufferRead,
    TypedBufferRead,
    AtomicBufferLoad,
    ConstantArrayRead,
    LocalId,
    GroupId,
    GridSize,
    GroupArrayRead,
    SimdGroupIndex,
    StageBuiltin,
    TextureSampleCompare,
    TextureSize,
    DynamicIndex,
    OverrideRef,
    FunctionCall,
};
} // namespace NodeKind

using ShaderStatementKind = int32_t;
namespace StatementKind
{
enum : ShaderStatementKind
{
    Declare = 0,
    Assign,
    If,
    Loop,
    Break,
    Continue,
    BreakIf,
    Switch,
    Empty,
    Return,
    Discard,
    BufferStore,
    TypedBufferStore,
    TextureWrite,
    GroupArrayStore,
    Barrier,
    GroupReduce,
    SimdMatrixFill,
    SimdMatrixLoad,
    SimdMatrixStore,
    SimdMatrixMultiplyAccumulate,
    Atomic,
    Evaluate,
};
} // namespace StatementKind

// Selectors of StageBuiltin nodes, and the bits of ShaderGraph::builtinBits they set.
namespace StageBuiltinKind
{
enum : int32_t
{
    FragmentPosition = 0,
    VertexIndex,
    InstanceIndex,
    FrontFacing,
    SampleIndex,
    SampleMask,
    LocalIndex,
    GroupCount,
    SimdLane,
    SimdSize,
};
} // namespace StageBuiltinKind

struct ShaderNode
{
    ShaderNodeKind kind = 0;
    ShaderType type = Type::Float;
    int32_t index = 0;
    float value = 0.0f;
    char op = '+';
    std::string name;
    std::vector<uint32_t> operands;
    int32_t aux0 = -1; // separate sampler of a texture node
    int32_t aux1 = -1; // struct number of a struct-typed node
    int32_t aux2 = -1; // member selected by a variable or buffer read
};

// One statement; unused fields keep -1 (or 0 for the counters and reserved words).
struct ShaderStatement
{
    int32_t kind = -1;
    int32_t target = -1;
    int32_t value = -1;
    int32_t body = -1;
    int32_t elseBody = -1;
    int32_t continuing = -1;
    int32_t index = -1;
    int32_t index2 = -1;
    int32_t index3 = -1;
    int32_t resource = -1;
    int32_t op = 0;
    int32_t expected = -1;
    int32_t successVariable = -1;
    int32_t sourceVector = -1;
    int32_t remaining = 0;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    int32_t reserved3 = -1;
    int32_t reserved4 = -1;
    int32_t reserved5 = -1;
    int32_t space = 0;
    int32_t reserved6 = 0;
    int32_t memberIndex = -1;
    // Nodes in the graph when the statement was added: a read numbered below it was taken before it.
    int32_t nodeCount = -1;
};

struct ShaderBlock
{
    std::vector<int32_t> statements;
    int32_t loopBody = 0;
};

// One case of a switch statement: its labels (ignored for the default case) and its body block.
struct ShaderSwitchCase
{
    std::vector<int32_t> labels;
    bool isDefault = false;
    int32_t body = -1;
};

struct ShaderVaryingDecl
{
    ShaderType type = Type::Float;
    int32_t source = -1;
    uint16_t interpolation =
        0; // low byte 0 perspective, 1 none, 2 flat; high byte 0 centre, 1 centroid, 2 sample
};

struct ShaderBufferWrite
{
    uint32_t buffer = 0;
    uint32_t index = 0;
    uint32_t value = 0;
};

struct ShaderTextureWrite
{
    int32_t texture = -1;
    int32_t x = -1;
    int32_t y = -1;
    int32_t value = -1;
    int32_t reserved = -1;
};

// The sampler value passed with texture parameters: the third word is the compare function, 0 none.
struct Sampler
{
    uint32_t filter = 1;
    uint32_t addressMode = 0;
    uint32_t compareFunction = 0;
};

struct ShaderConstantArray
{
    ShaderType elementType = Type::Float;
    std::vector<int32_t> values; // element nodes
};

struct ShaderGroupArray
{
    ShaderType elementType = Type::UInt;
    int32_t count = 0;
    uint8_t atomic = 0;
};

struct ShaderStructMember
{
    std::string name;
    ShaderType type = Type::Float;
    int32_t structIndex = -1;
    int32_t offset = 0;
};

// A flattened member as expressions and byte-address loads and stores address it.
struct ShaderStructAccessMember
{
    std::string name; // dotted path for members of nested structs
    ShaderType type = Type::Float;
    int32_t offset = 0;
    int32_t firstLeaf = 0;
    int32_t leafCount = 1;
    int32_t parentStruct = -1;
};

struct ShaderStructDecl
{
    std::string name;
    std::vector<ShaderStructMember> members;
    uint32_t size = 0;
    uint8_t explicitLayout = 0;
    std::vector<ShaderStructAccessMember> accessMembers;
};

struct ShaderOverrideDecl
{
    std::string name;
    ShaderType type = Type::Float;
    uint8_t hasDefault = 0;
    uint32_t defaultValue = 0; // bool 0/1, int and uint as integers, float and half as float bits
};

struct ShaderFunctionDecl
{
    std::string name;
    std::vector<int32_t> parameters; // local variable numbers in parameter order
    ShaderType returnType = Type::Float;
    int32_t returnStruct = -1;
    uint8_t hasReturn = 0;
    int32_t body = -1;
    uint8_t pure = 0;
};

struct ThreadgroupSize
{
    int32_t x = 0;
    int32_t y = 1;
    int32_t z = 1;

    bool isSet() const { return x > 0; }
    int32_t threadCount() const { return x * y * z; }
};

// The handle of one node; operations build new nodes in the same graph.
struct Expr
{
    ShaderGraph* graph = nullptr;
    uint32_t node = 0xffffffffu;

    ShaderType type() const;
    Expr member(ShaderType resultType, const std::string& name) const;
    Expr x() const;
    Expr y() const;
    Expr z() const;
    Expr w() const;
    // A literal of this expression's precision: half when its type is a half type, else float.
    Expr literal(float value) const;
};

Expr operator+(Expr a, Expr b);
Expr operator-(Expr a, Expr b);
Expr operator*(Expr a, Expr b);
Expr operator/(Expr a, Expr b);
Expr operator-(Expr a);
Expr compare(const char* opText, Expr a, Expr b);
Expr binaryOp(const char* opText, Expr a, Expr b);

// Builtin calls on handles. Plain numbers become literals of the precision of the expression argument;
// the result has the type of the (widest) expression argument unless one is given.
Expr callBuiltin(Expr a, const std::string& name, ShaderType result = Type::Float);
Expr callBuiltin(const std::string& name, float a, Expr b);
Expr callBuiltin(const std::string& name, Expr a, float b);
Expr callBuiltin(const std::string& name, Expr a, Expr b, Expr c);
Expr callBuiltin(const std::string& name, Expr x, float low, float high);
Expr callBuiltin(const std::string& name, float low, float high, Expr x);
Expr callBuiltin(Expr a, Expr b, ShaderType result, const std::string& name);
// A float-typed call on two expressions ("max", "min", "distance").
Expr callBuiltin(const char* name, Expr a, Expr b);

// Vectors built from handles: two expressions and two literals, which take half precision for a half
// type (the usual (x, y, 0, 1) position), or four expressions.
Expr construct(ShaderType type, Expr a, Expr b, float c, float d);
Expr construct(ShaderType type, Expr a, Expr b, Expr c, Expr d);

// Rounds a float to binary16, ties to even, and returns the 16-bit pattern; NaNs become quiet NaNs.
uint16_t floatToHalfBits(float x);
float halfBitsToFloat(uint16_t bits);
// The binary16 value nearest to x, widened back to float.
float roundToHalf(float x);

void setNameAt(std::vector<std::string>& names, int32_t number, const char* name);

class ShaderGraph
{
public:
    using LiteralKey = std::tuple<ShaderType, int32_t, uint32_t>;
    using BinaryKey = std::tuple<ShaderType, char, std::string, uint32_t, uint32_t>;
    using BufferReadKey = std::tuple<ShaderNodeKind, ShaderType, int32_t, uint32_t, int32_t>;
    struct ValueIndex
    {
        std::map<LiteralKey, int32_t> literalKeys;
        std::map<BinaryKey, int32_t> binaryKeys;
        std::map<BufferReadKey, int32_t> bufferReadKeys;
    };

    std::unique_ptr<ValueIndex> valueIndex;
    std::vector<uint8_t> shareable;
    std::vector<ShaderNode> nodes;
    std::vector<ShaderType> inputTypes;
    std::vector<int32_t> inputPerInstance;
    std::vector<int32_t> inputBuffers;
    std::vector<ShaderVaryingDecl> varyings;
    std::vector<ShaderType> uniformTypes;
    std::vector<std::string> uniformNames;
    std::vector<std::string> bufferNames;
    std::vector<std::string> textureNames;
    std::vector<int32_t> bufferAccess;
    std::vector<ShaderType> bufferElementTypes;
    std::vector<ShaderBufferWrite> bufferWrites;
    std::vector<ShaderTextureWrite> textureWrites;
    std::vector<Sampler> textureSamplers;
    std::vector<int32_t> textureAccess;
    std::vector<int32_t> textureKinds;
    std::vector<int32_t> textureFormats;
    std::vector<ShaderConstantArray> constantArrays;
    std::vector<ShaderGroupArray> groupArrays;
    std::vector<ShaderType> groupScratchTypes;
    std::vector<int32_t> simdOps;
    std::vector<uint32_t> simdMatrixFormats;
    uint8_t simdGroupFlag = 0;
    uint8_t usesLocalId = 0;
    uint32_t builtinBits = 0;
    uint8_t usesGroupId = 0;
    uint8_t usesBarrier = 0;
    uint8_t usesAtomics = 0;
    std::vector<ShaderType> variableTypes;
    std::vector<int32_t> variableArrayLengths;
    std::vector<int32_t> variableStructs;
    std::vector<int32_t> bufferStructs;
    std::vector<ShaderStructDecl> structs;
    std::vector<ShaderOverrideDecl> overrides;
    std::vector<ShaderFunctionDecl> functions;
    std::vector<ShaderStatement> statements;
    std::vector<ShaderBlock> blocks;
    std::vector<std::vector<ShaderSwitchCase>> switchCases;
    std::vector<int32_t> scopeStack;
    int32_t vertexBlock = -1;
    int32_t computeDims = 0;
    ThreadgroupSize threadgroupSize;
    int32_t positionOutput = -1;
    int32_t colourOutput = -1;
    int32_t depthOutput = -1;
    int32_t sampleMaskOutput = -1;
    int32_t discardTestNode = -1;
    float discardThreshold = 0.0f;

    ShaderGraph();
    ~ShaderGraph();
    ShaderGraph(ShaderGraph&&) noexcept;
    ShaderGraph& operator=(ShaderGraph&&) noexcept;

    // The one way nodes enter the graph; returns the new node or an equal one already present.
    uint32_t addNode(ShaderNode&& node);
    Expr expr(uint32_t node) { return {this, node}; }

    bool usesFloat16() const;
    int32_t threadgroupMemoryBytes() const;
    // The threads of one threadgroup: the explicit size, or the default of the dimensionality.
    ThreadgroupSize effectiveThreadgroupSize() const;
    // Buffer stores, texture writes, atomics, SIMD-group matrices or SIMD-group reductions.
    bool isComputeGraph() const;

    // Declarations.
    uint32_t addVertexInput(ShaderType type);
    uint32_t addInstanceInput(ShaderType type, int32_t buffer);
    uint32_t addVarying(ShaderType type, uint32_t source, uint16_t interpolation);
    uint32_t addUniform(ShaderType type);
    static Expr vertexInput(ShaderGraph& graph, ShaderType type);

    // Literals.
    uint32_t floatLiteral(float x);
    uint32_t halfLiteral(float x);
    uint32_t uintLiteral(uint32_t n);
    uint32_t intLiteral(int32_t n);
    uint32_t boolLiteral(bool b);

    // Composition and operators.
    uint32_t construct(ShaderType type, std::vector<uint32_t> operands);
    uint32_t constructStruct(int32_t structIndex, std::vector<uint32_t> operands);
    uint32_t member(ShaderType type, uint32_t value, const std::string& name);
    uint32_t callBuiltin(ShaderType type, const std::string& name, std::vector<uint32_t> arguments);
    uint32_t unary(ShaderType type, char op, uint32_t value);
    uint32_t binary(ShaderType type, char op, uint32_t left, uint32_t right);
    uint32_t binary(ShaderType type, const std::string& opText, uint32_t left, uint32_t right);
    uint32_t compare(ShaderType type, const std::string& opText, uint32_t left, uint32_t right);
    uint32_t select(ShaderType type, uint32_t condition, uint32_t ifTrue, uint32_t ifFalse);
    uint32_t matrixMultiply(ShaderType type, uint32_t left, uint32_t right);
    uint32_t dynamicIndex(ShaderType type, uint32_t value, uint32_t index);

    // Resources and storage reads.
    uint32_t sampleTexture(int32_t texture, uint32_t coordinate);
    uint32_t sampleTexture(int32_t texture, std::vector<uint32_t> operands, const std::string& mode);
    uint32_t fetchTexture(int32_t texture, uint32_t coordinate);
    // A texture operation with an explicit mode word ("level", "bias", "grad", "compare", "gather",
    // "load" ...) and optionally a separate sampler entry; gather components go in `component`.
    uint32_t textureOperation(ShaderType type, int32_t texture, const std::string& mode,
                              std::vector<uint32_t> operands, int32_t sampler = -1, char component = 'x');
    // "" for the size, "levels" or "layers"; the optional operand is the mip level.
    uint32_t textureSize(ShaderType type, int32_t texture, const std::string& query,
                         std::vector<uint32_t> operands = {});
    uint32_t readBuffer(int32_t buffer, uint32_t elementIndex);
    uint32_t readBufferMember(int32_t buffer, uint32_t elementIndex, int32_t member);
    uint32_t readAs(int32_t buffer, uint32_t offset, ShaderType type);
    uint32_t atomicLoadBuffer(int32_t buffer, uint32_t elementIndex);
    uint32_t readGroupArray(int32_t array, uint32_t elementIndex);
    uint32_t readVariable(int32_t variable);
    uint32_t readVariableElement(int32_t variable, uint32_t elementIndex);
    uint32_t readVariableMember(int32_t variable, int32_t member);
    uint32_t computeBuiltin(ShaderNodeKind kind, int32_t dims, int32_t component);
    uint32_t gridSize(int32_t component);
    uint32_t simdGroupIndex();
    uint32_t stageBuiltin(int32_t selector);
    uint32_t constantArray(ShaderType elementType, std::vector<uint32_t> elements);
    uint32_t readConstantArray(int32_t array, uint32_t elementIndex);
    uint32_t overrideRef(int32_t overrideNumber);

    // Statements and blocks.
    int32_t declareVariable(ShaderType type);
    int32_t declareArrayVariable(ShaderType type, int32_t length);
    int32_t declareStructVariable(int32_t structIndex);
    void declare(int32_t variable, uint32_t value);
    void assign(int32_t variable, uint32_t value);
    void assignElement(int32_t variable, uint32_t elementIndex, uint32_t value);
    void assignMember(int32_t variable, int32_t member, uint32_t value);
    void beginIf(uint32_t condition);
    void beginElse();
    void endIf();
    void beginLoop(uint32_t condition);
    // Opens the step block of the innermost open loop; it runs before each pass after the first.
    void beginLoopStep();
    void endLoop();
    void breakLoop();
    void continueLoop();
    void breakIf(uint32_t condition);
    void beginSwitch(uint32_t selector);
    void beginCase(std::vector<int32_t> labels, bool isDefault = false);
    void endCase();
    void endSwitch();
    void returnValue(int32_t value = -1);
    void discard();
    void evaluate(uint32_t value, int32_t variable = -1);
    void storeBuffer(int32_t buffer, const std::vector<uint32_t>& indices,
                     const std::vector<uint32_t>& values, int32_t sourceVector = -1);
    void storeBufferMember(int32_t buffer, uint32_t index, int32_t member, uint32_t value);
    void storeTyped(int32_t buffer, uint32_t offset, uint32_t value);
    void writeTexture(int32_t texture, uint32_t x, uint32_t y, uint32_t value);
    int32_t declareGroupArray(ShaderType elementType, int32_t count, bool atomic);
    void storeGroupArray(int32_t array, uint32_t index, uint32_t value);
    void barrier();
    struct AtomicResult
    {
        int32_t previous = -1;
        int32_t success = -1;
    };
    // space 1 works on a buffer, any other value on a threadgroup array; compare >= 0 makes it a
    // compare-and-exchange with that expected value.
    AtomicResult atomic(int32_t op, int32_t space, int32_t resource, uint32_t index, uint32_t value,
                        int32_t compare = -1);
    // Reduction over one SIMD group (scope 1) or the whole threadgroup (scope 0); op 0 sum, 1 max,
    // 2 min. Returns the variable that holds the result.
    int32_t groupReduce(int32_t op, int32_t scope, uint32_t value);
    int32_t declareSimdMatrix(uint32_t format);
    void simdMatrixFill(int32_t matrix, uint32_t value);
    void simdMatrixLoad(int32_t matrix, int32_t space, int32_t resource, uint32_t offset, uint32_t stride);
    void simdMatrixStore(int32_t matrix, int32_t space, int32_t resource, uint32_t offset, uint32_t stride);
    void simdMatrixMultiplyAccumulate(int32_t accumulator, int32_t left, int32_t right);

    // Vertex-stage statements go to their own block.
    void beginVertexBlock();
    void endVertexBlock();

    // Declarations of structs, overrides and functions.
    int32_t declareStruct(const std::string& name, std::vector<ShaderStructMember> members, uint32_t size,
                          bool explicitLayout);
    int32_t declareOverride(const std::string& name, ShaderType type);
    int32_t declareOverride(const std::string& name, ShaderType type, uint32_t defaultBits);
    int32_t beginFunction(const std::string& name, ShaderType returnType, bool hasReturn, bool pure,
                          int32_t returnStruct = -1);
    int32_t addFunctionParameter(ShaderType type, int32_t structIndex = -1);
    void endFunction();
    uint32_t callFunction(int32_t function, std::vector<uint32_t> arguments);

    void addStatement(const ShaderStatement& statement);
    int32_t openBlock(int32_t loopBody);
    void closeBlock();

private:
    struct OpenIf
    {
        uint32_t condition;
        int32_t thenBlock;
        int32_t elseBlock;
    };
    struct OpenLoop
    {
        uint32_t condition;
        int32_t body;
        int32_t step;
    };
    struct OpenSwitch
    {
        uint32_t selector;
        int32_t number;
    };
    std::vector<OpenIf> openIfs;
    std::vector<OpenLoop> openLoops;
    std::vector<OpenSwitch> openSwitches;
    std::vector<int32_t> openFunctions;
    int32_t newVariable(ShaderType type, int32_t arrayLength, int32_t structIndex);
    void buildAccessMembers(int32_t structIndex);
};
} // namespace kesp::GPU
