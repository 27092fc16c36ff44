/*
 * Builds a shader in memory as a growing list of expression nodes, tables of declarations, and
 * statements sorted into blocks. Calls that make a value end in addNode, which may return the
 * number of an equal earlier node instead of appending. Statements go through addStatement into
 * the block on top of the scope stack, so begin and end calls have to be paired and nested. Expr
 * pairs a graph pointer with a node number, letting operators append to that graph. The
 * half-precision conversions ahead of them round literals to the value a half can hold.
 */
#include "kesp/gpu/shader/shader_graph.h"

#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
// memcpy reads the bit pattern without the undefined behaviour of a pointer cast between unrelated
// types.
uint32_t floatBits(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    return bits;
}

float bitsToFloat(uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, 4);
    return x;
}

// Two reads of a variable, an atomic or a group array can differ when a write lies between them,
// so equal-looking nodes of these kinds must stay separate. addNode passes the restriction on to
// whatever is built from them.
bool neverShared(ShaderNodeKind kind)
{
    switch (kind)
    {
    case NodeKind::VariableRead:
    case NodeKind::TextureSample:
    case NodeKind::TextureFetch:
    case NodeKind::AtomicBufferLoad:
    case NodeKind::GroupArrayRead:
    case NodeKind::TextureSampleCompare:
        return true;
    default:
        return false;
    }
}

ShaderNode makeNode(ShaderNodeKind kind, ShaderType type)
{
    ShaderNode node;
    node.kind = kind;
    node.type = type;
    return node;
}
} // namespace

// Converts to the nearest half, ties to even, one branch per range: infinity and NaN, too large,
// normal, subnormal, and values that round to zero. The sign is carried separately, so -0.0 keeps
// its sign bit.
uint16_t floatToHalfBits(float x)
{
    const uint32_t bits = floatBits(x);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t a = bits & 0x7fffffffu;
    // Infinity maps to 0x7c00. Every NaN becomes 0x7e00 plus the sign, so its payload is lost.
    if (a >= 0x7f800000u)
        return uint16_t(sign | (a > 0x7f800000u ? 0x7e00u : 0x7c00u));
    // 0x47800000 is 65536.0. Slightly smaller values, from 65520 up, also reach infinity, through
    // the rounding carry in the next branch.
    if (a >= 0x47800000u)
        return uint16_t(sign | 0x7c00u);
    // Subtracting 0x38000000 moves the exponent bias from 127 to 15. Adding 0x0fff plus the lowest
    // kept bit sends a tie upward only when that bit is 1. For 1.0, 0x3f800000 becomes 0x07800000,
    // then 0x3c00 after the shift.
    if (a >= 0x38800000u)
        return uint16_t(sign | ((a - 0x38000000u + 0x0fffu + ((a >> 13) & 1u)) >> 13));
    // 0x33000000 is 2^-25, half the smallest subnormal. That exact tie goes to the even neighbour,
    // zero, so the comparison is strict.
    if (a > 0x33000000u)
    {
        // Scaling by 2^24 is exact here, and nearbyint rounds ties to even like the normal range does.
        const float steps = std::nearbyint(std::fabs(x) * 16777216.0f);
        // Rounding up to 1024 steps gives 0x400, which is the encoding of the smallest normal
        // half, so the carry needs no special case.
        return uint16_t(sign | uint32_t(steps));
    }
    return uint16_t(sign);
}

// Exact for finite input, since a float can represent each half value.
float halfBitsToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0x1f)
        return bitsToFloat(sign | 0x7f800000u | (mantissa << 13));
    if (exponent == 0)
    {
        // A subnormal is its mantissa times 2^-24. Mantissa 0 comes through here too, and the
        // negation keeps the sign of -0.0.
        const float magnitude = float(mantissa) * (1.0f / 16777216.0f);
        return sign ? -magnitude : magnitude;
    }
    // 112 is 127 - 15, the difference of the exponent biases: 0x3c00 has exponent 15, which
    // becomes 127 and gives 1.0.
    return bitsToFloat(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

// Round trip through the half encoding: 0.1 becomes 0.0999755859375 and 70000 becomes infinity.
float roundToHalf(float x)
{
    return halfBitsToFloat(floatToHalfBits(x));
}

// Names may be set in any order. Naming number 2 in an empty list grows it to three entries with
// the first two empty; a null name stores an empty one, and a negative number is ignored.
void setNameAt(std::vector<std::string>& names, int32_t number, const char* name)
{
    if (number < 0)
        return;
    if (names.size() <= size_t(number))
        names.resize(size_t(number) + 1);
    names[size_t(number)] = name ? name : "";
}

// ---- Expr ----------------------------------------------------------------------------------------

ShaderType Expr::type() const
{
    // Without a graph, or with a number past the node list, the answer is Float, so the result
    // can't tell a Float from an unset expression.
    return graph && node < graph->nodes.size() ? graph->nodes[node].type : Type::Float;
}

// The caller supplies the result type. The four component accessors below pass Float, so
// components of another type are read through this call directly.
Expr Expr::member(ShaderType resultType, const std::string& name) const
{
    return {graph, graph->member(resultType, node, name)};
}

Expr Expr::x() const
{
    return member(Type::Float, "x");
}
Expr Expr::y() const
{
    return member(Type::Float, "y");
}
Expr Expr::z() const
{
    return member(Type::Float, "z");
}
Expr Expr::w() const
{
    return member(Type::Float, "w");
}

// The constant takes this expression's precision: next to a half value it becomes a rounded half
// literal, which keeps the two operands in one type.
Expr Expr::literal(float v) const
{
    return {graph, isHalfType(type()) ? graph->halfLiteral(v) : graph->floatLiteral(v)};
}

namespace
{
// More components win and a tie goes to a, so a scalar combined with a Float3 is typed Float3 in
// either order.
ShaderType widerType(Expr a, Expr b)
{
    return componentCount(b.type()) > componentCount(a.type()) ? b.type() : a.type();
}
// The node is added to a's graph, so both operands must come from the same one; b's number would
// mean another node elsewhere.
Expr binaryExpr(char op, Expr a, Expr b)
{
    return {a.graph, a.graph->binary(widerType(a, b), op, a.node, b.node)};
}
} // namespace

Expr operator+(Expr a, Expr b)
{
    return binaryExpr('+', a, b);
}
Expr operator-(Expr a, Expr b)
{
    return binaryExpr('-', a, b);
}
Expr operator*(Expr a, Expr b)
{
    return binaryExpr('*', a, b);
}
Expr operator/(Expr a, Expr b)
{
    return binaryExpr('/', a, b);
}
Expr operator-(Expr a)
{
    return {a.graph, a.graph->unary(a.type(), '-', a.node)};
}

Expr compare(const char* opText, Expr a, Expr b)
{
    return {a.graph, a.graph->compare(Type::Bool, opText, a.node, b.node)};
}

// The operator is text, which selects the string overload of binary and is kept in the node's name
// instead of its op. The result is typed Int whatever the operands are.
Expr binaryOp(const char* opText, Expr a, Expr b)
{
    return {a.graph, a.graph->binary(Type::Int, opText, a.node, b.node)};
}

Expr callBuiltin(Expr a, const std::string& name, ShaderType result)
{
    return {a.graph, a.graph->callBuiltin(result, name, {a.node})};
}

// The constant is made through b.literal, so it follows b's precision, and b also sets the result
// type.
Expr callBuiltin(const std::string& name, float a, Expr b)
{
    return {b.graph, b.graph->callBuiltin(b.type(), name, {b.literal(a).node, b.node})};
}

Expr callBuiltin(const std::string& name, Expr a, float b)
{
    return {a.graph, a.graph->callBuiltin(a.type(), name, {a.node, a.literal(b).node})};
}

// The result takes the type with the most components among the three, the earliest one on a tie:
// Float3, Float, Float gives Float3.
Expr callBuiltin(const std::string& name, Expr a, Expr b, Expr c)
{
    const Expr wider = componentCount(b.type()) > componentCount(a.type()) ? b : a;
    return {a.graph, a.graph->callBuiltin(widerType(wider, c), name, {a.node, b.node, c.node})};
}

Expr callBuiltin(const std::string& name, Expr x, float low, float high)
{
    return {x.graph,
            x.graph->callBuiltin(x.type(), name, {x.node, x.literal(low).node, x.literal(high).node})};
}

Expr callBuiltin(const std::string& name, float low, float high, Expr x)
{
    return {x.graph,
            x.graph->callBuiltin(x.type(), name, {x.literal(low).node, x.literal(high).node, x.node})};
}

Expr callBuiltin(Expr a, Expr b, ShaderType result, const std::string& name)
{
    return {a.graph, a.graph->callBuiltin(result, name, {a.node, b.node})};
}

// Typed Float, which fits functions that reduce two vectors to a scalar. The overload above takes
// the result type from the caller.
Expr callBuiltin(const char* name, Expr a, Expr b)
{
    return {a.graph, a.graph->callBuiltin(Type::Float, name, {a.node, b.node})};
}

Expr construct(ShaderType type, Expr a, Expr b, float c, float d)
{
    ShaderGraph& g = *a.graph;
    // The two constants follow the type being constructed, not the types of a and b.
    const bool half = isHalfType(type);
    const uint32_t third = half ? g.halfLiteral(c) : g.floatLiteral(c);
    const uint32_t fourth = half ? g.halfLiteral(d) : g.floatLiteral(d);
    return {a.graph, g.construct(type, {a.node, b.node, third, fourth})};
}

Expr construct(ShaderType type, Expr a, Expr b, Expr c, Expr d)
{
    return {a.graph, a.graph->construct(type, {a.node, b.node, c.node, d.node})};
}

// ---- Graph ---------------------------------------------------------------------------------------

ShaderGraph::ShaderGraph() : valueIndex(std::make_unique<ValueIndex>())
{
    // Block 0 is the outermost body. It stays at the bottom of the scope stack, so statements
    // added outside a begin and end pair land in it.
    blocks.push_back({});
    scopeStack.push_back(0);
}

ShaderGraph::~ShaderGraph() = default;
ShaderGraph::ShaderGraph(ShaderGraph&&) noexcept = default;
ShaderGraph& ShaderGraph::operator=(ShaderGraph&&) noexcept = default;

// Returns the number of an equal earlier node where sharing is allowed, otherwise appends. Lookup
// tables exist for literals, two-operand binaries and buffer reads; other kinds are appended each
// time, though they may still be shareable as operands. Callers must use the returned number and
// not assume it is the last node.
uint32_t ShaderGraph::addNode(ShaderNode&& node)
{
    bool mayShare = !neverShared(node.kind);
    // Reads of a buffer may be merged only while its access is 0, since a store to a writable
    // buffer could fall between two reads. The access entry has to exist before the read is built.
    if (node.kind == NodeKind::BufferRead || node.kind == NodeKind::TypedBufferRead)
        mayShare = node.index >= 0 && size_t(node.index) < bufferAccess.size() &&
                   bufferAccess[size_t(node.index)] == 0;
    else if (node.kind == NodeKind::FunctionCall)
        mayShare =
            node.index >= 0 && size_t(node.index) < functions.size() && functions[size_t(node.index)].pure;
    // One unshareable operand makes the whole node unshareable. A sum over a variable read is thus
    // a new node each time, as the variable may have been assigned in between. An operand number
    // that does not exist yet counts as unshareable as well.
    if (mayShare)
        for (const uint32_t operand : node.operands)
            if (operand >= nodes.size() || !shareable[operand])
            {
                mayShare = false;
                break;
            }

    // Moving a graph away leaves this pointer null, so a graph reused afterwards gets a fresh
    // index.
    if (!valueIndex)
        valueIndex = std::make_unique<ValueIndex>();
    // The number is offered to the tables before the node is appended. That holds because a newly
    // inserted key falls through to the push_back below, which gives the node exactly this
    // position.
    const auto number = int32_t(nodes.size());
    if (mayShare)
    {
        if (node.kind == NodeKind::Literal)
        {
            // Comparing the float's bits keeps 0.0 and -0.0 apart and lets a NaN match itself. The
            // type is in the key, so uint 1, int 1 and true remain three nodes.
            const auto [it, added] = valueIndex->literalKeys.try_emplace(
                LiteralKey{node.type, node.index, floatBits(node.value)}, number);
            if (!added && it->second >= 0)
                return uint32_t(it->second);
        }
        else if (node.kind == NodeKind::Binary && node.operands.size() == 2)
        {
            // Both op and name are in the key because an operator is stored in one or the other.
            // Operand order counts: a + b and b + a are two nodes.
            const auto [it, added] = valueIndex->binaryKeys.try_emplace(
                BinaryKey{node.type, node.op, node.name, node.operands[0], node.operands[1]}, number);
            if (!added && it->second >= 0)
                return uint32_t(it->second);
        }
        else if (node.kind == NodeKind::BufferRead || node.kind == NodeKind::TypedBufferRead)
        {
            // 0xffffffff stands in for a missing operand. The kind keeps typed reads apart from
            // element reads, and aux2 keeps different members of one struct element apart.
            const uint32_t first = node.operands.empty() ? 0xffffffffu : node.operands[0];
            const auto [it, added] = valueIndex->bufferReadKeys.try_emplace(
                BufferReadKey{node.kind, node.type, node.index, first, node.aux2}, number);
            if (!added && it->second >= 0)
                return uint32_t(it->second);
        }
    }
    // shareable runs parallel to nodes; both must grow together, as later calls index it by
    // operand number.
    shareable.push_back(mayShare ? 1 : 0);
    nodes.push_back(std::move(node));
    return uint32_t(number);
}

// Declarations are searched as well as nodes, so a half type in a variable, struct or buffer
// counts even if no expression reads it.
bool ShaderGraph::usesFloat16() const
{
    for (const auto& node : nodes)
        if (isHalfType(node.type))
            return true;
    for (const auto t : variableTypes)
        if (isHalfType(t))
            return true;
    for (const auto& s : structs)
        for (const auto& m : s.members)
            if (isHalfType(m.type))
                return true;
    for (const auto t : bufferElementTypes)
        if (isHalfType(t))
            return true;
    for (const auto s : bufferStructs)
        if (s >= 0 && size_t(s) < structs.size())
            for (const auto& m : structs[size_t(s)].members)
                if (isHalfType(m.type))
                    return true;
    return false;
}

// A declared size wins. Otherwise the group has 64 threads in each case: 64, 8 * 8 or 4 * 4 * 4,
// with computeDims counting from 0 for one dimension.
ThreadgroupSize ShaderGraph::effectiveThreadgroupSize() const
{
    if (threadgroupSize.isSet())
        return threadgroupSize;
    if (computeDims == 0)
        return {64, 1, 1};
    if (computeDims == 1)
        return {8, 8, 1};
    return {4, 4, 4};
}

// Group arrays are counted once per group and reduction scratch once per thread. The matrix part
// rounds up to whole SIMD groups of 32: 64 threads need 2 slices or 1024 bytes, 65 threads need 3
// or 1536.
int32_t ShaderGraph::threadgroupMemoryBytes() const
{
    const int32_t threads = effectiveThreadgroupSize().threadCount();
    int32_t bytes = 0;
    for (const auto& array : groupArrays)
        bytes += array.count * groupStorageBytes(array.elementType);
    for (const auto t : groupScratchTypes)
        bytes += threads * groupStorageBytes(t);
    // Every SIMD group, a partial last one included, owns a 512-byte slice of the matrix scratch.
    if (!simdMatrixFormats.empty())
        bytes += (threads + 31) / 32 * 512;
    return bytes;
}

// There is no explicit flag: the graph becomes compute through what it does, so the answer can
// change while it is still being built. Reading a thread position does not count.
bool ShaderGraph::isComputeGraph() const
{
    return !bufferWrites.empty() || !textureWrites.empty() || usesAtomics || !simdMatrixFormats.empty() ||
           simdGroupFlag;
}

// ---- Declarations --------------------------------------------------------------------------------

uint32_t ShaderGraph::addVertexInput(ShaderType type)
{
    const uint32_t node = addInstanceInput(type, 0);
    // addInstanceInput has just pushed a 1 for this input, so the last entry is the one to clear.
    inputPerInstance.back() = 0;
    return node;
}

// The three input lists are parallel and indexed by input number, which is stored in node.index.
// The returned value is the node number, a different count.
uint32_t ShaderGraph::addInstanceInput(ShaderType type, int32_t buffer)
{
    const auto number = int32_t(inputTypes.size());
    inputTypes.push_back(type);
    inputPerInstance.push_back(1);
    inputBuffers.push_back(buffer);
    auto node = makeNode(NodeKind::Input, type);
    node.index = number;
    return addNode(std::move(node));
}

// The vertex-stage source is kept in the varyings table and not as an operand, so walking operands
// from the varying node does not lead back to it.
uint32_t ShaderGraph::addVarying(ShaderType type, uint32_t source, uint16_t interpolation)
{
    const auto number = int32_t(varyings.size());
    varyings.push_back({type, int32_t(source), interpolation});
    auto node = makeNode(NodeKind::Varying, type);
    node.index = number;
    return addNode(std::move(node));
}

// Returns the node that reads the uniform; the uniform's own number, its position in uniformTypes,
// is in node.index.
uint32_t ShaderGraph::addUniform(ShaderType type)
{
    const auto number = int32_t(uniformTypes.size());
    uniformTypes.push_back(type);
    auto node = makeNode(NodeKind::Uniform, type);
    node.index = number;
    return addNode(std::move(node));
}

Expr ShaderGraph::vertexInput(ShaderGraph& graph, ShaderType type)
{
    return {&graph, graph.addVertexInput(type)};
}

// ---- Literals ------------------------------------------------------------------------------------

uint32_t ShaderGraph::floatLiteral(float x)
{
    auto node = makeNode(NodeKind::Literal, Type::Float);
    node.value = x;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::halfLiteral(float x)
{
    auto node = makeNode(NodeKind::Literal, Type::Half);
    // Rounding before addNode lets two floats that fall on the same half share one node.
    node.value = roundToHalf(x);
    return addNode(std::move(node));
}

uint32_t ShaderGraph::uintLiteral(uint32_t n)
{
    auto node = makeNode(NodeKind::Literal, Type::UInt);
    // The bits are kept in a signed field: 0xffffffff is stored as -1, so readers have to convert
    // back to unsigned according to the node's type.
    node.index = int32_t(n);
    return addNode(std::move(node));
}

uint32_t ShaderGraph::intLiteral(int32_t n)
{
    auto node = makeNode(NodeKind::Literal, Type::Int);
    node.index = n;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::boolLiteral(bool b)
{
    auto node = makeNode(NodeKind::Literal, Type::Bool);
    node.index = b ? 1 : 0;
    return addNode(std::move(node));
}

// ---- Composition ---------------------------------------------------------------------------------

uint32_t ShaderGraph::construct(ShaderType type, std::vector<uint32_t> operands)
{
    auto node = makeNode(NodeKind::Construct, type);
    node.operands = std::move(operands);
    return addNode(std::move(node));
}

uint32_t ShaderGraph::constructStruct(int32_t structIndex, std::vector<uint32_t> operands)
{
    auto node = makeNode(NodeKind::Construct, Type::Struct);
    node.operands = std::move(operands);
    // Type::Struct alone does not say which struct is built; aux1 carries its number.
    node.aux1 = structIndex;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::member(ShaderType type, uint32_t value, const std::string& name)
{
    auto node = makeNode(NodeKind::Member, type);
    node.name = name;
    node.operands = {value};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::callBuiltin(ShaderType type, const std::string& name, std::vector<uint32_t> arguments)
{
    auto node = makeNode(NodeKind::Call, type);
    node.name = name;
    node.operands = std::move(arguments);
    return addNode(std::move(node));
}

// As in the char overload of binary, the operator is stored in op and name stays empty.
uint32_t ShaderGraph::unary(ShaderType type, char op, uint32_t value)
{
    auto node = makeNode(NodeKind::Unary, type);
    node.op = op;
    node.operands = {value};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::binary(ShaderType type, char op, uint32_t left, uint32_t right)
{
    auto node = makeNode(NodeKind::Binary, type);
    node.op = op;
    node.operands = {left, right};
    return addNode(std::move(node));
}

// For operators given as text, kept in name. Because the lookup key holds op and name separately,
// "+" passed here is not merged with '+' passed to the char overload.
uint32_t ShaderGraph::binary(ShaderType type, const std::string& opText, uint32_t left, uint32_t right)
{
    auto node = makeNode(NodeKind::Binary, type);
    node.name = opText;
    node.operands = {left, right};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::compare(ShaderType type, const std::string& opText, uint32_t left, uint32_t right)
{
    auto node = makeNode(NodeKind::Compare, type);
    node.name = opText;
    node.operands = {left, right};
    return addNode(std::move(node));
}

// Operand order is condition, value if true, value if false. Metal's own select takes them in the
// reverse order, so a printer can't pass them through unchanged.
uint32_t ShaderGraph::select(ShaderType type, uint32_t condition, uint32_t ifTrue, uint32_t ifFalse)
{
    auto node = makeNode(NodeKind::Select, type);
    node.operands = {condition, ifTrue, ifFalse};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::matrixMultiply(ShaderType type, uint32_t left, uint32_t right)
{
    auto node = makeNode(NodeKind::MatrixMultiply, type);
    node.operands = {left, right};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::dynamicIndex(ShaderType type, uint32_t value, uint32_t index)
{
    auto node = makeNode(NodeKind::DynamicIndex, type);
    node.operands = {value, index};
    return addNode(std::move(node));
}

// ---- Resources -----------------------------------------------------------------------------------

uint32_t ShaderGraph::sampleTexture(int32_t texture, uint32_t coordinate)
{
    return sampleTexture(texture, {coordinate}, "");
}

uint32_t ShaderGraph::sampleTexture(int32_t texture, std::vector<uint32_t> operands, const std::string& mode)
{
    auto node = makeNode(NodeKind::TextureSample, Type::Float4);
    node.index = texture;
    node.name = mode;
    node.operands = std::move(operands);
    return addNode(std::move(node));
}

uint32_t ShaderGraph::fetchTexture(int32_t texture, uint32_t coordinate)
{
    auto node = makeNode(NodeKind::TextureFetch, Type::Float4);
    node.index = texture;
    node.operands = {coordinate};
    return addNode(std::move(node));
}

uint32_t ShaderGraph::textureOperation(ShaderType type, int32_t texture, const std::string& mode,
                                       std::vector<uint32_t> operands, int32_t sampler, char component)
{
    // One node kind serves the different texture operations, told apart by the mode text in name.
    // A sampler number of 0 or more in aux0 means a separate sampler; a negative one means the
    // texture's own. The component travels in op.
    auto node = makeNode(NodeKind::TextureSampleCompare, type);
    node.index = texture;
    node.name = mode;
    node.operands = std::move(operands);
    node.aux0 = sampler;
    node.op = component;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::textureSize(ShaderType type, int32_t texture, const std::string& query,
                                  std::vector<uint32_t> operands)
{
    auto node = makeNode(NodeKind::TextureSize, type);
    node.index = texture;
    node.name = query;
    node.operands = std::move(operands);
    return addNode(std::move(node));
}

// The element type comes from the buffer's declaration. An unknown buffer number does not fail
// here but yields a node typed Float that still carries the bad number.
uint32_t ShaderGraph::readBuffer(int32_t buffer, uint32_t elementIndex)
{
    const bool known = buffer >= 0 && size_t(buffer) < bufferElementTypes.size();
    auto node = makeNode(NodeKind::BufferRead, known ? bufferElementTypes[size_t(buffer)] : Type::Float);
    node.index = buffer;
    node.operands = {elementIndex};
    return addNode(std::move(node));
}

// memberIndex counts in the flattened accessMembers list, not among the declared members, so a
// member inside a nested struct has an index of its own. If a lookup step is out of range, the
// type stays Float.
uint32_t ShaderGraph::readBufferMember(int32_t buffer, uint32_t elementIndex, int32_t memberIndex)
{
    ShaderType type = Type::Float;
    if (buffer >= 0 && size_t(buffer) < bufferStructs.size())
    {
        const int32_t s = bufferStructs[size_t(buffer)];
        if (s >= 0 && size_t(s) < structs.size() && memberIndex >= 0 &&
            size_t(memberIndex) < structs[size_t(s)].accessMembers.size())
            type = structs[size_t(s)].accessMembers[size_t(memberIndex)].type;
    }
    auto node = makeNode(NodeKind::BufferRead, type);
    node.index = buffer;
    node.operands = {elementIndex};
    node.aux2 = memberIndex;
    return addNode(std::move(node));
}

// The caller chooses the type, and the operand is an offset instead of an element index. The
// separate kind keeps such a read from being merged with an element read whose operand has the
// same number.
uint32_t ShaderGraph::readAs(int32_t buffer, uint32_t offset, ShaderType type)
{
    auto node = makeNode(NodeKind::TypedBufferRead, type);
    node.index = buffer;
    node.operands = {offset};
    return addNode(std::move(node));
}

// This kind is never shared, so each call stands for a load of its own even on a read-only buffer.
uint32_t ShaderGraph::atomicLoadBuffer(int32_t buffer, uint32_t elementIndex)
{
    const bool known = buffer >= 0 && size_t(buffer) < bufferElementTypes.size();
    auto node =
        makeNode(NodeKind::AtomicBufferLoad, known ? bufferElementTypes[size_t(buffer)] : Type::Float);
    node.index = buffer;
    node.operands = {elementIndex};
    return addNode(std::move(node));
}

// The array must already be declared: its number indexes groupArrays without a range check.
uint32_t ShaderGraph::readGroupArray(int32_t array, uint32_t elementIndex)
{
    auto node = makeNode(NodeKind::GroupArrayRead, groupArrays[size_t(array)].elementType);
    node.index = array;
    node.operands = {elementIndex};
    return addNode(std::move(node));
}

// Each call makes a new node, because an assignment between two reads can change the value. For a
// struct variable aux1 carries the struct number.
uint32_t ShaderGraph::readVariable(int32_t variable)
{
    auto node = makeNode(NodeKind::VariableRead, variableTypes[size_t(variable)]);
    node.index = variable;
    node.aux1 = variableStructs[size_t(variable)];
    return addNode(std::move(node));
}

uint32_t ShaderGraph::readVariableElement(int32_t variable, uint32_t elementIndex)
{
    auto node = makeNode(NodeKind::VariableRead, variableTypes[size_t(variable)]);
    node.index = variable;
    node.operands = {elementIndex};
    return addNode(std::move(node));
}

// Valid only for a variable declared with a struct. As in readBufferMember, memberIndex refers to
// the flattened list.
uint32_t ShaderGraph::readVariableMember(int32_t variable, int32_t memberIndex)
{
    const int32_t s = variableStructs[size_t(variable)];
    auto node = makeNode(NodeKind::VariableRead, structs[size_t(s)].accessMembers[size_t(memberIndex)].type);
    node.index = variable;
    node.aux2 = memberIndex;
    return addNode(std::move(node));
}

// dims is 0, 1 or 2 for one, two or three dimensions. It is stored graph-wide, so the last call
// decides the default group size. A negative component asks for the whole position, UInt2 when
// dims is 1 and UInt3 otherwise; other components give a UInt.
uint32_t ShaderGraph::computeBuiltin(ShaderNodeKind kind, int32_t dims, int32_t component)
{
    computeDims = dims;
    if (kind == NodeKind::LocalId)
        usesLocalId = 1;
    else if (kind == NodeKind::GroupId)
        usesGroupId = 1;
    auto node = makeNode(kind, component < 0 ? (dims == 1 ? Type::UInt2 : Type::UInt3) : Type::UInt);
    node.index = component;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::gridSize(int32_t component)
{
    auto node = makeNode(NodeKind::GridSize, Type::UInt);
    node.index = component;
    return addNode(std::move(node));
}

uint32_t ShaderGraph::simdGroupIndex()
{
    // The index of a SIMD group is a compute-stage input that only SIMD-group kernels declare.
    simdGroupFlag = 1;
    return addNode(makeNode(NodeKind::SimdGroupIndex, Type::UInt));
}

uint32_t ShaderGraph::stageBuiltin(int32_t selector)
{
    static constexpr ShaderType kTypes[] = {Type::Float4, Type::UInt, Type::UInt,  Type::Bool, Type::UInt,
                                            Type::UInt,   Type::UInt, Type::UInt3, Type::UInt, Type::UInt};
    // The range check is needed because shifting a 32-bit value by 32 or more, or by a negative
    // count, is undefined. Selectors outside it still get a node, typed UInt.
    if (selector >= 0 && selector < 32)
        builtinBits |= 1u << selector;
    auto node =
        makeNode(NodeKind::StageBuiltin, selector >= 0 && selector < 10 ? kTypes[selector] : Type::UInt);
    node.index = selector;
    return addNode(std::move(node));
}

// Returns the number of the array, not of a node. Pass it to readConstantArray to get a value. The
// elements themselves are node numbers.
uint32_t ShaderGraph::constantArray(ShaderType elementType, std::vector<uint32_t> elements)
{
    ShaderConstantArray array;
    array.elementType = elementType;
    for (const auto e : elements)
        array.values.push_back(int32_t(e));
    constantArrays.push_back(std::move(array));
    return uint32_t(constantArrays.size() - 1);
}

uint32_t ShaderGraph::readConstantArray(int32_t array, uint32_t elementIndex)
{
    auto node = makeNode(NodeKind::ConstantArrayRead, constantArrays[size_t(array)].elementType);
    node.index = array;
    node.operands = {elementIndex};
    return addNode(std::move(node));
}

// The override must be declared first, since its type is looked up without a range check.
uint32_t ShaderGraph::overrideRef(int32_t overrideNumber)
{
    auto node = makeNode(NodeKind::OverrideRef, overrides[size_t(overrideNumber)].type);
    node.index = overrideNumber;
    return addNode(std::move(node));
}

// ---- Statements ----------------------------------------------------------------------------------

void ShaderGraph::addStatement(const ShaderStatement& statement)
{
    statements.push_back(statement);
    // Records how many nodes existed when the statement was added, replacing whatever the caller
    // had set; nodes numbered from here on were built later.
    statements.back().nodeCount = int32_t(nodes.size());
    // If the outermost block has been closed as well, the statement is kept in the list but
    // belongs to no block.
    if (!scopeStack.empty())
        blocks[size_t(scopeStack.back())].statements.push_back(int32_t(statements.size() - 1));
}

// The new block isn't linked to its parent here. That happens when the end call adds the statement
// holding the returned number.
int32_t ShaderGraph::openBlock(int32_t loopBody)
{
    blocks.push_back({{}, loopBody});
    scopeStack.push_back(int32_t(blocks.size() - 1));
    return scopeStack.back();
}

void ShaderGraph::closeBlock()
{
    if (!scopeStack.empty())
        scopeStack.pop_back();
}

// The three lists are parallel and indexed by variable number. A length of 0 means no array and a
// struct index of -1 means no struct.
int32_t ShaderGraph::newVariable(ShaderType type, int32_t arrayLength, int32_t structIndex)
{
    variableTypes.push_back(type);
    variableArrayLengths.push_back(arrayLength);
    variableStructs.push_back(structIndex);
    return int32_t(variableTypes.size() - 1);
}

int32_t ShaderGraph::declareVariable(ShaderType type)
{
    return newVariable(type, 0, -1);
}
int32_t ShaderGraph::declareArrayVariable(ShaderType type, int32_t length)
{
    return newVariable(type, length, -1);
}
int32_t ShaderGraph::declareStructVariable(int32_t structIndex)
{
    return newVariable(Type::Struct, 0, structIndex);
}

// declareVariable only reserves a number and type; this adds the statement that introduces the
// variable with its first value at the current place.
void ShaderGraph::declare(int32_t variable, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::Declare;
    s.target = variable;
    s.value = int32_t(value);
    addStatement(s);
}

void ShaderGraph::assign(int32_t variable, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::Assign;
    s.target = variable;
    s.value = int32_t(value);
    addStatement(s);
}

void ShaderGraph::assignElement(int32_t variable, uint32_t elementIndex, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::Assign;
    s.target = variable;
    s.value = int32_t(value);
    // The index is what tells an element assignment from a whole one; both use the Assign kind,
    // and assignMember sets memberIndex instead.
    s.index = int32_t(elementIndex);
    addStatement(s);
}

void ShaderGraph::assignMember(int32_t variable, int32_t memberIndex, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::Assign;
    s.target = variable;
    s.value = int32_t(value);
    s.memberIndex = memberIndex;
    addStatement(s);
}

// No statement is added yet. The condition and block number wait on openIfs until endIf; the -1
// stands for a missing else.
void ShaderGraph::beginIf(uint32_t condition)
{
    openIfs.push_back({condition, openBlock(0), -1});
}

void ShaderGraph::beginElse()
{
    // The then block has to be closed first, or the else block would open inside it and endIf
    // would leave one scope too many on the stack.
    closeBlock();
    openIfs.back().elseBlock = openBlock(0);
}

void ShaderGraph::endIf()
{
    // Closing comes first so that the If statement lands in the enclosing block and not in its own
    // body. Its node count therefore also covers nodes built inside the branches.
    closeBlock();
    const OpenIf open = openIfs.back();
    openIfs.pop_back();
    ShaderStatement s;
    s.kind = StatementKind::If;
    s.value = int32_t(open.condition);
    s.body = open.thenBlock;
    s.elseBody = open.elseBlock;
    addStatement(s);
}

// The loop waits on openLoops like an if does. Opening with 1 marks the block as a loop body; the
// step stays -1 unless beginLoopStep is called.
void ShaderGraph::beginLoop(uint32_t condition)
{
    openLoops.push_back({condition, openBlock(1), -1});
}

// Ends the body and starts the block that becomes the statement's continuing part. Anything added
// from here to endLoop belongs to the step.
void ShaderGraph::beginLoopStep()
{
    closeBlock();
    openLoops.back().step = openBlock(0);
}

void ShaderGraph::endLoop()
{
    // Closes the step block if there is one, otherwise the body.
    closeBlock();
    const OpenLoop open = openLoops.back();
    openLoops.pop_back();
    ShaderStatement s;
    s.kind = StatementKind::Loop;
    s.value = int32_t(open.condition);
    s.body = open.body;
    s.continuing = open.step;
    addStatement(s);
}

void ShaderGraph::breakLoop()
{
    ShaderStatement s;
    s.kind = StatementKind::Break;
    addStatement(s);
}

void ShaderGraph::continueLoop()
{
    ShaderStatement s;
    s.kind = StatementKind::Continue;
    addStatement(s);
}

// Carries its condition in the statement itself, so no block has to be opened for the break.
void ShaderGraph::breakIf(uint32_t condition)
{
    ShaderStatement s;
    s.kind = StatementKind::BreakIf;
    s.value = int32_t(condition);
    addStatement(s);
}

// The case list is reserved at once, so a switch nested in a case gets a later number and the two
// lists stay apart.
void ShaderGraph::beginSwitch(uint32_t selector)
{
    openSwitches.push_back({selector, int32_t(switchCases.size())});
    switchCases.emplace_back();
}

void ShaderGraph::beginCase(std::vector<int32_t> labels, bool isDefault)
{
    ShaderSwitchCase c;
    c.labels = std::move(labels);
    c.isDefault = isDefault;
    c.body = openBlock(0);
    // The case goes to the innermost open switch. Its body is already on the scope stack, so
    // endCase must follow before the next beginCase.
    switchCases[size_t(openSwitches.back().number)].push_back(std::move(c));
}

void ShaderGraph::endCase()
{
    closeBlock();
}

void ShaderGraph::endSwitch()
{
    const OpenSwitch open = openSwitches.back();
    openSwitches.pop_back();
    ShaderStatement s;
    s.kind = StatementKind::Switch;
    s.value = int32_t(open.selector);
    // The case list is found through resource. With each case closed by endCase, the statement
    // lands in the block that was current at beginSwitch.
    s.resource = open.number;
    addStatement(s);
}

void ShaderGraph::returnValue(int32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::Return;
    s.value = value;
    addStatement(s);
}

void ShaderGraph::discard()
{
    ShaderStatement s;
    s.kind = StatementKind::Discard;
    addStatement(s);
}

void ShaderGraph::evaluate(uint32_t value, int32_t variable)
{
    ShaderStatement s;
    s.kind = StatementKind::Evaluate;
    s.value = int32_t(value);
    s.target = variable;
    addStatement(s);
}

// Adds one statement per value, so indices must be at least as long as values. remaining counts
// down, 3, 2, 1, 0 for four values, and sourceVector names the vector they came from, which lets a
// reader recognise the group. Each entry in bufferWrites also makes the graph compute.
void ShaderGraph::storeBuffer(int32_t buffer, const std::vector<uint32_t>& indices,
                              const std::vector<uint32_t>& values, int32_t sourceVector)
{
    for (size_t i = 0; i < values.size(); ++i)
    {
        bufferWrites.push_back({uint32_t(buffer), indices[i], values[i]});
        ShaderStatement s;
        s.kind = StatementKind::BufferStore;
        s.target = buffer;
        s.value = int32_t(values[i]);
        s.index = int32_t(indices[i]);
        s.sourceVector = sourceVector;
        s.remaining = int32_t(values.size() - 1 - i);
        addStatement(s);
    }
}

// Stores one member of a struct element; memberIndex in the statement separates it from a
// whole-element store, which uses the same kind.
void ShaderGraph::storeBufferMember(int32_t buffer, uint32_t index, int32_t memberIndex, uint32_t value)
{
    bufferWrites.push_back({uint32_t(buffer), index, value});
    ShaderStatement s;
    s.kind = StatementKind::BufferStore;
    s.target = buffer;
    s.value = int32_t(value);
    s.index = int32_t(index);
    s.memberIndex = memberIndex;
    addStatement(s);
}

void ShaderGraph::storeTyped(int32_t buffer, uint32_t offset, uint32_t value)
{
    // The middle field holds an offset here, while the other stores put an element index there.
    bufferWrites.push_back({uint32_t(buffer), offset, value});
    ShaderStatement s;
    s.kind = StatementKind::TypedBufferStore;
    s.target = buffer;
    s.value = int32_t(value);
    s.index = int32_t(offset);
    addStatement(s);
}

void ShaderGraph::writeTexture(int32_t texture, uint32_t x, uint32_t y, uint32_t value)
{
    // This entry alone is enough to make the graph compute, even without a buffer write.
    textureWrites.push_back({texture, int32_t(x), int32_t(y), int32_t(value), -1});
    ShaderStatement s;
    s.kind = StatementKind::TextureWrite;
    s.target = texture;
    s.value = int32_t(value);
    s.index = int32_t(x);
    s.index2 = int32_t(y);
    addStatement(s);
}

int32_t ShaderGraph::declareGroupArray(ShaderType elementType, int32_t count, bool atomic)
{
    groupArrays.push_back({elementType, count, uint8_t(atomic ? 1 : 0)});
    return int32_t(groupArrays.size() - 1);
}

// Nothing is added to bufferWrites, so writing group memory alone doesn't make the graph compute.
void ShaderGraph::storeGroupArray(int32_t array, uint32_t index, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::GroupArrayStore;
    s.target = array;
    s.value = int32_t(value);
    s.index = int32_t(index);
    addStatement(s);
}

void ShaderGraph::barrier()
{
    // Besides the statement, the flag records that a barrier occurs somewhere; a kernel with a
    // barrier is emitted without the early return of its bounds guard.
    usesBarrier = 1;
    ShaderStatement s;
    s.kind = StatementKind::Barrier;
    addStatement(s);
}

// The results arrive in variables created here: previous holds the old value and success, made
// only for a compare operation, whether the exchange took place. Both are variable numbers to be
// read with readVariable. Space 1 takes the resource as a buffer, other values as a group array.
ShaderGraph::AtomicResult ShaderGraph::atomic(int32_t op, int32_t space, int32_t resource, uint32_t index,
                                              uint32_t value, int32_t compare)
{
    usesAtomics = 1;
    ShaderType type = Type::Float;
    if (space == 1)
    {
        if (resource >= 0 && size_t(resource) < bufferElementTypes.size())
            type = bufferElementTypes[size_t(resource)];
    }
    else if (resource >= 0 && size_t(resource) < groupArrays.size())
        type = groupArrays[size_t(resource)].elementType;
    AtomicResult result;
    result.previous = declareVariable(type);
    // Node 0 is a valid comparison value, so absence is marked by a negative number and success is
    // then -1.
    result.success = compare >= 0 ? declareVariable(Type::Bool) : -1;
    ShaderStatement s;
    s.kind = StatementKind::Atomic;
    s.target = result.previous;
    s.value = int32_t(value);
    s.index = int32_t(index);
    s.resource = resource;
    s.op = op;
    s.expected = compare;
    s.successVariable = result.success;
    s.space = space;
    addStatement(s);
    return result;
}

namespace
{
// Scratch arrays are named by uint-ness only, so each list keeps one uint entry and one other entry.
void addScratchType(std::vector<ShaderType>& list, ShaderType type)
{
    // With Half in the list, adding Float changes nothing, while adding UInt gives a second entry.
    // The first type of each sort is the one that stays.
    for (const auto t : list)
        if ((t == Type::UInt) == (type == Type::UInt))
            return;
    list.push_back(type);
}
} // namespace

// Returns the number of a new variable that receives the result, typed like the value or Float if
// the node number is out of range. Scope 1 reduces within a SIMD group, which marks the graph as
// compute; other scopes record the type in simdOps.
int32_t ShaderGraph::groupReduce(int32_t op, int32_t scope, uint32_t value)
{
    const ShaderType type = value < nodes.size() ? nodes[value].type : Type::Float;
    const int32_t variable = declareVariable(type);
    addScratchType(groupScratchTypes, type);
    if (scope == 1)
        simdGroupFlag = 1;
    else
    {
        // The list is copied out as shader types so that addScratchType can apply its rule, then
        // written back.
        std::vector<ShaderType> metalTypes(simdOps.begin(), simdOps.end());
        addScratchType(metalTypes, type);
        simdOps.assign(metalTypes.begin(), metalTypes.end());
    }
    ShaderStatement s;
    s.kind = StatementKind::GroupReduce;
    s.target = variable;
    s.value = int32_t(value);
    // The operation and scope travel in these two fields; whoever reads the statement has to take
    // them from here and not from op and space.
    s.reserved1 = op;
    s.reserved2 = scope;
    addStatement(s);
    return variable;
}

// Declaring a matrix is enough to make the graph compute and to add the matrix scratch to
// threadgroupMemoryBytes.
int32_t ShaderGraph::declareSimdMatrix(uint32_t format)
{
    simdMatrixFormats.push_back(format);
    return int32_t(simdMatrixFormats.size() - 1);
}

void ShaderGraph::simdMatrixFill(int32_t matrix, uint32_t value)
{
    ShaderStatement s;
    s.kind = StatementKind::SimdMatrixFill;
    s.target = matrix;
    s.value = int32_t(value);
    addStatement(s);
}

void ShaderGraph::simdMatrixLoad(int32_t matrix, int32_t space, int32_t resource, uint32_t offset,
                                 uint32_t stride)
{
    ShaderStatement s;
    s.kind = StatementKind::SimdMatrixLoad;
    s.target = matrix;
    s.space = space;
    s.resource = resource;
    s.index = int32_t(offset);
    // The stride is carried in reserved3, for the load here as for the store below.
    s.reserved3 = int32_t(stride);
    addStatement(s);
}

void ShaderGraph::simdMatrixStore(int32_t matrix, int32_t space, int32_t resource, uint32_t offset,
                                  uint32_t stride)
{
    ShaderStatement s;
    s.kind = StatementKind::SimdMatrixStore;
    s.target = matrix;
    s.space = space;
    s.resource = resource;
    s.index = int32_t(offset);
    s.reserved3 = int32_t(stride);
    addStatement(s);
}

void ShaderGraph::simdMatrixMultiplyAccumulate(int32_t accumulator, int32_t left, int32_t right)
{
    ShaderStatement s;
    s.kind = StatementKind::SimdMatrixMultiplyAccumulate;
    // target is the matrix added to, while reserved4 and reserved5 hold the left and right
    // factors. All three are matrix numbers, not nodes.
    s.target = accumulator;
    s.reserved4 = left;
    s.reserved5 = right;
    addStatement(s);
}

void ShaderGraph::beginVertexBlock()
{
    // The block may be entered more than once. The first call creates it; later ones push the same
    // number again, so new statements follow the earlier ones.
    if (vertexBlock < 0)
        vertexBlock = openBlock(0);
    else
        scopeStack.push_back(vertexBlock);
}

void ShaderGraph::endVertexBlock()
{
    closeBlock();
}

// ---- Structs, overrides, functions ---------------------------------------------------------------

int32_t ShaderGraph::declareStruct(const std::string& name, std::vector<ShaderStructMember> members,
                                   uint32_t size, bool explicitLayout)
{
    ShaderStructDecl decl;
    decl.name = name;
    decl.members = std::move(members);
    decl.size = size;
    decl.explicitLayout = explicitLayout ? 1 : 0;
    structs.push_back(std::move(decl));
    // Flattening happens right away and reads the nested structs, so these must be declared before
    // the struct that contains them.
    buildAccessMembers(int32_t(structs.size() - 1));
    return int32_t(structs.size() - 1);
}

namespace
{
// Lists members depth first with dotted names and offsets from the outermost struct. With a at 0
// and a struct b at 16 holding c at 0 and d at 4, the entries are a at 0, b at 16, b.c at 16 and
// b.d at 20. The entry for b points to position 2 and covers 2 entries.
void flattenMembers(const std::vector<ShaderStructDecl>& structs, int32_t s, const std::string& prefix,
                    int32_t base, std::vector<ShaderStructAccessMember>& out, int depth)
{
    // The depth limit ends the recursion for a struct that contains itself; members nested deeper
    // are left out.
    if (s < 0 || size_t(s) >= structs.size() || depth > 16)
        return;
    for (const auto& m : structs[size_t(s)].members)
    {
        const auto at = int32_t(out.size());
        if (m.type == Type::Struct)
        {
            out.push_back({prefix + m.name, Type::Struct, base + m.offset, at + 1, 0, s});
            flattenMembers(structs, m.structIndex, prefix + m.name + ".", base + m.offset, out, depth + 1);
            // Filled in by position after the recursion, because the push_backs may have moved the
            // storage and made a reference stale. The count includes the entries of structs nested
            // further down.
            out[size_t(at)].leafCount = int32_t(out.size()) - (at + 1);
        }
        else
            out.push_back({prefix + m.name, m.type, base + m.offset, at, 1, s});
    }
}
} // namespace

void ShaderGraph::buildAccessMembers(int32_t structIndex)
{
    std::vector<ShaderStructAccessMember> access;
    flattenMembers(structs, structIndex, "", 0, access, 0);
    structs[size_t(structIndex)].accessMembers = std::move(access);
}

// The 0 after the type marks an override without a default; the overload below stores 1 and the
// default's raw bits.
int32_t ShaderGraph::declareOverride(const std::string& name, ShaderType type)
{
    overrides.push_back({name, type, 0, 0});
    return int32_t(overrides.size() - 1);
}

int32_t ShaderGraph::declareOverride(const std::string& name, ShaderType type, uint32_t defaultBits)
{
    overrides.push_back({name, type, 1, defaultBits});
    return int32_t(overrides.size() - 1);
}

// Opens the body as the current block, so statements go to the function until endFunction. The
// flags are set now because addNode consults pure when a call is built.
int32_t ShaderGraph::beginFunction(const std::string& name, ShaderType returnType, bool hasReturn, bool pure,
                                   int32_t returnStruct)
{
    ShaderFunctionDecl f;
    f.name = name;
    f.returnType = returnType;
    f.returnStruct = returnStruct;
    f.hasReturn = hasReturn ? 1 : 0;
    f.pure = pure ? 1 : 0;
    f.body = openBlock(0);
    functions.push_back(std::move(f));
    openFunctions.push_back(int32_t(functions.size() - 1));
    return openFunctions.back();
}

// A parameter is an ordinary variable listed under the innermost open function, so the body reads
// it with readVariable. Arguments are matched to parameters by position.
int32_t ShaderGraph::addFunctionParameter(ShaderType type, int32_t structIndex)
{
    const int32_t variable = newVariable(type, 0, structIndex);
    functions[size_t(openFunctions.back())].parameters.push_back(variable);
    return variable;
}

void ShaderGraph::endFunction()
{
    closeBlock();
    openFunctions.pop_back();
}

// The function must already have been begun, as its number is used unchecked. Calls are appended
// each time, but one to a pure function with shareable arguments can be part of a shared
// expression.
uint32_t ShaderGraph::callFunction(int32_t function, std::vector<uint32_t> arguments)
{
    const auto& f = functions[size_t(function)];
    auto node = makeNode(NodeKind::FunctionCall, f.returnType);
    node.index = function;
    node.aux1 = f.returnStruct;
    node.operands = std::move(arguments);
    return addNode(std::move(node));
}
} // namespace kesp::GPU
