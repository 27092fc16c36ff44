/*
 * Turns the statement tree of a shader graph into source text for Metal, HLSL or GLSL. printBlock
 * drives the work: the first block it prints is planned as a whole, then each statement passes
 * through snapshotReads, printStatement and invalidateAfter, or through invalidation first if it
 * is a loop. These steps share temporaries, where a number means the node's value is held in a
 * local of that number and -1 means it must be spelled out again. Use counts and expression depth
 * decide which nodes get a local, while block ends and writes to storage they read decide when a
 * local stops being usable.
 */
#include "kesp/gpu/shader/emitter_internal.h"

#include <algorithm>
#include <climits>

namespace kesp::GPU::ShaderEmission
{
namespace
{
const std::string kLevel = "    ";

// A temporary reading more storage than this is forgotten on any write; a short list stays cheap.
constexpr size_t kMaximumDependencies = 8;

// An index above 2 yields ".w", so callers keep the index within 0 to 3.
const char* componentSuffix(int i)
{
    return i == 0 ? ".x" : (i == 1 ? ".y" : (i == 2 ? ".z" : ".w"));
}

// Spells a case label so that its literal has the selector's type. For an unsigned selector the
// stored bits are reinterpreted, so a label held as -1 is printed as 4294967295u.
std::string intLabel(ShaderType selector, int32_t label)
{
    if (selector == Type::UInt)
        return format("{}u", uint32_t(label));
    // The minus sign is an operator applied to a positive literal, and 2147483648 does not fit a
    // signed 32-bit int, so the smallest value is built from two literals that do fit.
    if (label == INT32_MIN)
        return "(-2147483647 - 1)";
    return format("{}", label);
}

// Looks at the last statement alone: an If whose branches both jump still gives false, and so does
// BreakIf, which falls through when its condition fails. A missing or empty block gives false too,
// so printSwitch closes such a case with its own break.
bool endsInJump(const ShaderGraph& graph, int32_t block)
{
    if (block < 0 || size_t(block) >= graph.blocks.size() || graph.blocks[size_t(block)].statements.empty())
        return false;
    const int32_t kind = graph.statements[size_t(graph.blocks[size_t(block)].statements.back())].kind;
    return kind == StatementKind::Break || kind == StatementKind::Continue || kind == StatementKind::Return;
}

// The plain stores, before which printBlock asks snapshotReads to save older reads. Atomics and
// SIMD-group matrix stores are not among them; collectWrites makes those forget the affected
// temporaries instead.
bool isStore(int32_t kind)
{
    return kind == StatementKind::BufferStore || kind == StatementKind::TypedBufferStore ||
           kind == StatementKind::GroupArrayStore;
}

// The child blocks of a statement in the order they print.
std::vector<int32_t> childBlocks(const ShaderGraph& graph, const ShaderStatement& s)
{
    std::vector<int32_t> out;
    // A loop lists its continuing block before its body because printLoop prints it at the top of
    // the pass. The positions given out by plan follow this order, so it has to match the printed
    // text.
    if (s.kind == StatementKind::If)
        out = {s.body, s.elseBody};
    else if (s.kind == StatementKind::Loop)
        out = {s.continuing, s.body};
    else if (s.kind == StatementKind::Switch && s.resource >= 0 && size_t(s.resource) < graph.switchCases.size())
        for (const auto& c : graph.switchCases[size_t(s.resource)])
            out.push_back(c.body);
    // An absent block is a negative number, such as the else of an If without one. Dropping those
    // here lets callers index graph.blocks with the results directly.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](int32_t b) { return b < 0 || size_t(b) >= graph.blocks.size(); }),
              out.end());
    return out;
}

// Every statement inside a statement, itself first, in printing order.
template <typename Visit> void walkStatement(const ShaderGraph& graph, int32_t number, Visit&& visit)
{
    // An explicit stack replaces recursion, so nesting depth in the graph does not use up the call
    // stack.
    std::vector<int32_t> stack{number};
    while (!stack.empty())
    {
        const int32_t at = stack.back();
        stack.pop_back();
        visit(at);
        const auto children = childBlocks(graph, graph.statements[size_t(at)]);
        // Blocks and their statements are pushed in reverse so that they pop in printing order.
        // With child blocks holding {1, 2} and {3}, the pushes are 3, 2, 1 and the visits are 1,
        // 2, 3.
        for (auto b = children.rbegin(); b != children.rend(); ++b)
        {
            const auto& list = graph.blocks[size_t(*b)].statements;
            stack.insert(stack.end(), list.rbegin(), list.rend());
        }
    }
}

// Gathers the nodes a statement evaluates directly, with negative fields meaning absent. Both the
// hoisting of temporaries and the last-use positions in plan rest on this list, so a field holding
// a node must appear here to be seen by either.
std::vector<uint32_t> statementRoots(const ShaderStatement& s)
{
    std::vector<uint32_t> roots;
    for (const int32_t r : {s.value, s.index, s.index2, s.index3, s.expected, s.reserved3})
        if (r >= 0)
            roots.push_back(uint32_t(r));
    return roots;
}
} // namespace

// Tells which nodes deserve a local of their own when used more than once. Kinds that fall to the
// default, such as VariableRead, are spelled again at each use; hoist may still cut one out when
// it nests too deeply.
bool isComputedKind(ShaderNodeKind kind)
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

// readers has one list per variable and per buffer, plus one for all group arrays together and one
// for temporaries that read too much to track. Its size is computed from localKeys and bufferKeys,
// so the class must declare those two before it.
StageEmitter::StageEmitter(const ShaderGraph& graph, uint32_t target, std::vector<int32_t> inputToVarying)
    : graph(graph), target(target), temporaries(graph.nodes.size(), -1), declared(graph.variableTypes.size(), 0),
      simdMatrixDeclared(graph.simdMatrixFormats.size(), 0), useCounts(graph.nodes.size(), 0),
      countStamps(graph.nodes.size(), 0), hoistStamps(graph.nodes.size(), 0), depths(graph.nodes.size(), 0),
      localKeys(graph.variableTypes.size()), bufferKeys(graph.bufferAccess.size()),
      dependencySet(graph.nodes.size(), -1), readers(localKeys + bufferKeys + 2),
      pinned(graph.nodes.size(), 0)
{
    // The printer keeps the addresses of the caller's graph and of this object's temporaries, so
    // both must stay in place for as long as it prints. Changes to temporaries reach it without
    // further calls.
    printer.graph = &graph;
    printer.target = target;
    printer.temporaries = &temporaries;
    printer.inputToVarying = std::move(inputToVarying);
    // The default ending for a Return that carries no value; a stage with outputs to hand back
    // replaces this callable.
    printReturn = [](const StageEmitter&, const std::string& indent) { return indent + "return;\n"; };
}

void StageEmitter::markDeclared(int32_t variable)
{
    if (variable < 0 || size_t(variable) >= declared.size())
        return;
    // Only the first declaration is noted for the current block. A variable that an enclosing
    // block declared is not added here, so the end of an inner block does not clear its flag while
    // it is still in scope.
    if (!declared[size_t(variable)] && declaredInBlock)
        declaredInBlock->push_back(variable);
    declared[size_t(variable)] = 1;
}

std::string StageEmitter::printBracedBlock(int32_t block, const std::string& indent)
{
    return format("{}{{\n{}{}}}\n", indent, printBlock(block, indent + kLevel), indent);
}

// Prints the statements of a block without braces around them. The state it opens, meaning use
// counts, the declared list and the list of live temporaries, is nested like a scope and undone
// before returning, so it can be called again from within for child blocks.
std::string StageEmitter::printBlock(int32_t block, const std::string& indent)
{
    if (block < 0 || size_t(block) >= graph.blocks.size())
        return {};
    std::string out;
    // The first block printed is taken as the root, and positions are numbered from it once.
    // Nested blocks arrive here with planned already set and use the same numbering, and the
    // matrix declarations come out ahead of the root's first statement.
    if (!planned)
    {
        plan(block);
        out += hoistedMatrices(indent);
    }
    std::vector<int32_t> refs;
    blockNodeRefs(graph, block, 0, refs);
    // Counts are taken anew for this block's references and put back at the end, so the enclosing
    // block goes on with the counts it had.
    const SavedCounts saved = countRoots(validRoots(graph, refs));
    std::vector<uint32_t> blockTemporaries;
    std::vector<int32_t> blockDeclared;

    const bool outerCounting = counting;
    auto* outerDeclared = declaredInBlock;
    counting = true;
    declaredInBlock = &blockDeclared;
    // registerTemporary files new temporaries under the innermost open list, which is this one
    // until a nested block or loop pushes its own.
    liveTemporaries.push_back(&blockTemporaries);

    for (const int32_t number : graph.blocks[size_t(block)].statements)
    {
        const ShaderStatement& s = graph.statements[size_t(number)];
        const bool loop = s.kind == StatementKind::Loop;
        // Writes in a loop body happen before the next pass reads, so temporaries that depend on
        // them are forgotten before the loop is printed. Doing it afterwards would let the
        // condition and body name values computed once, ahead of the first pass.
        if (loop)
            invalidateAfter(number, true);
        // This must come before the statement is printed, since the saved reads have to stand
        // above the store in the text. For an If or Switch they also land outside its braces and
        // so stay visible after it.
        if (isStore(s.kind) || s.kind == StatementKind::If || s.kind == StatementKind::Switch)
            out += snapshotReads(number, indent);
        out += printStatement(number, indent);
        if (!loop)
            invalidateAfter(number, false);
    }

    liveTemporaries.pop_back();
    counting = outerCounting;
    declaredInBlock = outerDeclared;
    restoreCounts(saved);
    // The closing brace ends the scope of these variables, so a later sibling block has to print
    // their type again.
    for (const int32_t v : blockDeclared)
        declared[size_t(v)] = 0;
    // Locals declared inside the block cannot be named after it. Resetting them makes a later use
    // spell the expression again or declare a new local, and drops the pin along with the name.
    for (const uint32_t node : blockTemporaries)
    {
        temporaries[node] = -1;
        pinned[node] = 0;
    }
    return out;
}

// ---- Use counts and temporaries ------------------------------------------------------------------

StageEmitter::SavedCounts StageEmitter::countRoots(const std::vector<uint32_t>& roots)
{
    // Each pass has its own stamp, so counts need no clearing across the whole graph: a node is
    // saved and set to zero when the pass first reaches it. For a sum whose two operands are the
    // same call, the sum gets 1 and the call gets 2, and the call's own operands are counted once.
    const uint32_t pass = ++countPass;
    SavedCounts saved;
    std::vector<uint32_t> stack(roots.rbegin(), roots.rend());
    while (!stack.empty())
    {
        const uint32_t node = stack.back();
        stack.pop_back();
        if (node >= graph.nodes.size())
            continue;
        if (countStamps[node] != pass)
        {
            saved.emplace_back(node, useCounts[node]);
            countStamps[node] = pass;
            useCounts[node] = 0;
        }
        // Below a value already held in a temporary nothing is printed again, so nothing to count.
        if (++useCounts[node] > 1 || temporaries[node] >= 0)
            continue;
        const ShaderNode& n = graph.nodes[node];
        // A typed read spells its offset once per component.
        const int repeat =
            n.kind == NodeKind::TypedBufferRead ? (n.type == Type::Struct ? 0 : componentCount(n.type)) : 1;
        // A three-component typed read pushes its offset three times, so a computed offset reaches
        // a count of 3 and qualifies for a temporary.
        for (auto o = n.operands.rbegin(); o != n.operands.rend(); ++o)
            for (int i = 0; i < repeat; ++i)
                stack.push_back(*o);
    }
    return saved;
}

// Passes nest, so the most recent countRoots must be undone first. The stamps need no restoring
// because countPass only grows and a later pass cannot match an old one.
void StageEmitter::restoreCounts(const SavedCounts& saved)
{
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        useCounts[it->first] = it->second;
}

// Walks the expressions operands first and returns the nodes to put in temporaries, in an order
// where each comes after the ones it depends on. With byCount false, only excessive depth selects
// a node. Nothing is declared here; apart from the result, only stamps and depths change.
std::vector<uint32_t> StageEmitter::hoist(const std::vector<uint32_t>& roots, bool byCount)
{
    const uint32_t pass = ++hoistPass;
    std::vector<uint32_t> out;
    struct Frame
    {
        uint32_t node;
        size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint32_t node)
    {
        // A node already held in a temporary prints as a name, so neither it nor what lies below
        // it needs a visit.
        if (node >= graph.nodes.size() || hoistStamps[node] == pass || temporaries[node] >= 0)
            return;
        hoistStamps[node] = pass;
        stack.push_back({node, 0});
    };
    // An operand held in a temporary counts as depth 0, since it adds just a name to the text.
    auto depthOf = [&](uint32_t node)
    { return node < graph.nodes.size() && temporaries[node] < 0 && hoistStamps[node] == pass ? depths[node] : 0; };
    for (const uint32_t root : roots)
    {
        enter(root);
        while (!stack.empty())
        {
            const uint32_t node = stack.back().node;
            const ShaderNode& n = graph.nodes[node];
            if (stack.back().next < n.operands.size())
            {
                // The position is advanced before enter runs, because enter may push a frame and
                // move the stack's storage. When this frame is on top again it resumes with its
                // next operand.
                enter(n.operands[stack.back().next++]);
                continue;
            }
            stack.pop_back();
            // A node without operands has depth 1 and each user adds one to its deepest operand. A
            // chain reaching kMaximumInlineDepth + 1 is cut at that node, whose depth becomes 0,
            // so its direct user starts again from 1.
            int32_t depth = 1;
            for (const uint32_t o : n.operands)
                depth = std::max(depth, depthOf(o) + 1);
            // Deep expressions are cut into temporaries so that printing never nests without bound.
            const bool deep = depth > kMaximumInlineDepth && !n.operands.empty();
            if ((byCount && useCounts[node] >= 2 && isComputedKind(n.kind)) || deep)
            {
                out.push_back(node);
                depth = 0;
            }
            depths[node] = depth;
        }
    }
    return out;
}

// Asks hoist for depth cuts only; any node returned means the expression cannot be printed in one
// piece. No text is produced and no temporary is assigned.
bool StageEmitter::nestsTooDeep(uint32_t root)
{
    return !hoist({root}, false).empty();
}

std::string StageEmitter::declareTemporary(uint32_t node, const std::string& indent)
{
    const ShaderNode& n = graph.nodes[node];
    const std::string type =
        n.type == Type::Struct ? std::string(structName(graph, n.aux1)) : typeName(target, n.type);
    // The expression is printed while the node still has no temporary. Were the number assigned
    // first, the printer would find it and the local would be initialised from its own name.
    const std::string expression = printer.printExpression(node);
    // Numbers are handed out once and not reused, so a node that is forgotten and declared again
    // gets a fresh name and cannot clash with the older local still in scope.
    temporaries[node] = nextTemporary++;
    registerTemporary(node);
    return format("{}{} t{} = {};\n", indent, type, temporaries[node], expression);
}

std::string StageEmitter::declareTemporaries(const std::vector<uint32_t>& roots, const std::string& indent)
{
    // Use counts have meaning only between countRoots and restoreCounts, so outside such a span
    // nothing is hoisted.
    if (!counting)
        return {};
    std::string out;
    for (const uint32_t node : hoist(roots, true))
        out += declareTemporary(node, indent);
    return out;
}

// Gives a node a local whatever its use count, with shared operands declared ahead of it. It
// yields no text for a node that already has one or whose kind is not computed. An absent node
// passed as -1 becomes a huge unsigned number and is turned away by the range check.
std::string StageEmitter::forceTemporary(uint32_t node, const std::string& indent)
{
    if (node >= graph.nodes.size() || temporaries[node] >= 0 || !isComputedKind(graph.nodes[node].kind))
        return {};
    return declareTemporaries(graph.nodes[node].operands, indent) + declareTemporary(node, indent);
}

// Declares temporaries for expressions that are not a statement's own roots, such as the outputs
// at a plain Return. It counts uses among these roots alone, then restores the surrounding counts,
// so it works both inside and outside printBlock.
std::string StageEmitter::printStageTemporaries(const std::vector<uint32_t>& roots, const std::string& indent)
{
    const SavedCounts saved = countRoots(roots);
    const bool outer = counting;
    counting = true;
    std::string out = declareTemporaries(roots, indent);
    counting = outer;
    restoreCounts(saved);
    return out;
}

// Declares the constant arrays that the given expressions reach. A first walk marks them and a
// second loop prints them in graph order, so the text does not depend on the order in which the
// walk met them.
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
        // An array's elements are nodes themselves and may read another constant array, so they
        // join the walk. The mark makes sure they are pushed once per array.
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
    return declareTemporaries(statementRoots(s), indent);
}

// Code 1 is a break and 2 a continue. Inside a switch a plain break would leave just the switch,
// so the code is stored in that switch's jump variable first; printSwitch tests it after the
// closing brace and repeats the jump one level out. A negative top entry means the jump can be
// written directly.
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
    // This has to be read before markDeclared sets the flag. A variable declared a second time in
    // scope becomes a plain assignment, as repeating its type would redeclare it.
    const bool already = v >= 0 && size_t(v) < declared.size() && declared[size_t(v)];
    markDeclared(v);
    // An array takes its single starting value element by element. For variable 5 with length 4
    // the text declares v5[4] and then runs fill5 from 0 to 3, assigning the value to v5[fill5].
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

// Prints one statement, with any temporaries it needs ahead of it. It neither saves older reads
// nor forgets outdated ones; printBlock does both around this call, so statements should be
// printed through a block.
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
        // An element index takes precedence over a member, so when both are set the member is not
        // printed.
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
        // The braces are required because inside a switch printJump writes two lines, an
        // assignment and a break, and both must depend on the condition.
        out += format("{}if ({})\n{}{{\n", indent, value(uint32_t(s.value)), indent);
        return out + printJump(1, indent + kLevel) + indent + "}\n";
    }
    case StatementKind::Switch:
        return printSwitch(s, indent);
    case StatementKind::Empty:
        return {};
    case StatementKind::Return:
    {
        // A Return with a value prints that value. One without hands over to printReturn, after
        // the stage's outputs have had their shared parts declared.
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
        // Metal does not allow plain assignment to an atomic object, so such elements are written
        // through the explicit store call.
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
        // The result of an evaluated expression is declared with its type on the spot. Without a
        // target the expression is printed as a bare statement, for its effect alone.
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

// Uses a plain while when the condition fits in its header and there is no continuing block.
// Otherwise it prints while (true) and tests the condition inside, after whatever has to run first
// in each pass.
std::string StageEmitter::printLoop(const ShaderStatement& s, const std::string& indent)
{
    // The condition is evaluated on every pass, so none of its parts may be hoisted above the loop.
    // One too deep to print in place is computed at the top of every pass instead.
    const bool deep = nestsTooDeep(uint32_t(s.value));
    std::string out;
    // The -1 marks a loop as the innermost level, so jumps in its body are written directly even
    // if the loop itself sits inside a switch.
    jumpStack.push_back(-1);
    if (s.continuing < 0 && !deep)
        out = format("{}while ({})\n", indent, value(uint32_t(s.value))) + printBracedBlock(s.body, indent);
    else
    {
        const std::string inner = indent + kLevel;
        // The continuing block stands at the top behind a flag so that a continue in the body
        // still reaches it. The first pass skips it, clears the flag, tests the condition and runs
        // the body; the second runs the continuing block, then the test, then the body.
        if (s.continuing >= 0)
        {
            const int32_t n = nameCounter++;
            out = format("{}bool firstPass{} = true;\n{}while (true)\n{}{{\n", indent, n, indent, indent);
            out += format("{}if (!firstPass{})\n", inner, n) + printBracedBlock(s.continuing, inner);
            out += format("{}firstPass{} = false;\n", inner, n);
        }
        else
            out = format("{}while (true)\n{}{{\n", indent, indent);
        // Temporaries of the condition live inside the loop's braces but outside the body's own
        // list. They get a list here so the body may name them and they are dropped once the loop
        // closes.
        std::vector<uint32_t> passTemporaries;
        liveTemporaries.push_back(&passTemporaries);
        if (deep)
            out += declareTemporaries({uint32_t(s.value)}, inner);
        out += format("{}if (!{})\n{}{{\n{}{}break;\n{}}}\n", inner, value(uint32_t(s.value)), inner, inner, kLevel,
                      inner);
        // The body goes directly between the loop's braces, after the test, so it does not run
        // once the condition fails.
        out += printBlock(s.body, inner);
        liveTemporaries.pop_back();
        for (const uint32_t node : passTemporaries)
        {
            temporaries[node] = -1;
            pinned[node] = 0;
        }
        out += indent + "}\n";
    }
    jumpStack.pop_back();
    return out;
}

// Reports which loop jumps leave a block: bit 1 for break, bit 2 for continue, so a BreakIf in one
// branch and a Continue in the other give 3. Loops are not entered, because the jumps in them are
// their own, while nested switches are, because theirs pass outward.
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
    // A switch that no jump leaves needs no variable. Its negative marker still goes on jumpStack
    // so that pushes and pops stay balanced.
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
        // Cases do not fall through. The break is left out only where the body's last statement
        // already leaves the case, either by return or by the break that printJump writes.
        if (!endsInJump(graph, c.body))
            out += caseIndent + kLevel + "break;\n";
        out += caseIndent + "}\n";
    }
    if (target == kHlsl && !hasDefault)
        out += caseIndent + "default:\n" + caseIndent + "{\n" + caseIndent + kLevel + "break;\n" +
               caseIndent + "}\n";
    out += indent + "}\n";
    // The level is popped first so that the jumps below are written for the surrounding one. With
    // switch 1 inside switch 0, a continue becomes "jump1 = 2; break;", then "if (jump1 == 2)"
    // sets jump0 to 2 and breaks, and the test after switch 0 continues the loop.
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
        // HLSL struct stores go through printStructStore, whereas the other targets assign to the
        // element or its member directly.
        if (target == kHlsl)
        {
            // The value and index are spelled once per stored component, so evaluate them once.
            for (const int32_t node : {s.value, s.index})
            {
                const ShaderNode& n = graph.nodes[size_t(node)];
                if (isVectorOrMatrix(n.type) || n.type == Type::Struct || isComputedKind(n.kind))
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
    // Two halves share one 32-bit word. Index 5 selects word 5 >> 1 = 2 and shift (5 & 1) << 4 =
    // 16, so the upper 16 bits are cleared and then filled. The clearing must come first, and both
    // steps are atomic so that another thread writing the lower half of the word does not lose its
    // value.
    if (target == kHlsl && element == Type::Half)
        return out + format("{0}InterlockedAnd({1}, ~(0xffffu << {2}));\n{0}InterlockedOr({1}, f32tof16({3}) "
                            "<< {2});\n",
                            indent, format("buffer{}[({}) >> 1u]", buffer, index),
                            format("((({}) & 1u) << 4u)", index), v);
    const std::string target_ = format("buffer{}[{}]", buffer, index);
    // With access code 2 the elements are written atomically on Metal, with relaxed ordering.
    if (target == kMetal && access == 2)
        return out + format("{}atomic_store_explicit(&{}, {}, memory_order_relaxed);\n", indent, target_, v);
    return out + format("{}{} = {};\n", indent, target_, v);
}

// Stores a value into a buffer of smaller elements, with the index counted in those elements. The
// value is forced into a temporary since it may be named once per component.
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
    // Other than on Metal, which writes through a cast pointer, each component gets its own
    // assignment. A three-component value goes to the index, the index + 1u and the index + 2u
    // with suffixes .x, .y and .z; a scalar makes one assignment without a suffix.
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
        // The fence makes this write visible to later reads of the texture by the same thread,
        // which Metal does not otherwise promise.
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
    // The right side is cut to the width of the texture's format, so two components give
    // "(value).xy". Four-component formats take the value as it is.
    if (components < 4)
        written = format("({}).{}", v, std::string("xyzw").substr(0, size_t(components)));
    return out + format("{}texture{}[{}] = {};\n", indent, s.target, coordinate, written);
}

// Prints an atomic operation and declares the variable that receives the element's old value. The
// three name tables are indexed by the same op code, so their order must stay in step. An op
// outside 0 to 8 is printed as an add.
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
    // This flag means compare-and-exchange: op 8, or any op with an expected value. The
    // unconditional exchange, op 7, goes the ordinary way.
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
    // HLSL and GLSL have no atomic subtract, so the negated operand is added. For unsigned values
    // this relies on wrapping: subtracting 3 adds 4294967293, which lowers the element by 3 modulo
    // 2 to the 32nd.
    if (op == 1 && target != kMetal)
        operand_ = type == Type::Int ? format("-({})", operand_) : format("0u - ({})", operand_);

    if (target == kMetal)
    {
        if (!exchange)
            return out + format("{}{} {} = {}(&{}, {}, memory_order_relaxed);\n", indent, T, result,
                                kMetalNames[op], element, operand_);
        // Metal takes the expected value by address and overwrites it with what it found if the
        // exchange fails. A local copy is needed for that, and afterwards it holds the old value
        // that the result variable receives.
        const std::string cx = format("cx{}", s.target);
        out += format("{}{} {} = {};\n", indent, T, cx, value(uint32_t(s.expected)));
        out += format("{}bool {} = {}(&{}, &{}, {}, memory_order_relaxed, memory_order_relaxed);\n", indent,
                      format("v{}", s.successVariable), kMetalNames[8], element, cx, operand_);
        return out + format("{}{} {} = {};\n", indent, T, result, cx);
    }
    if (target == kHlsl)
    {
        // The HLSL intrinsics return the old value through an output argument, so the result
        // variable must be declared before the call.
        out += format("{}{} {};\n", indent, T, result);
        if (!exchange)
            return out + format("{}{}({}, {}, {});\n", indent, kHlslNames[op], element, operand_, result);
        out += format("{}{}({}, {}, {}, {});\n", indent, kHlslNames[8], element, value(uint32_t(s.expected)),
                      operand_, result);
        // HLSL reports no success flag here, so it is derived: the exchange took place exactly
        // when the old value equals the expected one. The GLSL branch below does the same.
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

// ---- Invalidation ------------------------------------------------------------------------------

int32_t StageEmitter::storageKey(const ShaderNode& n) const
{
    // Numbers the storage a node reads directly: variables first, then buffers, then one key
    // shared by all group arrays. With 3 variables and 2 buffers, buffer 1 is key 4, the group
    // arrays are key 5 and the catch-all for long dependency lists is 6. A result of -1 means
    // nothing tracked.
    switch (n.kind)
    {
    case NodeKind::VariableRead:
        return n.index >= 0 && size_t(n.index) < localKeys ? n.index : -1;
    case NodeKind::BufferRead:
    case NodeKind::TypedBufferRead:
    case NodeKind::AtomicBufferLoad:
        return n.index >= 0 && size_t(n.index) < bufferKeys ? int32_t(localKeys) + n.index : -1;
    case NodeKind::GroupArrayRead:
        return int32_t(localKeys + bufferKeys);
    default:
        return -1;
    }
}

// Returns the sorted storage keys an expression reads, directly or through operands. Results are
// kept per node, since they depend only on the graph. The reference points into dependencySets,
// which a later call may enlarge and move, so use it before calling again.
const std::vector<int32_t>& StageEmitter::dependencies(uint32_t root)
{
    const int32_t anyKey = int32_t(localKeys + bufferKeys + 1);
    std::vector<std::pair<uint32_t, bool>> stack{{root, false}};
    while (!stack.empty())
    {
        // The entry is copied because pushing operands below may move the stack's storage. A node
        // shared by two users can be on the stack twice, and the second visit finds its set
        // already made.
        auto [node, expanded] = stack.back();
        if (dependencySet[node] >= 0)
        {
            stack.pop_back();
            continue;
        }
        const ShaderNode& n = graph.nodes[node];
        if (!expanded)
        {
            stack.back().second = true;
            for (const uint32_t o : n.operands)
                if (o < graph.nodes.size() && dependencySet[o] < 0)
                    stack.push_back({o, false});
            continue;
        }
        stack.pop_back();
        std::vector<int32_t> keys;
        if (const int32_t own = storageKey(n); own >= 0)
            keys.push_back(own);
        // On this second visit the operands' sets exist, so the node's own set is their union with
        // its own key.
        for (const uint32_t o : n.operands)
            if (o < graph.nodes.size())
            {
                const auto& theirs = dependencySets[size_t(dependencySet[o])];
                keys.insert(keys.end(), theirs.begin(), theirs.end());
            }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // Nine distinct keys are replaced by the single catch-all key. invalidateAfter adds that
        // key to any non-empty set of writes, so such a temporary is dropped more often than
        // needed but not too rarely.
        if (keys.size() > kMaximumDependencies)
            keys = {anyKey};
        dependencySet[node] = int32_t(dependencySets.size());
        dependencySets.push_back(std::move(keys));
    }
    return dependencySets[size_t(dependencySet[root])];
}

// Files a temporary in two places, matching the two ways it can end: the scope list that is
// cleared when its block closes, and a readers list for each piece of storage it depends on.
void StageEmitter::registerTemporary(uint32_t node)
{
    if (!liveTemporaries.empty())
        liveTemporaries.back()->push_back(node);
    for (const int32_t key : dependencies(node))
        readers[size_t(key)].push_back(node);
}

// Collects the storage keys written by a statement and everything nested in it, including bodies
// of functions called through Evaluate. Keys may repeat; the caller removes duplicates. Variable
// and buffer numbers out of range are ignored, so an absent target adds nothing.
void StageEmitter::collectWrites(int32_t number, bool beforeLoop, std::vector<int32_t>& keys) const
{
    const int32_t groupKey = int32_t(localKeys + bufferKeys);
    auto local = [&](int32_t v)
    {
        if (v >= 0 && size_t(v) < localKeys)
            keys.push_back(v);
    };
    auto buffer = [&](int32_t b)
    {
        if (b >= 0 && size_t(b) < bufferKeys)
            keys.push_back(int32_t(localKeys) + b);
    };
    std::vector<int32_t> functionsSeen;
    std::vector<int32_t> pending{number};
    while (!pending.empty())
    {
        // The number is copied off the list because the visitor may append to pending while this
        // statement is being walked.
        const int32_t top = pending.back();
        pending.pop_back();
        walkStatement(graph, top,
                      [&](int32_t at)
                      {
                          const ShaderStatement& s = graph.statements[size_t(at)];
                          switch (s.kind)
                          {
                          case StatementKind::Declare:
                          case StatementKind::Assign:
                          case StatementKind::GroupReduce:
                          case StatementKind::Atomic:
                          case StatementKind::Evaluate:
                              local(s.target);
                              break;
                          // A store leaves the values read before it as they were; only a loop,
                          // which runs its stores again before later passes read, forgets them.
                          case StatementKind::BufferStore:
                          case StatementKind::TypedBufferStore:
                              if (beforeLoop)
                                  buffer(s.target);
                              break;
                          case StatementKind::GroupArrayStore:
                              if (beforeLoop)
                                  keys.push_back(groupKey);
                              break;
                          default:
                              break;
                          }
                          local(s.successVariable);
                          // Unlike plain stores, these forget buffer reads even outside loops,
                          // because snapshotReads does not run for them and later text must not
                          // rely on an unpinned older read.
                          if ((s.kind == StatementKind::SimdMatrixStore || s.kind == StatementKind::Atomic) &&
                              s.space == 1)
                              buffer(s.resource);
                          // Barriers and group operations let other threads' writes show.
                          if (s.kind == StatementKind::Barrier || s.kind == StatementKind::GroupReduce ||
                              ((s.kind == StatementKind::SimdMatrixStore || s.kind == StatementKind::Atomic) &&
                               s.space != 1))
                              keys.push_back(groupKey);
                          if (s.kind == StatementKind::Evaluate && s.value >= 0 &&
                              size_t(s.value) < graph.nodes.size() &&
                              graph.nodes[size_t(s.value)].kind == NodeKind::FunctionCall)
                          {
                              const int32_t f = graph.nodes[size_t(s.value)].index;
                              if (f >= 0 && size_t(f) < graph.functions.size() &&
                                  std::find(functionsSeen.begin(), functionsSeen.end(), f) ==
                                      functionsSeen.end())
                              {
                                  // Remembering each function visited keeps a repeated call from
                                  // being walked twice and lets the search end if functions call
                                  // each other in a circle.
                                  functionsSeen.push_back(f);
                                  const int32_t body = graph.functions[size_t(f)].body;
                                  if (body >= 0 && size_t(body) < graph.blocks.size())
                                      for (const int32_t inner : graph.blocks[size_t(body)].statements)
                                          pending.push_back(inner);
                              }
                          }
                      });
    }
}

// Forgets the temporaries whose value may have changed through the statement's writes. The locals
// remain in the printed text; they are just not named any more, and the next use spells the
// expression out anew.
void StageEmitter::invalidateAfter(int32_t number, bool beforeLoop)
{
    std::vector<int32_t> keys;
    collectWrites(number, beforeLoop, keys);
    if (keys.empty())
        return;
    keys.push_back(int32_t(localKeys + bufferKeys + 1)); // temporaries that read too much to track
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const int32_t own = graph.statements[size_t(number)].value;
    for (const int32_t key : keys)
    {
        auto& list = readers[size_t(key)];
        std::vector<uint32_t> kept;
        for (const uint32_t node : list)
        {
            // A temporary can end with its block or through another key while its entry stays in
            // this list, so stale entries are cleared out on the way.
            if (temporaries[node] < 0)
                continue;
            // A statement's own value and values kept from before a store keep their temporaries.
            if (int32_t(node) == own || pinned[node])
                kept.push_back(node);
            else
                temporaries[node] = -1;
        }
        list = std::move(kept);
    }
}

// ---- Reads kept across stores --------------------------------------------------------------------

void StageEmitter::plan(int32_t block)
{
    // Runs once, before the root block is printed, and numbers its statements in printing order.
    // From that it derives where each statement ends and where each node is last needed, which
    // snapshotReads uses to decide what to save.
    planned = true;
    lastUse.assign(graph.nodes.size(), -1);
    position.assign(graph.statements.size(), -1);
    endPosition.assign(graph.statements.size(), -1);
    firstNode.assign(graph.statements.size(), INT_MAX);
    // Buffers come first and each group array then has its own slot, which is finer than the
    // storage keys, where all group arrays share one.
    storageReads.assign(bufferKeys + graph.groupArrays.size(), {});
    int32_t next = 0;
    std::vector<int32_t> order;
    for (const int32_t top : graph.blocks[size_t(block)].statements)
        walkStatement(graph, top,
                      [&](int32_t at)
                      {
                          position[size_t(at)] = next++;
                          order.push_back(at);
                      });
    // Each statement ends where its last inner statement is, and starts with its earliest part.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
    {
        const ShaderStatement& s = graph.statements[size_t(*it)];
        int32_t end = position[size_t(*it)];
        // nodeCount is later compared with node numbers: reads numbered below it count as made
        // before the statement. A negative one becomes INT_MAX, which puts no upper bound on them.
        int32_t first = s.nodeCount >= 0 ? s.nodeCount : INT_MAX;
        // Inner statements come later in order, so going backwards their values are ready. An If
        // at position 4 that contains positions 5 to 7 ends at 7.
        for (const int32_t b : childBlocks(graph, s))
            for (const int32_t inner : graph.blocks[size_t(b)].statements)
            {
                end = std::max(end, endPosition[size_t(inner)]);
                first = std::min(first, firstNode[size_t(inner)]);
            }
        endPosition[size_t(*it)] = end;
        firstNode[size_t(*it)] = first;
    }
    auto use = [&](int32_t node, int32_t at)
    {
        if (node >= 0 && size_t(node) < graph.nodes.size())
            lastUse[size_t(node)] = std::max(lastUse[size_t(node)], at);
    };
    for (const int32_t at : order)
    {
        const ShaderStatement& s = graph.statements[size_t(at)];
        // A loop tests its condition again after every pass.
        const int32_t p = s.kind == StatementKind::Loop ? endPosition[size_t(at)] : position[size_t(at)];
        for (const uint32_t r : statementRoots(s))
            use(int32_t(r), p);
    }
    // Stage outputs are printed at a Return, so they and their operands count as needed after
    // every statement.
    for (const uint32_t r : outputRoots)
        use(int32_t(r), INT_MAX);
    // Operands come before their users, so one backward pass carries every last use down.
    for (size_t node = graph.nodes.size(); node-- > 0;)
    {
        if (lastUse[node] < 0)
            continue;
        // If a node is last used at position 12, each operand is needed at least until 12. The
        // pass depends on operands having smaller numbers than their users.
        for (const uint32_t o : graph.nodes[node].operands)
            use(int32_t(o), lastUse[node]);
    }
    // Going through the nodes in ascending order leaves each list sorted by node number, which
    // lets snapshotReads stop at the first read that is too recent. Nodes without any use are left
    // out.
    for (uint32_t node = 0; node < graph.nodes.size(); ++node)
    {
        const ShaderNode& n = graph.nodes[node];
        if (lastUse[node] < 0 || n.index < 0)
            continue;
        if ((n.kind == NodeKind::BufferRead || n.kind == NodeKind::TypedBufferRead) && size_t(n.index) < bufferKeys)
            storageReads[size_t(n.index)].push_back(node);
        else if (n.kind == NodeKind::GroupArrayRead && size_t(n.index) < graph.groupArrays.size())
            storageReads[bufferKeys + size_t(n.index)].push_back(node);
    }

    // A SIMD-group matrix whose first value is given inside a nested block is declared up front, so
    // it stays in scope after that block.
    std::vector<uint8_t> decided(graph.simdMatrixFormats.size(), 0);
    const auto& top = graph.blocks[size_t(block)].statements;
    for (const int32_t at : order)
    {
        const ShaderStatement& s = graph.statements[size_t(at)];
        // The range test depends on the SIMD-group matrix kinds being consecutive in
        // StatementKind, from Fill to MultiplyAccumulate.
        if (s.kind < StatementKind::SimdMatrixFill || s.kind > StatementKind::SimdMatrixMultiplyAccumulate ||
            s.target < 0 || size_t(s.target) >= decided.size() || decided[size_t(s.target)])
            continue;
        // Only the first statement that targets a matrix decides. A Fill or Load at the top level
        // can declare it in place; one inside a nested block, or a first use of another kind, puts
        // the matrix on the list to be declared up front.
        decided[size_t(s.target)] = 1;
        const bool declaresHere = s.kind == StatementKind::SimdMatrixFill || s.kind == StatementKind::SimdMatrixLoad;
        if (!declaresHere || std::find(top.begin(), top.end(), at) == top.end())
            hoistedMatrixList.push_back(s.target);
    }
}

// Declares the listed matrices at the top of the root block and marks them as declared. Metal gets
// an 8x8 matrix type chosen by format code, while the other targets get a two-component float set
// to zero, whatever the format.
std::string StageEmitter::hoistedMatrices(const std::string& indent)
{
    std::string out;
    for (const int32_t m : hoistedMatrixList)
    {
        simdMatrixDeclared[size_t(m)] = 1;
        if (target != kMetal)
        {
            const char* vec2 = target == kHlsl ? "float2" : "vec2";
            out += format("{}{} sgm{} = {}(0.0, 0.0);\n", indent, vec2, m, vec2);
            continue;
        }
        const uint32_t f = graph.simdMatrixFormats[size_t(m)];
        out += format("{}{} sgm{};\n", indent,
                      f == 1 ? "simdgroup_half8x8" : (f == 2 ? "simdgroup_bfloat8x8" : "simdgroup_float8x8"), m);
    }
    return out;
}

// Saves values read from storage that the statement is about to overwrite and that later
// statements still name. If position 2 stores to a buffer and position 5 uses an earlier read of
// it, the read becomes a temporary above the store; otherwise position 5 would read the new
// contents.
std::string StageEmitter::snapshotReads(int32_t number, const std::string& indent)
{
    // Statements outside the planned root block have no position, so there is no last use to judge
    // them by.
    if (position[size_t(number)] < 0)
        return {};
    std::vector<size_t> stored;
    walkStatement(graph, number,
                  [&](int32_t at)
                  {
                      const ShaderStatement& s = graph.statements[size_t(at)];
                      if ((s.kind == StatementKind::BufferStore || s.kind == StatementKind::TypedBufferStore) &&
                          s.target >= 0 && size_t(s.target) < bufferKeys)
                          stored.push_back(size_t(s.target));
                      else if (s.kind == StatementKind::GroupArrayStore && s.target >= 0 &&
                               size_t(s.target) < graph.groupArrays.size())
                          stored.push_back(bufferKeys + size_t(s.target));
                  });
    std::sort(stored.begin(), stored.end());
    stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
    const int32_t before = firstNode[size_t(number)];
    const int32_t end = endPosition[size_t(number)];
    std::string out;
    for (const size_t storage : stored)
    {
        auto& reads = storageReads[storage];
        size_t kept = 0;
        size_t i = 0;
        // The list is sorted, so the loop stops at the first read made within or after the
        // statement; such reads are meant to see its stores.
        for (; i < reads.size() && int32_t(reads[i]) < before; ++i)
        {
            const uint32_t node = reads[i];
            // Positions only grow, so a read no later statement prints never matters again.
            if (lastUse[node] <= position[size_t(number)])
                continue;
            reads[kept++] = node;
            // Stores inside the statement keep what they need themselves.
            if (lastUse[node] > end && temporaries[node] < 0)
            {
                out += forceTemporary(node, indent);
                // The pin keeps invalidateAfter from dropping this temporary at a later write or
                // barrier, since reading the storage again would not give back the old value. It
                // lasts until the enclosing block ends.
                pinned[node] = 1;
            }
        }
        // Closes the gap left by dropped reads. If three of five were examined and one was kept,
        // slots 1 and 2 go, leaving the kept read followed by the two not yet reached, still in
        // ascending order.
        reads.erase(reads.begin() + std::ptrdiff_t(kept), reads.begin() + std::ptrdiff_t(i));
    }
    return out;
}
} // namespace kesp::GPU::ShaderEmission
