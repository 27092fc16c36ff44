// Checks every reference a graph holds before anything walks or prints it: a number that points
// nowhere becomes a diagnostic instead of a crash or of text that the compiler rejects later.
#include "kesp/gpu/shader/emitter_internal.h"

#include <algorithm>

namespace kesp::GPU::ShaderEmission
{
namespace
{
// Least operands each node kind reads unconditionally.
int32_t minimumOperands(ShaderNodeKind kind)
{
    switch (kind)
    {
    case NodeKind::Member:
    case NodeKind::Unary:
    case NodeKind::TextureSample:
    case NodeKind::TextureFetch:
    case NodeKind::BufferRead:
    case NodeKind::TypedBufferRead:
    case NodeKind::AtomicBufferLoad:
    case NodeKind::ConstantArrayRead:
    case NodeKind::GroupArrayRead:
    case NodeKind::TextureSampleCompare:
        return 1;
    case NodeKind::Binary:
    case NodeKind::Compare:
    case NodeKind::MatrixMultiply:
    case NodeKind::DynamicIndex:
        return 2;
    case NodeKind::Select:
        return 3;
    // Kinds with a minimum of zero land here, either because they read a number instead of
    // operands, as Input does, or because their count is checked elsewhere: node() compares a
    // FunctionCall with the parameter list of its callee.
    default:
        return 0;
    }
}

// The one bounds test the checks below share. The sign is tested before the cast, so size_t sees
// no negative number. With a count of 3 it accepts 0, 1 and 2; with a count of 0 it accepts
// nothing, so an empty list makes each reference into it an error.
bool within(int32_t i, size_t count)
{
    return i >= 0 && size_t(i) < count;
}

// Holds references to the graph and the diagnostics list and copies neither, so both must outlive
// it. Its checks report through fail() and mostly carry on, so one run can show several
// independent mistakes.
class Validator
{
public:
    Validator(const ShaderGraph& graph, ShaderDiagnostics& diagnostics) : graph(graph), diagnostics(diagnostics)
    {
    }

    // A failure in one step does not stop the next, which is why later checks test a number again
    // before they index with it, even if an earlier step has already reported it. The exception is
    // functions(), which runs only when blocks() returns true.
    void run()
    {
        declarations();
        structs();
        // Nodes are checked in ascending order, and the loop ends once the list is full, since
        // further messages would be dropped anyway.
        for (size_t i = 0; i < graph.nodes.size() && !full(); ++i)
            node(uint32_t(i));
        outputs();
        // The remaining walks follow block references, which must be sound first.
        if (blocks())
            functions();
    }

private:
    const ShaderGraph& graph;
    // The limit counts each entry in this list, including those that were there before validation
    // began.
    ShaderDiagnostics& diagnostics;

    // One broken graph tends to break in thousands of places; the first few tell what happened.
    bool full() const { return diagnostics.entries.size() >= kMaximumDiagnostics; }
    // Messages beyond the limit are dropped silently, so a call to fail() does not always make the
    // list longer. blocks() has to allow for that when it works out its result.
    void fail(const std::string& message)
    {
        if (!full())
            diagnostics.add(0, message);
    }

    // Several lists describe one kind of resource in parallel, with the same number indexing each
    // of them. Their lengths are compared first. The loops after that still bound themselves by
    // each list they read, because a mismatch is reported but does not end the function.
    void declarations()
    {
        const size_t inputs = graph.inputTypes.size();
        if (graph.inputPerInstance.size() != inputs || graph.inputBuffers.size() != inputs)
            fail("the vertex input lists disagree in length");
        // Stops at the shorter of the two lists, so a length mismatch reported just above cannot
        // turn into a read past the end of inputBuffers.
        for (size_t i = 0; i < inputs && i < graph.inputBuffers.size(); ++i)
            if (!within(graph.inputBuffers[i], kVertexBufferSlots))
                fail(format("vertex input {} names vertex buffer {}, outside 0 to {}", i, graph.inputBuffers[i],
                            kVertexBufferSlots - 1));
        const size_t buffers = graph.bufferAccess.size();
        if (graph.bufferElementTypes.size() != buffers || graph.bufferStructs.size() != buffers)
            fail("the buffer lists disagree in length");
        for (size_t i = 0; i < buffers; ++i)
        {
            // Access is a plain number here, with 0, 1 and 2 accepted.
            if (graph.bufferAccess[i] < 0 || graph.bufferAccess[i] > 2)
                fail(format("buffer {} has unknown access {}", i, graph.bufferAccess[i]));
            // A negative struct number means the buffer holds no struct, so it passes. Only a
            // number of zero or more has to name a declared struct.
            if (i < graph.bufferStructs.size() && graph.bufferStructs[i] >= 0 &&
                !within(graph.bufferStructs[i], graph.structs.size()))
                fail(format("buffer {} holds undeclared struct {}", i, graph.bufferStructs[i]));
        }
        const size_t textures = graph.textureAccess.size();
        if (graph.textureKinds.size() != textures || graph.textureFormats.size() != textures ||
            graph.textureSamplers.size() != textures)
            fail("the texture lists disagree in length");
        // Textures accept a wider range of access numbers than buffers do: 0 to 4.
        for (size_t i = 0; i < textures; ++i)
            if (graph.textureAccess[i] < 0 || graph.textureAccess[i] > 4)
                fail(format("texture {} has unknown access {}", i, graph.textureAccess[i]));
        const size_t locals = graph.variableTypes.size();
        if (graph.variableArrayLengths.size() != locals || graph.variableStructs.size() != locals)
            fail("the local lists disagree in length");
        // As with buffers, a negative entry marks a local that is not a struct.
        for (size_t i = 0; i < locals && i < graph.variableStructs.size(); ++i)
            if (graph.variableStructs[i] >= 0 && !within(graph.variableStructs[i], graph.structs.size()))
                fail(format("local {} holds undeclared struct {}", i, graph.variableStructs[i]));
        // A negative source passes as a varying that no node feeds. Unlike the stage outputs,
        // values below -1 are accepted here too.
        for (size_t i = 0; i < graph.varyings.size(); ++i)
            if (graph.varyings[i].source >= 0 && !within(graph.varyings[i].source, graph.nodes.size()))
                fail(format("varying {} comes from node {}, which does not exist", i, graph.varyings[i].source));
        // Elements need only exist. Nothing here demands that they come before the node that reads
        // the array, so the ordering rule for operands does not cover them, and directCalls()
        // marks the nodes it has reached for that reason.
        for (size_t i = 0; i < graph.constantArrays.size(); ++i)
            for (const int32_t e : graph.constantArrays[i].values)
                if (!within(e, graph.nodes.size()))
                    fail(format("constant array {} holds node {}, which does not exist", i, e));
    }

    void structs()
    {
        // The struct's own position is the bound for the structs it may hold: struct 2 may contain
        // 0 or 1, but neither itself nor 3, and struct 0 can contain none.
        for (size_t i = 0; i < graph.structs.size(); ++i)
            for (const auto& m : graph.structs[i].members)
                if (m.type >= Type::Count)
                    fail(format("member {} of struct {} has unknown type {}", m.name, graph.structs[i].name,
                                m.type));
                // A struct may only hold structs declared before it, so nesting always ends.
                else if (m.type == Type::Struct && !within(m.structIndex, i))
                    fail(format("member {} of struct {} holds struct {}, which is not declared before it",
                                m.name, graph.structs[i].name, m.structIndex));
    }

    // Reports and returns nothing, so a caller that goes on to index with the same number must
    // test it again itself.
    void reference(uint32_t at, int32_t number, size_t count, const char* what)
    {
        if (!within(number, count))
            fail(format("node {} refers to undeclared {} {}", at, what, number));
    }

    void node(uint32_t at)
    {
        const ShaderNode& n = graph.nodes[at];
        // FunctionCall is taken as the highest kind. A kind added after it in the enumeration
        // would be rejected here until this bound is moved. The return matters because the kind
        // decides how the remaining fields are read.
        if (n.kind > NodeKind::FunctionCall)
        {
            fail(format("node {} has unknown kind {}", at, n.kind));
            return;
        }
        if (n.type >= Type::Count)
            fail(format("node {} has unknown type {}", at, n.type));
        else if (n.type == Type::Struct && n.kind == NodeKind::Construct && !within(n.aux1, graph.structs.size()))
            fail(format("node {} builds undeclared struct {}", at, n.aux1));
        // Operands always come before the node that uses them; this also keeps every walk finite.
        for (const uint32_t o : n.operands)
            if (o >= at)
                fail(format("node {} uses node {}, which does not come before it", at, o));
        // Runs after the order check, so a node may be reported both for a wrong operand and for
        // having too few. Extra operands are accepted here; only FunctionCall needs an exact
        // number.
        if (int32_t(n.operands.size()) < minimumOperands(n.kind))
            fail(format("node {} has {} operands where {} are needed", at, n.operands.size(),
                        minimumOperands(n.kind)));
        switch (n.kind)
        {
        case NodeKind::Input:
            reference(at, n.index, graph.inputTypes.size(), "vertex input");
            break;
        case NodeKind::Varying:
            reference(at, n.index, graph.varyings.size(), "varying");
            break;
        case NodeKind::Uniform:
            reference(at, n.index, graph.uniformTypes.size(), "uniform");
            break;
        case NodeKind::VariableRead:
            reference(at, n.index, graph.variableTypes.size(), "local");
            // A negative aux2 reads the whole local, while zero or more picks a member. The index
            // is tested again because reference() only reports. The -1 passed for a bad index
            // fails in structMember(), so such a node gives two messages.
            if (n.aux2 >= 0)
                structMember(at, within(n.index, graph.variableStructs.size())
                                     ? graph.variableStructs[size_t(n.index)]
                                     : -1,
                             n.aux2);
            break;
        case NodeKind::BufferRead:
        case NodeKind::TypedBufferRead:
        case NodeKind::AtomicBufferLoad:
            reference(at, n.index, graph.bufferAccess.size(), "buffer");
            // Follows the same rule as a member read from a local, with the struct taken from the
            // buffer's declaration.
            if (n.aux2 >= 0)
                structMember(at, within(n.index, graph.bufferStructs.size()) ? graph.bufferStructs[size_t(n.index)]
                                                                            : -1,
                             n.aux2);
            break;
        case NodeKind::TextureSample:
        case NodeKind::TextureFetch:
        case NodeKind::TextureSampleCompare:
        case NodeKind::TextureSize:
            reference(at, n.index, graph.textureAccess.size(), "texture");
            // The sampler is named by a texture number, so it is checked against the texture list.
            // A negative aux0 means no separate one is named.
            if (n.aux0 >= 0)
                reference(at, n.aux0, graph.textureAccess.size(), "sampler");
            break;
        case NodeKind::ConstantArrayRead:
            reference(at, n.index, graph.constantArrays.size(), "constant array");
            break;
        case NodeKind::GroupArrayRead:
            reference(at, n.index, graph.groupArrays.size(), "threadgroup array");
            break;
        case NodeKind::OverrideRef:
            reference(at, n.index, graph.overrides.size(), "override");
            break;
        case NodeKind::FunctionCall:
            // The range test comes first because both the comparison and its message index the
            // function list. In the first branch reference() is certain to fail, and is called
            // just for its message. A call must pass exactly as many operands as the callee has
            // parameters: 2 operands for 3 parameters is an error.
            if (!within(n.index, graph.functions.size()))
                reference(at, n.index, graph.functions.size(), "function");
            else if (graph.functions[size_t(n.index)].parameters.size() != n.operands.size())
                fail(format("node {} calls function {} with {} arguments where it takes {}", at,
                            graph.functions[size_t(n.index)].name, n.operands.size(),
                            graph.functions[size_t(n.index)].parameters.size()));
            break;
        default:
            break;
        }
    }

    // Member numbers index accessMembers, not the members list that structs() checks. A struct
    // index of -1, which callers pass for anything that is not a struct, ends in the first
    // message.
    void structMember(uint32_t at, int32_t structIndex, int32_t member)
    {
        if (!within(structIndex, graph.structs.size()))
            fail(format("node {} reads member {} of something that is no struct", at, member));
        else if (!within(member, graph.structs[size_t(structIndex)].accessMembers.size()))
            fail(format("node {} reads member {} of struct {}, which has no such member", at, member,
                        graph.structs[size_t(structIndex)].name));
    }

    void outputs()
    {
        // Pairs each output with its name so that one loop covers them. Here -1 alone means the
        // output is absent: 0 and up must name a node, and -2 or lower is reported by the second
        // branch.
        const struct
        {
            int32_t node;
            const char* name;
        } outputs[] = {{graph.positionOutput, "position"},
                       {graph.colourOutput, "colour"},
                       {graph.depthOutput, "depth"},
                       {graph.sampleMaskOutput, "sample mask"},
                       {graph.discardTestNode, "discard test"}};
        for (const auto& o : outputs)
            if (o.node >= 0 && !within(o.node, graph.nodes.size()))
                fail(format("the {} output is node {}, which does not exist", o.name, o.node));
            else if (o.node < -1)
                fail(format("the {} output is node {}, which does not exist", o.name, o.node));
    }

    // An optional field may be left at -1 and nothing else. A required field at -1 falls through
    // to the range test and is reported, as is -2 in either case.
    void nodeField(int32_t statement, int32_t node, bool required, const char* field)
    {
        if (node == -1 && !required)
            return;
        if (!within(node, graph.nodes.size()))
            fail(format("statement {} has {} node {}, which does not exist", statement, field, node));
    }

    // Keeps the same convention as nodeField(), but for locals: -1 passes only where the local is
    // optional.
    void local(int32_t statement, int32_t variable, bool required)
    {
        if (variable == -1 && !required)
            return;
        if (!within(variable, graph.variableTypes.size()))
            fail(format("statement {} names undeclared local {}", statement, variable));
    }

    // Indexes the statement list directly, so the number must already be in range; blocks() tests
    // it before calling. Child blocks are not looked at here, since blocks() follows them itself.
    void statement(int32_t number)
    {
        const ShaderStatement& s = graph.statements[size_t(number)];
        switch (s.kind)
        {
        case StatementKind::Declare:
        case StatementKind::Assign:
            local(number, s.target, true);
            nodeField(number, s.value, true, "value");
            nodeField(number, s.index, false, "index");
            if (s.memberIndex >= 0)
            {
                // The target may have failed the check above, or the struct list may be shorter
                // than the list of locals. Both give -1, and the short-circuit below then keeps
                // the struct list from being indexed with it.
                const int32_t st = within(s.target, graph.variableStructs.size())
                                       ? graph.variableStructs[size_t(s.target)]
                                       : -1;
                if (!within(st, graph.structs.size()) ||
                    !within(s.memberIndex, graph.structs[size_t(st)].accessMembers.size()))
                    fail(format("statement {} assigns member {} that local {} does not have", number,
                                s.memberIndex, s.target));
            }
            break;
        case StatementKind::If:
        case StatementKind::Loop:
        case StatementKind::BreakIf:
        case StatementKind::Switch:
            nodeField(number, s.value, true, "condition");
            // For a Switch, resource selects a list of cases. The bodies of those cases are pushed
            // by blocks(), which repeats this range test because a failure here does not stop it.
            if (s.kind == StatementKind::Switch && !within(s.resource, graph.switchCases.size()))
                fail(format("statement {} names undeclared case list {}", number, s.resource));
            break;
        case StatementKind::Return:
        case StatementKind::Evaluate:
            // Return may come without a value, whereas Evaluate needs one. The target local is
            // optional for both.
            nodeField(number, s.value, s.kind == StatementKind::Evaluate, "value");
            local(number, s.target, false);
            break;
        case StatementKind::BufferStore:
        case StatementKind::TypedBufferStore:
            // An undeclared buffer skips the member check, which would have no struct to look in,
            // but the index and value nodes are still checked.
            if (!within(s.target, graph.bufferAccess.size()))
                fail(format("statement {} stores into undeclared buffer {}", number, s.target));
            else if (s.memberIndex >= 0)
            {
                const int32_t st =
                    within(s.target, graph.bufferStructs.size()) ? graph.bufferStructs[size_t(s.target)] : -1;
                if (!within(st, graph.structs.size()) ||
                    !within(s.memberIndex, graph.structs[size_t(st)].accessMembers.size()))
                    fail(format("statement {} stores member {} that buffer {} does not have", number,
                                s.memberIndex, s.target));
            }
            nodeField(number, s.index, true, "index");
            nodeField(number, s.value, true, "value");
            break;
        case StatementKind::TextureWrite:
            if (!within(s.target, graph.textureAccess.size()))
                fail(format("statement {} writes undeclared texture {}", number, s.target));
            nodeField(number, s.index, true, "x");
            nodeField(number, s.index2, true, "y");
            nodeField(number, s.value, true, "value");
            break;
        case StatementKind::GroupArrayStore:
            if (!within(s.target, graph.groupArrays.size()))
                fail(format("statement {} stores into undeclared threadgroup array {}", number, s.target));
            nodeField(number, s.index, true, "index");
            nodeField(number, s.value, true, "value");
            break;
        case StatementKind::GroupReduce:
            local(number, s.target, true);
            nodeField(number, s.value, true, "value");
            break;
        case StatementKind::SimdMatrixFill:
            matrix(number, s.target);
            nodeField(number, s.value, true, "value");
            break;
        case StatementKind::SimdMatrixLoad:
        // The numeric fields are reused by kind: reserved3 holds the node for the stride here,
        // while the multiply below keeps two further matrix numbers in reserved4 and reserved5.
        case StatementKind::SimdMatrixStore:
            matrix(number, s.target);
            storage(number, s.space, s.resource);
            nodeField(number, s.index, true, "offset");
            nodeField(number, s.reserved3, true, "stride");
            break;
        case StatementKind::SimdMatrixMultiplyAccumulate:
            matrix(number, s.target);
            matrix(number, s.reserved4);
            matrix(number, s.reserved5);
            break;
        case StatementKind::Atomic:
            local(number, s.target, true);
            // A compare value makes the success local mandatory: with expected at 4, a
            // successVariable of -1 is reported. With expected at -1 the local may be left out,
            // but if one is given it must still exist.
            local(number, s.successVariable, s.expected >= 0);
            storage(number, s.space, s.resource);
            nodeField(number, s.index, true, "index");
            nodeField(number, s.value, true, "value");
            nodeField(number, s.expected, false, "expected");
            break;
        case StatementKind::Break:
        case StatementKind::Continue:
        case StatementKind::Empty:
        case StatementKind::Discard:
        case StatementKind::Barrier:
            break;
        default:
            fail(format("statement {} has unknown kind {}", number, s.kind));
            break;
        }
    }

    void matrix(int32_t statement, int32_t number)
    {
        if (!within(number, graph.simdMatrixFormats.size()))
            fail(format("statement {} names undeclared SIMD-group matrix {}", statement, number));
    }

    // Space 1 selects the buffers, and any other value is read as a threadgroup array, so the same
    // resource number is checked against a different list depending on space.
    void storage(int32_t statement, int32_t space, int32_t resource)
    {
        if (space == 1 && !within(resource, graph.bufferAccess.size()))
            fail(format("statement {} names undeclared buffer {}", statement, resource));
        else if (space != 1 && !within(resource, graph.groupArrays.size()))
            fail(format("statement {} names undeclared threadgroup array {}", statement, resource));
    }

    // Walks every block tree once with an explicit stack: each block may belong to one place only,
    // which keeps the printers' walks finite, and nesting has a bound the printers can afford.
    bool blocks()
    {
        // Remembers the count on entry so that the result reflects this walk alone. Errors found
        // by earlier steps do not by themselves keep functions() from running.
        const size_t before = diagnostics.entries.size();
        std::vector<uint8_t> seen(graph.blocks.size(), 0);
        std::vector<uint8_t> statementSeen(graph.statements.size(), 0);
        struct Pending
        {
            int32_t block;
            int32_t depth;
        };
        std::vector<Pending> stack;
        // The range test must come first because the next one indexes seen. A block is marked when
        // pushed rather than when visited, so a second reference is caught even while the first is
        // still waiting on the stack. Roots have depth 0, and a depth equal to kMaximumNesting is
        // still accepted.
        auto push = [&](int32_t block, int32_t depth, const std::string& owner)
        {
            if (block == -1)
                return;
            if (!within(block, graph.blocks.size()))
                fail(format("{} names block {}, which does not exist", owner, block));
            else if (seen[size_t(block)])
                fail(format("{} names block {}, which is already used elsewhere", owner, block));
            else if (depth > kMaximumNesting)
                fail(format("blocks nest more than {} deep", kMaximumNesting));
            else
            {
                seen[size_t(block)] = 1;
                stack.push_back({block, depth});
            }
        };
        // Block 0 is the root of the shader and is not optional: a graph without blocks fails
        // here. All roots share the seen list, so a function whose body is block 0 is reported as
        // well.
        push(0, 0, "the shader");
        push(graph.vertexBlock, 0, "the vertex stage");
        for (size_t f = 0; f < graph.functions.size(); ++f)
            push(graph.functions[f].body, 0, format("function {}", graph.functions[f].name));
        while (!stack.empty() && !full())
        {
            const Pending at = stack.back();
            stack.pop_back();
            for (const int32_t number : graph.blocks[size_t(at.block)].statements)
            {
                if (!within(number, graph.statements.size()))
                {
                    fail(format("block {} holds statement {}, which does not exist", at.block, number));
                    continue;
                }
                // Sharing a statement would bring its child blocks up a second time. Stopping here
                // gives one message about the statement instead of one for each of those blocks.
                if (statementSeen[size_t(number)])
                {
                    fail(format("statement {} appears in more than one place", number));
                    continue;
                }
                statementSeen[size_t(number)] = 1;
                // Statements are checked as the walk meets them, so one that no reachable block
                // lists is never examined.
                statement(number);
                const ShaderStatement& s = graph.statements[size_t(number)];
                const std::string owner = format("statement {}", number);
                // Only If and Loop have their block fields followed. For other kinds -1 is passed,
                // which push() ignores, so whatever those fields contain has no effect.
                const bool compound = s.kind == StatementKind::If || s.kind == StatementKind::Loop;
                push(compound ? s.body : -1, at.depth + 1, owner);
                push(compound ? s.elseBody : -1, at.depth + 1, owner);
                push(compound ? s.continuing : -1, at.depth + 1, owner);
                if (s.kind == StatementKind::Switch && within(s.resource, graph.switchCases.size()))
                    for (const auto& c : graph.switchCases[size_t(s.resource)])
                        push(c.body, at.depth + 1, owner);
            }
        }
        // The second test is needed because fail() adds nothing once the list is full: the count
        // could then be unchanged although this walk found errors, or was cut short before it
        // finished.
        return diagnostics.entries.size() == before && !full();
    }

    void functions()
    {
        for (size_t f = 0; f < graph.functions.size(); ++f)
            for (const int32_t v : graph.functions[f].parameters)
                if (!within(v, graph.variableTypes.size()))
                    fail(format("function {} takes undeclared local {}", graph.functions[f].name, v));
        // None of the three languages allows a function to reach itself: one that lies on a cycle of calls.
        const std::vector<uint8_t> cyclic = onCallCycles(directCalls());
        // Names each function on a cycle, not just one of them: if A calls B and B calls A, both
        // are reported. A function that merely calls into the cycle is not.
        for (size_t f = 0; f < graph.functions.size() && !full(); ++f)
            if (cyclic[f])
                fail(format("function {} calls itself", graph.functions[f].name));
    }

    // The functions each function's body calls itself, each body walked once: following every call into
    // its callee's body anew made the check quadratic in the number of functions.
    std::vector<std::vector<int32_t>> directCalls() const
    {
        const size_t count = graph.functions.size();
        std::vector<std::vector<int32_t>> calls(count);
        // The last function whose walk reached each node.
        std::vector<size_t> reachedBy(graph.nodes.size(), count);
        // Both work lists are declared outside the loop and refilled for each function.
        std::vector<int32_t> refs;
        std::vector<uint32_t> stack;
        for (size_t f = 0; f < count; ++f)
        {
            refs.clear();
            blockNodeRefs(graph, graph.functions[f].body, 0, refs);
            stack = validRoots(graph, refs);
            while (!stack.empty())
            {
                const uint32_t at = stack.back();
                stack.pop_back();
                // Drops numbers outside the node list, such as a constant array element of -1,
                // which becomes 4294967295 when cast. The stamp is the function's number, so
                // nothing is cleared between functions: node 5 stamped 0 is skipped for the rest
                // of function 0 but visited afresh for function 1. The initial stamp, count,
                // matches no function.
                if (at >= graph.nodes.size() || reachedBy[at] == f)
                    continue;
                reachedBy[at] = f;
                const ShaderNode& n = graph.nodes[at];
                // The range test is what lets onCallCycles() index by callee without checking. The
                // same callee is listed twice if two nodes call it, which changes nothing in the
                // cycle search.
                if (n.kind == NodeKind::FunctionCall && within(n.index, count))
                    calls[f].push_back(n.index);
                // The elements of a constant array are not operands of the node that reads it, so
                // a call inside one would be missed if they were not followed separately.
                if (n.kind == NodeKind::ConstantArrayRead && within(n.index, graph.constantArrays.size()))
                    for (const int32_t e : graph.constantArrays[size_t(n.index)].values)
                        stack.push_back(uint32_t(e));
                for (const uint32_t o : n.operands)
                    stack.push_back(o);
            }
        }
        return calls;
    }

    // 1 for each function on a cycle of calls (a strongly connected part of more than one function, or
    // one that calls itself directly), found by Tarjan's walk on an explicit stack.
    static std::vector<uint8_t> onCallCycles(const std::vector<std::vector<int32_t>>& calls)
    {
        const size_t count = calls.size();
        // order is the sequence number given on entry. low is the smallest order found so far
        // through calls to functions that are still open. A function whose two values are equal
        // when its calls run out is the first entered of its component.
        std::vector<size_t> order(count, 0);
        std::vector<size_t> low(count, 0);
        std::vector<uint8_t> visited(count, 0);
        std::vector<uint8_t> open(count, 0);
        std::vector<uint8_t> cyclic(count, 0);
        std::vector<int32_t> component;
        // next is the position of the call to follow when the walk comes back to this function,
        // which takes the place of a recursive call's saved state.
        struct Frame
        {
            int32_t function;
            size_t next;
        };
        std::vector<Frame> frames;
        size_t counter = 0;
        auto enter = [&](int32_t f)
        {
            visited[size_t(f)] = 1;
            order[size_t(f)] = low[size_t(f)] = counter++;
            component.push_back(f);
            open[size_t(f)] = 1;
            frames.push_back({f, 0});
        };
        // Starts from each function not yet visited, since no single one need reach all the
        // others.
        for (size_t root = 0; root < count; ++root)
        {
            if (visited[root])
                continue;
            enter(int32_t(root));
            while (!frames.empty())
            {
                const int32_t f = frames.back().function;
                if (frames.back().next < calls[size_t(f)].size())
                {
                    // The position advances before enter() runs, because that pushes a new frame
                    // and may move the vector's storage. For the same reason f is a copy and no
                    // reference to the frame is kept.
                    const int32_t g = calls[size_t(f)][frames.back().next++];
                    // A direct self-call has to be marked here: it forms a component of one
                    // function, which the size test below does not count as a cycle.
                    if (g == f)
                        cyclic[size_t(f)] = 1;
                    if (!visited[size_t(g)])
                        enter(g);
                    else if (open[size_t(g)])
                        low[size_t(f)] = std::min(low[size_t(f)], order[size_t(g)]);
                    continue;
                }
                // With calls 0 to 1, 1 to 2 and 2 to 1, the orders are 0, 1, 2 and function 2 gets
                // low 1. Function 1 then closes with low equal to order and takes 2 with it, so
                // both are marked. Function 0 closes later on its own and stays 0.
                if (low[size_t(f)] == order[size_t(f)])
                {
                    size_t start = component.size();
                    // Needs no lower bound: enter() put f on this list, and it stays there until
                    // its own component is removed.
                    while (component[--start] != f)
                    {
                    }
                    const bool cycle = component.size() - start > 1;
                    for (size_t i = start; i < component.size(); ++i)
                    {
                        // Closing the members keeps later callers from lowering their low through
                        // a finished component, which would wrongly join them to it.
                        open[size_t(component[i])] = 0;
                        if (cycle)
                            cyclic[size_t(component[i])] = 1;
                    }
                    component.resize(start);
                }
                frames.pop_back();
                if (!frames.empty())
                {
                    // Passes the result up to the caller, as a return would. If the component has
                    // just closed, its low is larger than the caller's order, so the minimum
                    // leaves the caller unchanged.
                    const size_t caller = size_t(frames.back().function);
                    low[caller] = std::min(low[caller], low[size_t(f)]);
                }
            }
        }
        return cyclic;
    }
};
} // namespace

// Gives no result of its own: the caller learns of errors from the entries added to the
// diagnostics. The graph is only read.
void validateGraph(const ShaderGraph& graph, ShaderDiagnostics& diagnostics)
{
    Validator(graph, diagnostics).run();
}
} // namespace kesp::GPU::ShaderEmission
