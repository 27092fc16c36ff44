/*
 * Works out which nodes, functions and resources a shader stage needs, and prints the helper
 * functions. Node references are gathered from statement blocks, filtered into valid roots and
 * joined by those in the bodies of called functions; reachableNodes then follows operands from
 * these roots. The varying plan builds on the fragment stage's reachable nodes, and
 * interfaceVaryings turns that plan into the list shared between the stages, so both must be given
 * the same graph.
 */
#include "kesp/gpu/shader/emitter_internal.h"

namespace kesp::GPU::ShaderEmission
{
// Appends raw references in statement order, nested blocks included, with negative entries for
// unused fields, so results must pass through validRoots. Mode 1 leaves out the value of loops at
// any depth. Called functions are not entered.
void blockNodeRefs(const ShaderGraph& graph, int32_t block, int mode, std::vector<int32_t>& out)
{
    // A missing block ends the recursion here, so callers may pass body numbers unchecked.
    if (block < 0 || size_t(block) >= graph.blocks.size())
        return;
    for (const int32_t number : graph.blocks[size_t(block)].statements)
    {
        const ShaderStatement& s = graph.statements[size_t(number)];
        if (!(s.kind == StatementKind::Loop && mode == 1))
            out.push_back(s.value);
        out.push_back(s.index);
        out.push_back(s.index2);
        out.push_back(s.index3);
        out.push_back(s.reserved3);
        out.push_back(s.expected);
        blockNodeRefs(graph, s.body, mode, out);
        blockNodeRefs(graph, s.elseBody, mode, out);
        blockNodeRefs(graph, s.continuing, mode, out);
        // For a Switch, resource is an index into switchCases, not a buffer or texture.
        if (s.kind == StatementKind::Switch && s.resource >= 0 &&
            size_t(s.resource) < graph.switchCases.size())
            for (const auto& c : graph.switchCases[size_t(s.resource)])
                blockNodeRefs(graph, c.body, mode, out);
    }
}

// Drops references outside the node list but keeps order and duplicates; the walks skip repeats
// themselves.
std::vector<uint32_t> validRoots(const ShaderGraph& graph, const std::vector<int32_t>& refs)
{
    std::vector<uint32_t> roots;
    roots.reserve(refs.size());
    for (const int32_t r : refs)
        if (r >= 0 && size_t(r) < graph.nodes.size())
            roots.push_back(uint32_t(r));
    return roots;
}

namespace
{
// Finds called functions depth first. The visited marks are shared by all roots and function
// bodies, so a node is expanded once however often it is used.
struct FunctionWalk
{
    const ShaderGraph& graph;
    std::vector<uint8_t> visitedNodes;
    std::vector<uint8_t> functionState; // 0 unseen, 1 being walked, 2 listed
    std::vector<int32_t> order;

    // Operands go on an explicit stack, so long expressions do not deepen the call stack; only
    // nested function calls recurse.
    void node(uint32_t n)
    {
        std::vector<uint32_t> stack{n};
        while (!stack.empty())
        {
            const uint32_t at = stack.back();
            stack.pop_back();
            // Also catches negative references, which turn into huge unsigned numbers when cast:
            // -1 becomes 4294967295.
            if (at >= graph.nodes.size() || visitedNodes[at])
                continue;
            visitedNodes[at] = 1;
            const ShaderNode& node_ = graph.nodes[at];
            if (node_.kind == NodeKind::FunctionCall)
                function(node_.index);
            // The elements of a constant array are nodes too, but they are not among the operands,
            // so a call inside one would be missed without this.
            if (node_.kind == NodeKind::ConstantArrayRead && node_.index >= 0 &&
                size_t(node_.index) < graph.constantArrays.size())
                for (const int32_t e : graph.constantArrays[size_t(node_.index)].values)
                    stack.push_back(uint32_t(e));
            for (const uint32_t o : node_.operands)
                stack.push_back(o);
        }
    }

    void function(int32_t f)
    {
        // Any state but 0 returns, which covers functions already listed and also those still
        // being walked, so a recursive call cannot loop forever.
        if (f < 0 || size_t(f) >= graph.functions.size() || functionState[size_t(f)])
            return;
        functionState[size_t(f)] = 1;
        std::vector<int32_t> refs;
        blockNodeRefs(graph, graph.functions[size_t(f)].body, 0, refs);
        for (const uint32_t r : validRoots(graph, refs))
            node(r);
        functionState[size_t(f)] = 2;
        // Listed after its body has been walked, so a function comes after those it calls.
        order.push_back(f);
    }
};

// One pass is enough because calledFunctions already includes functions called by other functions.
// It finishes before the loop starts, so growing roots inside the loop does not disturb the
// iteration.
void appendFunctionBodies(const ShaderGraph& graph, std::vector<uint32_t>& roots)
{
    for (const int32_t f : calledFunctions(graph, roots))
    {
        std::vector<int32_t> refs;
        blockNodeRefs(graph, graph.functions[size_t(f)].body, 0, refs);
        for (const uint32_t r : validRoots(graph, refs))
            roots.push_back(r);
    }
}

// A negative node number means the graph does not set that output.
void addOutput(std::vector<uint32_t>& roots, int32_t node)
{
    if (node >= 0)
        roots.push_back(uint32_t(node));
}
} // namespace

// Returns functions called directly or through others, callees first. printFunctions keeps the
// order it is given, so definitions then precede their uses.
std::vector<int32_t> calledFunctions(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    FunctionWalk walk{graph,
                      std::vector<uint8_t>(graph.nodes.size(), 0),
                      std::vector<uint8_t>(graph.functions.size(), 0),
                      {}};
    for (const uint32_t r : roots)
        walk.node(r);
    return walk.order;
}

std::vector<uint32_t> vertexRoots(const ShaderGraph& graph)
{
    std::vector<uint32_t> roots;
    addOutput(roots, graph.positionOutput);
    for (const auto& v : graph.varyings)
        addOutput(roots, v.source);
    std::vector<int32_t> refs;
    blockNodeRefs(graph, graph.vertexBlock, 0, refs);
    for (const uint32_t r : validRoots(graph, refs))
        roots.push_back(r);
    // Comes last because it looks for calls in the roots gathered so far.
    appendFunctionBodies(graph, roots);
    return roots;
}

std::vector<uint32_t> fragmentRoots(const ShaderGraph& graph)
{
    std::vector<uint32_t> roots;
    addOutput(roots, graph.colourOutput);
    addOutput(roots, graph.discardTestNode);
    addOutput(roots, graph.depthOutput);
    addOutput(roots, graph.sampleMaskOutput);
    std::vector<int32_t> refs;
    // The fragment stage's statements are those of block 0, while the vertex stage has a block of
    // its own in vertexBlock.
    blockNodeRefs(graph, 0, 0, refs);
    for (const uint32_t r : validRoots(graph, refs))
        roots.push_back(r);
    appendFunctionBodies(graph, roots);
    return roots;
}

// Nodes come in the order the stack yields them, not by number. Function calls are not followed
// into their bodies, so the roots must already contain those, as vertexRoots and fragmentRoots
// arrange.
std::vector<uint32_t> reachableNodes(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    std::vector<uint8_t> visited(graph.nodes.size(), 0);
    std::vector<uint32_t> out;
    std::vector<uint32_t> stack(roots.begin(), roots.end());
    while (!stack.empty())
    {
        const uint32_t node = stack.back();
        stack.pop_back();
        if (node >= graph.nodes.size() || visited[node])
            continue;
        visited[node] = 1;
        out.push_back(node);
        const ShaderNode& n = graph.nodes[node];
        // A varying arrives already computed by the vertex stage, so it counts as reached but what
        // it was computed from does not.
        if (n.kind == NodeKind::Varying)
            continue;
        if (n.kind == NodeKind::ConstantArrayRead && n.index >= 0 &&
            size_t(n.index) < graph.constantArrays.size())
            for (const int32_t e : graph.constantArrays[size_t(n.index)].values)
                stack.push_back(uint32_t(e));
        for (const uint32_t o : n.operands)
            stack.push_back(o);
    }
    return out;
}

bool stageReadsUniforms(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    for (const uint32_t n : reachableNodes(graph, roots))
        if (graph.nodes[n].kind == NodeKind::Uniform)
            return true;
    return false;
}

// Decides how vertex inputs read by the fragment stage get there. inputToVarying gives each
// input's interface slot, or -1 if the fragment stage does not read it.
VaryingPlan varyingPlan(const ShaderGraph& graph)
{
    VaryingPlan plan;
    plan.inputToVarying.assign(graph.inputTypes.size(), -1);
    std::vector<uint8_t> marked(graph.nodes.size(), 0);
    for (const uint32_t n : reachableNodes(graph, fragmentRoots(graph)))
        if (graph.nodes[n].kind == NodeKind::Input)
            marked[n] = 1;
    // Goes through the marked nodes by number, so slots do not depend on the order of the
    // traversal.
    for (uint32_t node = 0; node < graph.nodes.size(); ++node)
    {
        if (!marked[node])
            continue;
        const int32_t input = graph.nodes[node].index;
        // Several nodes may read the same input; the first settles its slot.
        if (input < 0 || size_t(input) >= plan.inputToVarying.size() ||
            plan.inputToVarying[size_t(input)] >= 0)
            continue;
        // A declared varying that already carries this very node is reused instead of sending the
        // value twice.
        for (size_t v = 0; v < graph.varyings.size(); ++v)
            if (graph.varyings[v].source == int32_t(node))
            {
                plan.inputToVarying[size_t(input)] = int32_t(v);
                break;
            }
        if (plan.inputToVarying[size_t(input)] < 0)
        {
            // Forwarded inputs take the slots after the declared varyings: with two declared, the
            // first gets 2 and the next 3. The slot is computed before the push, which changes the
            // size it depends on.
            plan.inputToVarying[size_t(input)] = int32_t(graph.varyings.size() + plan.forwardedInputs.size());
            plan.forwardedInputs.push_back(input);
        }
    }
    return plan;
}

// The position in this list is the slot number from varyingPlan, so declared varyings must come
// first and forwarded inputs must keep their order.
std::vector<InterfaceVarying> interfaceVaryings(const ShaderGraph& graph, const VaryingPlan& plan)
{
    std::vector<InterfaceVarying> out;
    for (const auto& v : graph.varyings)
        out.push_back({v.type, v.source, -1, v.interpolation});
    for (const int32_t input : plan.forwardedInputs)
    {
        const ShaderType t = graph.inputTypes[size_t(input)];
        // Relies on UInt to Int4 being an unbroken run of the enum. A type inserted there would
        // count as integer and get the other interpolation value.
        const bool integer = t >= Type::UInt && t <= Type::Int4;
        out.push_back({t, -1, input, uint16_t(integer ? 0x0302 : 0)});
    }
    return out;
}

// A struct number takes precedence over the plain type, and a local outside both lists is treated
// as Float.
std::string variableTypeName(const ShaderGraph& graph, uint32_t target, int32_t local)
{
    if (local >= 0 && size_t(local) < graph.variableStructs.size() &&
        graph.variableStructs[size_t(local)] >= 0)
        return structName(graph, graph.variableStructs[size_t(local)]);
    return typeName(target, local >= 0 && size_t(local) < graph.variableTypes.size()
                                ? graph.variableTypes[size_t(local)]
                                : Type::Float);
}

// Metal functions cannot see the entry point's arguments, so what a function uses must be passed
// in. Each item pairs the parameter declaration with the bare name, and declarations and calls
// must follow the same order.
std::vector<FunctionResource> functionResources(const ShaderGraph& graph, int32_t function)
{
    const ResourceUsage usage = functionResourceUsage(graph, function);
    std::vector<FunctionResource> out;
    if (usage.uniforms)
        out.push_back({"constant Uniforms& uniforms", "uniforms"});
    for (size_t i = 0; i < usage.textures.size(); ++i)
    {
        if (!usage.textures[i])
            continue;
        // Access 0 needs both texture and sampler, 4 the sampler alone, and other values the
        // texture alone.
        const int32_t access = graph.textureAccess[i];
        if (access != 4)
            out.push_back({format("{} {}", metalTextureType(graph, int32_t(i)), format("texture{}", i)),
                           format("texture{}", i)});
        if (access == 0 || access == 4)
            out.push_back({"sampler " + format("sampler{}", i), format("sampler{}", i)});
    }
    const bool compute = graph.isComputeGraph();
    for (size_t i = 0; i < usage.buffers.size(); ++i)
        if (usage.buffers[i])
            out.push_back(
                {format("{} {}", metalBufferType(graph, compute ? graph.bufferAccess[i] : 0, int32_t(i)),
                        format("buffer{}", i)),
                 format("buffer{}", i)});
    return out;
}

std::string printFunctions(const ShaderGraph& graph, uint32_t target, const std::vector<int32_t>& functions)
{
    std::string out;
    for (const int32_t f : functions)
    {
        const auto& decl = graph.functions[size_t(f)];
        // Each function gets a fresh emitter, so variables declared in one body do not count as
        // declared in the next.
        StageEmitter emitter(graph, target, {});
        std::string parameters;
        for (const int32_t v : decl.parameters)
        {
            // The signature already declares the parameters; unmarked, the body could declare them
            // again on first assignment.
            emitter.markDeclared(v);
            parameters +=
                format("{}{} v{}", parameters.empty() ? "" : ", ", variableTypeName(graph, target, v), v);
        }
        if (target == kMetal)
            for (const auto& r : functionResources(graph, f))
                parameters += (parameters.empty() ? "" : ", ") + r.declaration;
        std::string returnType = "void";
        if (decl.hasReturn)
            returnType = decl.returnType == Type::Struct ? std::string(structName(graph, decl.returnStruct))
                                                         : typeName(target, decl.returnType);
        const std::string body = emitter.printBlock(decl.body, "    ");
        out += format("{} {}({})\n{{\n{}}}\n\n", returnType, "fn_" + decl.name, parameters, body);
    }
    return out;
}
} // namespace kesp::GPU::ShaderEmission
