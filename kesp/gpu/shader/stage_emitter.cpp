#include "kesp/gpu/shader/emitter_internal.h"

#include <algorithm>

namespace kesp::GPU::ShaderEmission
{
namespace
{
const std::string kLevel = "    ";

bool isComputed(ShaderNodeKind kind)
{
    switch (kind)
    {
    case NodeKind::Construct:
    case NodeKind::Call:
    case NodeKind::Unary:
    case NodeKind::Binary:
    case NodeKind::Compare:
    case NodeKind::Select:
    case NodeKind::MatrixMultiply:
    case NodeKind::BufferRead:
    case NodeKind::TypedBufferRead:
    case NodeKind::AtomicBufferLoad:
    case NodeKind::GroupArrayRead:
    case NodeKind::ConstantArrayRead:
    case NodeKind::TextureSample:
    case NodeKind::TextureFetch:
    case NodeKind::TextureSampleCompare:
    case NodeKind::TextureSize:
    case NodeKind::DynamicIndex:
    case NodeKind::FunctionCall:
        return true;
    default:
        return false;
    }
}

const char* componentSuffix(int i)
{
    return i == 0 ? ".x" : (i == 1 ? ".y" : (i == 2 ? ".z" : ".w"));
}

std::string intLabel(ShaderType selector, int32_t label)
{
    if (selector == Type::UInt)
        return format("{}u", uint32_t(label));
    if (label == INT32_MIN)
        return "(-2147483647 - 1)";
    return format("{}", label);
}

bool endsInJump(const ShaderGraph& graph, int32_t block)
{
    if (block < 0 || size_t(block) >= graph.blocks.size() || graph.blocks[size_t(block)].statements.empty())
        return false;
    const int32_t kind = graph.statements[size_t(graph.blocks[size_t(block)].statements.back())].kind;
    return kind == StatementKind::Break || kind == StatementKind::Continue || kind == StatementKind::Return;
}
} // namespace

StageEmitter::StageEmitter(const ShaderGraph& graph, uint32_t target, std::vector<int32_t> inputToVarying)
    : graph(graph), target(target), temporaries(graph.nodes.size(), -1), stamps(graph.nodes.size(), 0),
      declared(graph.variableTypes.size(), 0), simdMatrixDeclared(graph.simdMatrixFormats.size(), 0)
{
    printer.graph = &graph;
    printer.target = target;
    printer.temporaries = &temporaries;
    printer.inputToVarying = std::move(inputToVarying);
    printReturn = [](const StageEmitter&, const std::string& indent) { return indent + "return;\n"; };
}

void StageEmitter::markDeclared(int32_t variable)
{
    if (variable < 0 || size_t(variable) >= declared.size())
        return;
    if (!declared[size_t(variable)] && declaredInBlock)
        declaredInBlock->push_back(variable);
    declared[size_t(variable)] = 1;
}

std::string StageEmitter::printBracedBlock(int32_t block, const std::string& indent)
{
    return format("{}{{\n{}{}}}\n", indent, printBlock(block, indent + kLevel), indent);
}

std::string StageEmitter::printBlock(int32_t block, const std::string& indent)
{
    if (block < 0 || size_t(block) >= graph.blocks.size())
        return {};
    std::vector<int32_t> refs;
    blockNodeRefs(graph, block, 0, refs);
    std::vector<int32_t> blockCounts;
    countUses(graph, validRoots(graph, refs), blockCounts);
    std::vector<uint32_t> blockTemporaries;
    std::vector<int32_t> blockDeclared;

    auto* outerCounts = counts;
    auto* outerDeclared = declaredInBlock;
    counts = &blockCounts;
    declaredInBlock = &blockDeclared;
    liveTemporaries.push_back(&blockTemporaries);

    std::string out;
    for (const int32_t number : graph.blocks[size_t(block)].statements)
    {
        const bool loop = graph.statements[size_t(number)].kind == StatementKind::Loop;
        if (loop)
            invalidateAfter(number);
        out += printStatement(number, indent);
        if (!loop)
            invalidateAfter(number);
    }

    liveTemporaries.pop_back();
    counts = outerCounts;
    declaredInBlock = outerDeclared;
    for (const int32_t v : blockDeclared)
        declared[size_t(v)] = 0;
    for (const uint32_t node : blockTemporaries)
        temporaries[node] = -1;
    return out;
}

std::string StageEmitter::declareTemporaries(const std::vector<uint32_t>& roots, const std::string& indent)
{
    if (!counts)
        return {};
    std::string out;
    for (const uint32_t node : hoistTemporaries(graph, roots, *counts, temporaries))
    {
        const ShaderNode& n = graph.nodes[node];
        const std::string type =
            n.type == Type::Struct ? std::string(structName(graph, n.aux1)) : typeName(target, n.type);
        const std::string expression = printer.printExpression(node);
        temporaries[node] = nextTemporary++;
        if (!liveTemporaries.empty())
            liveTemporaries.back()->push_back(node);
        out += format("{}{} t{} = {};\n", indent, type, temporaries[node], expression);
    }
    return out;
}

std::string StageEmitter::forceTemporary(uint32_t node, const std::string& indent)
{
    if (node >= graph.nodes.size() || temporaries[node] >= 0 || !isComputed(graph.nodes[node].kind))
        return {};
    const ShaderNode& n = graph.nodes[node];
    const std::string type =
        n.type == Type::Struct ? std::string(structName(graph, n.aux1)) : typeName(target, n.type);
    const std::string expression = printer.printExpression(node);
    temporaries[node] = nextTemporary++;
    if (!liveTemporaries.empty())
        liveTemporaries.back()->push_back(node);
    return format("{}{} t{} = {};\n", indent, type, temporaries[node], expression);
}

std::string StageEmitter::printStageTemporaries(const std::vector<uint32_t>& roots, const std::string& indent)
{
    std::vector<int32_t> rootCounts;
    countUses(graph, roots, rootCounts);
    auto* outer = counts;
    counts = &rootCounts;
    std::string out = declareTemporaries(roots, indent);
    counts = outer;
    return out;
}

std::string StageEmitter::printConstantArrays(const std::vector<uint32_t>& roots, const std::string& indent)
{
    std::vector<uint8_t> marked(graph.constantArrays.size(), 0);
    std::vector<uint8_t> visited(graph.nodes.size(), 0);
    std::vector<uint32_t> stack(roots.begin(), roots.end());
    while (!stack.empty())
    {
        const uint32_t node = stack.back();
        stack.pop_back();
        if (node >= graph.nodes.size() || visited[node])
            continue;
        visited[node] = 1;
        const ShaderNode& n = graph.nodes[node];
        if (n.kind == NodeKind::ConstantArrayRead && n.index >= 0 && size_t(n.index) < marked.size() &&
            !marked[size_t(n.index)])
        {
            marked[size_t(n.index)] = 1;
            for (const int32_t e : graph.constantArrays[size_t(n.index)].values)
                stack.push_back(uint32_t(e));
        }
        for (const uint32_t o : n.operands)
            stack.push_back(o);
    }
    std::string out;
    for (size_t i = 0; i < graph.constantArrays.size(); ++i)
    {
        if (!marked[i])
            continue;
        const auto& array = graph.constantArrays[i];
        out += format("{}{}{} a{}[{}] = {{", indent, target == kGlsl ? "" : "const ",
                      typeName(target, array.elementType), i, array.values.size());
        for (size_t j = 0; j < array.values.size(); ++j)
            out += (j ? ", " : "") + value(uint32_t(array.values[j]));
        out += "};\n";
    }
    return out;
}

std::string StageEmitter::statementTemporaries(const ShaderStatement& s, const std::string& indent)
{
    std::vector<uint32_t> roots;
    for (const int32_t r : {s.value, s.index, s.index2, s.index3, s.expected, s.reserved3})
        if (r >= 0)
            roots.push_back(uint32_t(r));
    return declareTemporaries(roots, indent);
}

std::string StageEmitter::printJump(int32_t code, const std::string& indent) const
{
    if (!jumpStack.empty() && jumpStack.back() >= 0)
        return format("{}jump{} = {};\n{}break;\n", indent, jumpStack.back(), code, indent);
    return indent + (code == 1 ? "break;\n" : "continue;\n");
}

std::string StageEmitter::printDeclare(const ShaderStatement& s, const std::string& indent)
{
    const int32_t v = s.target;
    const std::string value_ = value(uint32_t(s.value));
    const int32_t length =
        v >= 0 && size_t(v) < graph.variableArrayLengths.size() ? graph.variableArrayLengths[size_t(v)] : 0;
    const bool already = v >= 0 && size_t(v) < declared.size() && declared[size_t(v)];
    markDeclared(v);
    if (length > 0)
    {
        std::string out =
            already ? std::string()
                    : format("{}{} v{}[{}];\n", indent, variableTypeName(graph, target, v), v, length);
        out += format("{}for (int fill{} = 0; fill{} < {}; ++fill{})\n", indent, v, v, length, v);
        return out + format("{}{}v{}[fill{}] = {};\n", indent, kLevel, v, v, value_);
    }
    const std::string type = already ? std::string() : variableTypeName(graph, target, v) + " ";
    return format("{}{}{} = {};\n", indent, type, format("v{}", v), value_);
}

std::string StageEmitter::printStatement(int32_t number, const std::string& indent)
{
    const ShaderStatement& s = graph.statements[size_t(number)];
    switch (s.kind)
    {
    case StatementKind::Declare:
    {
        // Temporaries are declared first: they must exist before the statement's own text names them.
        std::string out = statementTemporaries(s, indent);
        return out + printDeclare(s, indent);
    }
    case StatementKind::Assign:
    {
        std::string out = statementTemporaries(s, indent);
        std::string target_ = format("v{}", s.target);
        if (s.index >= 0)
            target_ = format("v{}[{}]", s.target, value(uint32_t(s.index)));
        else if (s.memberIndex >= 0)
            // A store names the member plainly: the wrapper through which Metal reads a packed member is
            // no lvalue, and only the Metal form adds it.
            target_ = printMemberAccess(graph, kGlsl, graph.variableStructs[size_t(s.target)], s.memberIndex,
                                        target_);
        return out + format("{}{} = {};\n", indent, target_, value(uint32_t(s.value)));
    }
    case StatementKind::If:
    {
        std::string out = statementTemporaries(s, indent);
        out += format("{}if ({})\n", indent, value(uint32_t(s.value)));
        out += printBracedBlock(s.body, indent);
        if (s.elseBody >= 0)
            out += indent + "else\n" + printBracedBlock(s.elseBody, indent);
        return out;
    }
    case StatementKind::Loop:
        return printLoop(s, indent);
    case StatementKind::Break:
        return printJump(1, indent);
    case StatementKind::Continue:
        return printJump(2, indent);
    case StatementKind::BreakIf:
    {
        std::string out = statementTemporaries(s, indent);
        out += format("{}if ({})\n{}{{\n", indent, value(uint32_t(s.value)), indent);
        return out + printJump(1, indent + kLevel) + indent + "}\n";
    }
    case StatementKind::Switch:
        return printSwitch(s, indent);
    case StatementKind::Empty:
        return {};
    case StatementKind::Return:
    {
        if (s.value >= 0)
        {
            std::string out = statementTemporaries(s, indent);
            return out + format("{}return {};\n", indent, value(uint32_t(s.value)));
        }
        std::string out = printStageTemporaries(outputRoots, indent);
        return out + printReturn(*this, indent);
    }
    case StatementKind::Discard:
        return indent + (target == kMetal ? "discard_fragment();\n" : "discard;\n");
    case StatementKind::BufferStore:
        return printBufferStore(s, indent);
    case StatementKind::TypedBufferStore:
        return printTypedStore(s, indent);
    case StatementKind::TextureWrite:
        return printTextureWrite(s, indent);
    case StatementKind::GroupArrayStore:
    {
        std::string out = statementTemporaries(s, indent);
        const std::string element = format("s{}[{}]", s.target, value(uint32_t(s.index)));
        const bool atomic = s.target >= 0 && size_t(s.target) < graph.groupArrays.size() &&
                            graph.groupArrays[size_t(s.target)].atomic;
        if (target == kMetal && atomic)
            return out + format("{}atomic_store_explicit(&{}, {}, memory_order_relaxed);\n", indent, element,
                                value(uint32_t(s.value)));
        return out + format("{}{} = {};\n", indent, element, value(uint32_t(s.value)));
    }
    case StatementKind::Barrier:
        return printBarrier(target, indent);
    case StatementKind::GroupReduce:
    {
        std::string out = statementTemporaries(s, indent);
        return out + printGroupReduce(*this, s, indent);
    }
    case StatementKind::SimdMatrixFill:
    case StatementKind::SimdMatrixLoad:
    case StatementKind::SimdMatrixStore:
    {
        std::string out = statementTemporaries(s, indent);
        return out + printSimdMatrixStatement(*this, s, indent);
    }
    case StatementKind::SimdMatrixMultiplyAccumulate:
        return printSimdMatrixStatement(*this, s, indent);
    case StatementKind::Atomic:
        return printAtomic(s, indent);
    case StatementKind::Evaluate:
    {
        std::string out = statementTemporaries(s, indent);
        if (s.target >= 0)
        {
            markDeclared(s.target);
            return out + format("{}{} v{} = {};\n", indent, variableTypeName(graph, target, s.target),
                                s.target, value(uint32_t(s.value)));
        }
        return out + format("{}{};\n", indent, value(uint32_t(s.value)));
    }
    default:
        return {};
    }
}

std::string StageEmitter::printLoop(const ShaderStatement& s, const std::string& indent)
{
    // The condition is evaluated on every pass, so none of its parts may be hoisted above the loop.
    const std::string condition = value(uint32_t(s.value));
    std::string out;
    jumpStack.push_back(-1);
    if (s.continuing < 0)
        out = format("{}while ({})\n", indent, condition) + printBracedBlock(s.body, indent);
    else
    {
        const int32_t n = nameCounter++;
        const std::string inner = indent + kLevel;
        out = format("{}bool firstPass{} = true;\n{}while (true)\n{}{{\n", indent, n, indent, indent);
        out += format("{}if (!firstPass{})\n", inner, n) + printBracedBlock(s.continuing, inner);
        out += format("{}firstPass{} = false;\n", inner, n);
        out += format("{}if (!{})\n{}{{\n{}{}break;\n{}}}\n", inner, condition, inner, inner, kLevel, inner);
        out += printBlock(s.body, inner);
        out += indent + "}\n";
    }
    jumpStack.pop_back();
    return out;
}

int StageEmitter::scanJumps(int32_t block) const
{
    if (block < 0 || size_t(block) >= graph.blocks.size())
        return 0;
    int bits = 0;
    for (const int32_t number : graph.blocks[size_t(block)].statements)
    {
        const ShaderStatement& s = graph.statements[size_t(number)];
        if (s.kind == StatementKind::Break || s.kind == StatementKind::BreakIf)
            bits |= 1;
        else if (s.kind == StatementKind::Continue)
            bits |= 2;
        else if (s.kind == StatementKind::If)
            bits |= scanJumps(s.body) | scanJumps(s.elseBody);
        else if (s.kind == StatementKind::Switch && s.resource >= 0 &&
                 size_t(s.resource) < graph.switchCases.size())
            for (const auto& c : graph.switchCases[size_t(s.resource)])
                bits |= scanJumps(c.body);
    }
    return bits;
}

std::string StageEmitter::printSwitch(const ShaderStatement& s, const std::string& indent)
{
    std::string out = statementTemporaries(s, indent);
    const std::string selector = value(uint32_t(s.value));
    const ShaderType selectorType = s.value >= 0 ? graph.nodes[size_t(s.value)].type : Type::Int;
    static const std::vector<ShaderSwitchCase> kNone;
    const auto& cases = s.resource >= 0 && size_t(s.resource) < graph.switchCases.size()
                            ? graph.switchCases[size_t(s.resource)]
                            : kNone;
    int bits = 0;
    for (const auto& c : cases)
        bits |= scanJumps(c.body);
    int32_t n = -2;
    if (bits)
    {
        n = nameCounter++;
        out += format("{}int jump{} = 0;\n", indent, n);
    }
    out += format("{}switch ({})\n{}{{\n", indent, selector, indent);
    jumpStack.push_back(n);
    const std::string caseIndent = indent + kLevel;
    bool hasDefault = false;
    for (const auto& c : cases)
    {
        if (c.isDefault)
        {
            hasDefault = true;
            out += caseIndent + "default:\n";
        }
        else
            for (const int32_t label : c.labels)
                out += format("{}case {}:\n", caseIndent, intLabel(selectorType, label));
        out += caseIndent + "{\n" + printBlock(c.body, caseIndent + kLevel);
        if (!endsInJump(graph, c.body))
            out += caseIndent + kLevel + "break;\n";
        out += caseIndent + "}\n";
    }
    if (target == kHlsl && !hasDefault)
        out += caseIndent + "default:\n" + caseIndent + "{\n" + caseIndent + kLevel + "break;\n" +
               caseIndent + "}\n";
    out += indent + "}\n";
    jumpStack.pop_back();
    for (const int code : {1, 2})
        if (bits & code)
            out += format("{}if (jump{} == {})\n{}{{\n", indent, n, code, indent) +
                   printJump(code, indent + kLevel) + indent + "}\n";
    return out;
}

std::string StageEmitter::printBufferStore(const ShaderStatement& s, const std::string& indent)
{
    const int32_t buffer = s.target;
    const int32_t structIndex =
        buffer >= 0 && size_t(buffer) < graph.bufferStructs.size() ? graph.bufferStructs[size_t(buffer)] : -1;
    std::string out = statementTemporaries(s, indent);
    if (structIndex >= 0)
    {
        if (target == kHlsl)
        {
            // The value and index are spelled once per stored component, so evaluate them once.
            for (const int32_t node : {s.value, s.index})
            {
                const ShaderNode& n = graph.nodes[size_t(node)];
                if (isVectorOrMatrix(n.type) || n.type == Type::Struct || isComputed(n.kind))
                    out += forceTemporary(uint32_t(node), indent);
            }
            return out + printStructStore(graph, buffer, value(uint32_t(s.index)), s.memberIndex,
                                          value(uint32_t(s.value)), indent);
        }
        std::string element = format("buffer{}[{}]", buffer, value(uint32_t(s.index)));
        if (s.memberIndex >= 0)
            element = printMemberAccess(graph, kGlsl, structIndex, s.memberIndex, element); // plain, as above
        return out + format("{}{} = {};\n", indent, element, value(uint32_t(s.value)));
    }
    const std::string index = value(uint32_t(s.index));
    const std::string v = value(uint32_t(s.value));
    const ShaderType element = buffer >= 0 && size_t(buffer) < graph.bufferElementTypes.size()
                                   ? graph.bufferElementTypes[size_t(buffer)]
                                   : Type::Float;
    const int32_t access =
        buffer >= 0 && size_t(buffer) < graph.bufferAccess.size() ? graph.bufferAccess[size_t(buffer)] : 0;
    if (target == kHlsl && element == Type::Half)
        return out + format("{0}InterlockedAnd({1}, ~(0xffffu << {2}));\n{0}InterlockedOr({1}, f32tof16({3}) "
                            "<< {2});\n",
                            indent, format("buffer{}[({}) >> 1u]", buffer, index),
                            format("((({}) & 1u) << 4u)", index), v);
    const std::string target_ = format("buffer{}[{}]", buffer, index);
    if (target == kMetal && access == 2)
        return out + format("{}atomic_store_explicit(&{}, {}, memory_order_relaxed);\n", indent, target_, v);
    return out + format("{}{} = {};\n", indent, target_, v);
}

std::string StageEmitter::printTypedStore(const ShaderStatement& s, const std::string& indent)
{
    std::string out = statementTemporaries(s, indent);
    out += forceTemporary(uint32_t(s.value), indent);
    const ShaderType type = graph.nodes[size_t(s.value)].type;
    const std::string index = value(uint32_t(s.index));
    const std::string v = value(uint32_t(s.value));
    if (target == kMetal)
        return out + format("{}*((device {}*) (buffer{} + {})) = {};\n", indent, typeName(kMetal, type),
                            s.target, index, v);
    const int components = vectorWidth(type) > 0 ? vectorWidth(type) : 1;
    for (int i = 0; i < components; ++i)
    {
        out += format("{}buffer{}[{}", indent, s.target, index);
        if (i > 0)
            out += format(" + {}u", i);
        out += format("] = ({}){};\n", v, vectorWidth(type) > 1 ? componentSuffix(i) : "");
    }
    return out;
}

std::string StageEmitter::printTextureWrite(const ShaderStatement& s, const std::string& indent)
{
    std::string out = statementTemporaries(s, indent);
    const std::string coordinate = format("{}({}, {})", target == kGlsl ? "ivec2" : "uint2",
                                          value(uint32_t(s.index)), value(uint32_t(s.index2)));
    const std::string v = value(uint32_t(s.value));
    if (target == kMetal)
    {
        out += format("{}texture{}.write({}, {});\n", indent, s.target, v, coordinate);
        if (textureAccessOf(graph, s.target) == 3)
            out += format("{}texture{}.fence();\n", indent, s.target);
        return out;
    }
    if (target == kGlsl)
        return out + format("{}imageStore(texture{}, {}, {});\n", indent, s.target, coordinate, v);
    const int32_t formatCode =
        size_t(s.target) < graph.textureFormats.size() ? graph.textureFormats[size_t(s.target)] : 5;
    const int components = storageFormat(formatCode).components;
    std::string written = v;
    if (components < 4)
        written = format("({}).{}", v, std::string("xyzw").substr(0, size_t(components)));
    return out + format("{}texture{}[{}] = {};\n", indent, s.target, coordinate, written);
}

std::string StageEmitter::printAtomic(const ShaderStatement& s, const std::string& indent)
{
    static constexpr const char* kMetalNames[] = {
        "atomic_fetch_add_explicit", "atomic_fetch_sub_explicit", "atomic_fetch_max_explicit",
        "atomic_fetch_min_explicit", "atomic_fetch_and_explicit", "atomic_fetch_or_explicit",
        "atomic_fetch_xor_explicit", "atomic_exchange_explicit",  "atomic_compare_exchange_weak_explicit"};
    static constexpr const char* kHlslNames[] = {
        "InterlockedAdd", "InterlockedAdd",      "InterlockedMax",
        "InterlockedMin", "InterlockedAnd",      "InterlockedOr",
        "InterlockedXor", "InterlockedExchange", "InterlockedCompareExchange"};
    static constexpr const char* kGlslNames[] = {"atomicAdd", "atomicAdd",      "atomicMax",
                                                 "atomicMin", "atomicAnd",      "atomicOr",
                                                 "atomicXor", "atomicExchange", "atomicCompSwap"};
    std::string out = statementTemporaries(s, indent);
    const int32_t op = s.op >= 0 && s.op <= 8 ? s.op : 0;
    const bool exchange = op == 8 || s.expected >= 0;
    const std::string element = s.space == 1 ? format("buffer{}[{}]", s.resource, value(uint32_t(s.index)))
                                             : format("s{}[{}]", s.resource, value(uint32_t(s.index)));
    const ShaderType type = graph.variableTypes[size_t(s.target)];
    const std::string T = typeName(target, type);
    const std::string result = format("v{}", s.target);
    std::string operand_ = value(uint32_t(s.value));
    markDeclared(s.target);
    if (s.successVariable >= 0)
        markDeclared(s.successVariable);
    if (op == 1 && target != kMetal)
        operand_ = type == Type::Int ? format("-({})", operand_) : format("0u - ({})", operand_);

    if (target == kMetal)
    {
        if (!exchange)
            return out + format("{}{} {} = {}(&{}, {}, memory_order_relaxed);\n", indent, T, result,
                                kMetalNames[op], element, operand_);
        const std::string cx = format("cx{}", s.target);
        out += format("{}{} {} = {};\n", indent, T, cx, value(uint32_t(s.expected)));
        out += format("{}bool {} = {}(&{}, &{}, {}, memory_order_relaxed, memory_order_relaxed);\n", indent,
                      format("v{}", s.successVariable), kMetalNames[8], element, cx, operand_);
        return out + format("{}{} {} = {};\n", indent, T, result, cx);
    }
    if (target == kHlsl)
    {
        out += format("{}{} {};\n", indent, T, result);
        if (!exchange)
            return out + format("{}{}({}, {}, {});\n", indent, kHlslNames[op], element, operand_, result);
        out += format("{}{}({}, {}, {}, {});\n", indent, kHlslNames[8], element, value(uint32_t(s.expected)),
                      operand_, result);
        return out + format("{}bool {} = {} == {};\n", indent, format("v{}", s.successVariable), result,
                            value(uint32_t(s.expected)));
    }
    if (!exchange)
        return out + format("{}{} {} = {}({}, {});\n", indent, T, result, kGlslNames[op], element, operand_);
    out += format("{}{} {} = {}({}, {}, {});\n", indent, T, result, kGlslNames[8], element,
                  value(uint32_t(s.expected)), operand_);
    return out + format("{}bool {} = {} == {};\n", indent, format("v{}", s.successVariable), result,
                        value(uint32_t(s.expected)));
}

// ---- Invalidation --------------------------------------------------------------------------------

void StageEmitter::collectBlockWrites(int32_t block, std::vector<uint8_t>& locals,
                                      std::vector<uint8_t>& buffers, bool& groupEffect, int depth) const
{
    if (block < 0 || size_t(block) >= graph.blocks.size() || depth > 64)
        return;
    for (const int32_t number : graph.blocks[size_t(block)].statements)
        collectWrites(number, locals, buffers, groupEffect, depth + 1);
}

void StageEmitter::collectWrites(int32_t number, std::vector<uint8_t>& locals, std::vector<uint8_t>& buffers,
                                 bool& groupEffect, int depth) const
{
    const ShaderStatement& s = graph.statements[size_t(number)];
    auto mark = [](std::vector<uint8_t>& flags, int32_t i)
    {
        if (i >= 0 && size_t(i) < flags.size())
            flags[size_t(i)] = 1;
    };
    switch (s.kind)
    {
    case StatementKind::Declare:
    case StatementKind::Assign:
    case StatementKind::GroupReduce:
    case StatementKind::Atomic:
        mark(locals, s.target);
        break;
    case StatementKind::Evaluate:
        mark(locals, s.target);
        if (s.value >= 0 && graph.nodes[size_t(s.value)].kind == NodeKind::FunctionCall)
        {
            const int32_t f = graph.nodes[size_t(s.value)].index;
            if (f >= 0 && size_t(f) < graph.functions.size())
                collectBlockWrites(graph.functions[size_t(f)].body, locals, buffers, groupEffect, depth);
        }
        break;
    case StatementKind::BufferStore:
    case StatementKind::TypedBufferStore:
        mark(buffers, s.target);
        break;
    default:
        break;
    }
    mark(locals, s.successVariable);
    if ((s.kind == StatementKind::SimdMatrixStore || s.kind == StatementKind::Atomic) && s.space == 1)
        mark(buffers, s.resource);
    if (s.kind == StatementKind::GroupArrayStore || s.kind == StatementKind::Barrier ||
        s.kind == StatementKind::GroupReduce ||
        ((s.kind == StatementKind::SimdMatrixStore || s.kind == StatementKind::Atomic) && s.space == 0))
        groupEffect = true;
    collectBlockWrites(s.body, locals, buffers, groupEffect, depth);
    collectBlockWrites(s.elseBody, locals, buffers, groupEffect, depth);
    collectBlockWrites(s.continuing, locals, buffers, groupEffect, depth);
    if (s.kind == StatementKind::Switch && s.resource >= 0 && size_t(s.resource) < graph.switchCases.size())
        for (const auto& c : graph.switchCases[size_t(s.resource)])
            collectBlockWrites(c.body, locals, buffers, groupEffect, depth);
}

bool StageEmitter::readsWrittenState(uint32_t root, const std::vector<uint8_t>& locals,
                                     const std::vector<uint8_t>& buffers, bool groupEffect)
{
    const int32_t current = ++stamp;
    std::vector<uint32_t> stack{root};
    while (!stack.empty())
    {
        const uint32_t node = stack.back();
        stack.pop_back();
        if (node >= graph.nodes.size() || stamps[node] == current)
            continue;
        stamps[node] = current;
        const ShaderNode& n = graph.nodes[node];
        const bool flagged = [&]
        {
            switch (n.kind)
            {
            case NodeKind::VariableRead:
                return n.index >= 0 && size_t(n.index) < locals.size() && locals[size_t(n.index)];
            case NodeKind::BufferRead:
            case NodeKind::TypedBufferRead:
            case NodeKind::AtomicBufferLoad:
                return n.index >= 0 && size_t(n.index) < buffers.size() && buffers[size_t(n.index)];
            case NodeKind::GroupArrayRead:
                return groupEffect;
            default:
                return false;
            }
        }();
        if (flagged)
            return true;
        for (const uint32_t o : n.operands)
            stack.push_back(o);
    }
    return false;
}

void StageEmitter::invalidateAfter(int32_t number)
{
    std::vector<uint8_t> locals(graph.variableTypes.size(), 0);
    std::vector<uint8_t> buffers(graph.bufferAccess.size(), 0);
    bool groupEffect = false;
    collectWrites(number, locals, buffers, groupEffect, 0);
    const ShaderStatement& s = graph.statements[size_t(number)];
    // A value read from a buffer before a store into it keeps the value it read.
    if (s.kind == StatementKind::BufferStore || s.kind == StatementKind::TypedBufferStore)
        std::fill(buffers.begin(), buffers.end(), 0);
    bool any = groupEffect;
    for (const auto f : locals)
        any = any || f;
    for (const auto f : buffers)
        any = any || f;
    if (!any)
        return;
    for (auto* list : liveTemporaries)
        for (const uint32_t node : *list)
        {
            if (temporaries[node] < 0 || int32_t(node) == s.value)
                continue;
            if (readsWrittenState(node, locals, buffers, groupEffect))
                temporaries[node] = -1;
        }
}
} // namespace kesp::GPU::ShaderEmission
