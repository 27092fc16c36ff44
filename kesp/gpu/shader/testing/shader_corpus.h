// A corpus of shader graphs that together use every expression kind, statement kind, resource kind and
// SIMD-group operation of the shader language. The tests emit, compile and run them; the benchmark
// times their emission.
#pragma once

#include "kesp/gpu/shader/shader_graph.h"
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kesp::GPU::Corpus
{
// Pairs a printable name with a function that records one complete graph into the ShaderGraph it
// is given. The entry holds no graph itself, so one entry can be built again into another graph.
// The builders below go through Builder for expressions and resources and call the graph directly
// for statements and for outputs. Statements are recorded in call order, so moving a line in a
// builder moves the statement in the shader.
struct Entry
{
    const char* name;
    std::function<void(ShaderGraph&)> build;
};

// Names the entry in test output.
inline void PrintTo(const Entry& entry, std::ostream* out)
{
    *out << entry.name;
}

// Small helpers that keep the graphs below readable.
struct Builder
{
    // Held by reference, not owned: the graph has to outlive the Builder, and every helper changes
    // that one graph.
    ShaderGraph& g;

    // The letter of the helper fixes the literal's type, and the surrounding calls state their
    // types separately. An index needs s.u(1), while arithmetic on an Int variable needs s.i(1).
    Expr f(float x) { return g.expr(g.floatLiteral(x)); }
    Expr h(float x) { return g.expr(g.halfLiteral(x)); }
    Expr u(uint32_t x) { return g.expr(g.uintLiteral(x)); }
    Expr i(int32_t x) { return g.expr(g.intLiteral(x)); }
    Expr b(bool x) { return g.expr(g.boolLiteral(x)); }
    // The parts may be vectors as well as scalars, as long as their components together fill t: a
    // Float2 followed by two floats makes a Float4. Nothing is checked here.
    Expr make(ShaderType t, std::vector<Expr> parts)
    {
        std::vector<uint32_t> nodes;
        for (const auto& p : parts)
            nodes.push_back(p.node);
        return g.expr(g.construct(t, nodes));
    }
    // The result type is the caller's claim and is not derived from the arguments. Conversions
    // also go through here, by using the type's name as the function, as in call(Type::Float,
    // "float", {x}).
    Expr call(ShaderType t, const char* name, std::vector<Expr> args)
    {
        std::vector<uint32_t> nodes;
        for (const auto& a : args)
            nodes.push_back(a.node);
        return g.expr(g.callBuiltin(t, name, nodes));
    }
    // Takes single-character operators such as '%'. Two-character ones such as "&&" or ">>" don't
    // fit in a char and use the string overload below.
    Expr bin(ShaderType t, char op, Expr a, Expr b_) { return g.expr(g.binary(t, op, a.node, b_.node)); }
    Expr bin(ShaderType t, const char* op, Expr a, Expr b_)
    {
        return g.expr(g.binary(t, std::string(op), a.node, b_.node));
    }
    // The default result suits scalar operands. Comparing two Float2 values gives one answer per
    // component, so the caller must pass Type::Bool2 and then fold it with "all" or "any" where
    // one condition is needed.
    Expr cmp(const char* op, Expr a, Expr b_, ShaderType t = Type::Bool)
    {
        return g.expr(g.compare(t, op, a.node, b_.node));
    }
    Expr sel(ShaderType t, Expr c, Expr a, Expr b_) { return g.expr(g.select(t, c.node, a.node, b_.node)); }
    Expr var(int32_t v) { return g.expr(g.readVariable(v)); }
    Expr read(int32_t buffer, Expr index) { return g.expr(g.readBuffer(buffer, index.node)); }
    // dims is one less than the number of grid dimensions: 0 for a linear kernel, 1 for a plane, 2
    // for a volume. component picks one coordinate, and -1 yields the whole vector.
    Expr gid(int32_t dims = 0, int32_t component = 0)
    {
        return g.expr(g.computeBuiltin(NodeKind::GlobalId, dims, component));
    }
    void store(int32_t buffer, Expr index, Expr value) { g.storeBuffer(buffer, {index.node}, {value.node}); }
    // Reserves the variable first and then records its declaration with the initial value, at the
    // current place in the statement list. The returned number is what var and set expect, not an
    // expression node.
    int32_t local(ShaderType t, Expr init)
    {
        const int32_t v = g.declareVariable(t);
        g.declare(v, init.node);
        return v;
    }
    void set(int32_t v, Expr value) { g.assign(v, value.node); }
    // Declares the uniform through the build visitor with a null value, since only the declaration
    // matters here. The number that comes back in the handle is used as an expression node:
    // callers wrap it with g.expr(uint32_t(...)).
    int32_t uniform(const char* name, ShaderType t)
    {
        ShaderBuildVisitor visitor(g);
        ShaderHandle handle;
        visitor.visitUniform(name, t, handle, nullptr);
        return handle.number;
    }
    // Runs one visitor call against the graph and hands back the number it left in the handle. The
    // callback receives both by reference and must fill the handle, as that is the sole result.
    template <typename Visit> int32_t declare(Visit visit)
    {
        ShaderBuildVisitor visitor(g);
        ShaderHandle handle;
        visit(visitor, handle);
        return handle.number;
    }
    // The buffer visits share one signature, so the member function pointer alone selects element
    // type and access. The slice is null because no storage is bound while a graph is being built.
    int32_t buffer(void (ShaderBuildVisitor::*visit)(const char*, ShaderHandle&, const BufferSlice*), const char* name)
    {
        return declare([&](ShaderBuildVisitor& v, ShaderHandle& handle)
                       { (v.*visit)(name, handle, nullptr); });
    }
};

// A textured quad: the off-screen render test draws it on lavapipe.
inline void texturedQuad(ShaderGraph& g)
{
    Builder s{g};
    const int32_t tint = s.uniform("tint", Type::Float4);
    const int32_t image = s.declare(
        [](ShaderBuildVisitor& v, ShaderHandle& h) {
            v.visitTexture2D("image", h, nullptr, Sampler{1, 0, 0});
        });
    // The two inputs differ only in the order of these calls: position is the first vertex input
    // and uv the second, so vertex data has to follow that order.
    const Expr position = ShaderGraph::vertexInput(g, Type::Float2);
    const Expr uv = ShaderGraph::vertexInput(g, Type::Float2);
    // With w equal to 1 the perspective division changes nothing, so the vertex data is already in
    // normalised device coordinates.
    g.positionOutput = s.make(Type::Float4, {position, s.f(0.0f), s.f(1.0f)}).node;
    // The texture is sampled at the interpolated varying, which carries uv from the vertex stage
    // to the fragment stage.
    const Expr vary = g.expr(g.addVarying(Type::Float2, uv.node, 0));
    g.colourOutput = (g.expr(g.sampleTexture(image, vary.node)) * g.expr(uint32_t(tint))).node;
}

// One vertex and fragment pair that combines matrices, an instance input, stage builtins,
// varyings, a constant table, a function, discard and depth output. Nearly every intermediate
// value feeds the colour, some of them multiplied by zero so that they appear in the shader
// without changing the picture.
inline void renderFeatures(ShaderGraph& g)
{
    Builder s{g};
    const Expr m = g.expr(uint32_t(s.uniform("warp", Type::Float3x2)));
    const Expr mvp = g.expr(uint32_t(s.uniform("mvp", Type::Float4x4)));
    const Expr gain = g.expr(uint32_t(s.uniform("gain", Type::Half)));
    const Expr level = g.expr(uint32_t(s.uniform("level", Type::Float)));
    const Expr position = ShaderGraph::vertexInput(g, Type::Float2);
    const Expr colour = ShaderGraph::vertexInput(g, Type::Float4);
    const Expr id = g.expr(g.addInstanceInput(Type::UInt, 1));

    const Expr vertexIndex = g.expr(g.stageBuiltin(StageBuiltinKind::VertexIndex));
    // The factor of zero keeps the vertex index in the position expression while z stays 0, so the
    // geometry doesn't depend on vertex order.
    const Expr lift = s.call(Type::Float, "float", {vertexIndex}) * s.f(0.0f);
    const Expr world = g.expr(
        g.matrixMultiply(Type::Float4, mvp.node, s.make(Type::Float4, {position, lift, s.f(1.0f)}).node));
    g.positionOutput = world.node;
    // This varying and the four after it each pass a different last argument, which selects how
    // the value is carried between the stages. Changing one to match another drops a case from the
    // corpus.
    const Expr smooth = g.expr(g.addVarying(Type::Float4, colour.node, 0));
    const Expr flatPosition = g.expr(g.addVarying(Type::Float2, position.node, 0x0001));
    const Expr flatColour = g.expr(g.addVarying(Type::Float4, world.node, 0x0002));
    const Expr centroid =
        g.expr(g.addVarying(Type::Float2, g.member(Type::Float2, world.node, "xy"), 0x0100));
    const Expr sampled = g.expr(g.addVarying(Type::Float, g.member(Type::Float, world.node, "z"), 0x0201));

    // Fragment stage: a vertex input read directly, a constant table, a pure function, comparisons.
    const uint32_t table =
        g.constantArray(Type::Float, {s.f(0.25f).node, s.f(0.5f).node, s.f(0.75f).node, s.f(1.0f).node});
    // The remainder keeps the index inside the four entries for any instance number: instance 6
    // reads entry 2, which is 0.75.
    const Expr pick = g.expr(g.readConstantArray(int32_t(table), s.bin(Type::UInt, '%', id, s.u(4)).node));
    // What is recorded between beginFunction and endFunction becomes the function's body, not the
    // shader's. Parameters are read like variables, through var, and the number returned here is
    // what callFunction needs later on.
    const int32_t scale = g.beginFunction("scale", Type::Float4, true, true);
    const int32_t c = g.addFunctionParameter(Type::Float4);
    const int32_t k = g.addFunctionParameter(Type::Float);
    g.returnValue(int32_t((s.var(c) * s.var(k)).node));
    g.endFunction();
    // A Float3x2 has three columns of two rows, so it takes a Float3 and gives a Float2. The
    // appended 1 makes the third column a translation.
    const Expr warped =
        g.expr(g.matrixMultiply(Type::Float2, m.node, s.make(Type::Float3, {flatPosition, s.f(1.0f)}).node));
    const Expr bright = s.cmp(">", level, s.f(0.5f));
    // The comparison gives a Bool2, and "all" reduces it to one Bool that is true if both
    // components of warped are below 2.
    const Expr lowBoth = s.call(
        Type::Bool, "all", {s.cmp("<", warped, s.make(Type::Float2, {s.f(2.0f), s.f(2.0f)}), Type::Bool2)});
    // True as soon as one component of centroid is not at least its partner in warped. With
    // centroid (1, 5) and warped (2, 3) the comparison gives (false, true), the negation (true,
    // false), and "any" true.
    const Expr notBoth =
        s.call(Type::Bool, "any",
               {g.expr(g.unary(Type::Bool2, '!', s.cmp(">=", centroid, warped, Type::Bool2).node))});
    const Expr facing = g.expr(g.stageBuiltin(StageBuiltinKind::FrontFacing));
    const Expr fragmentPosition = g.expr(g.stageBuiltin(StageBuiltinKind::FragmentPosition));
    // The product is formed in half precision and widened afterwards, because pick, which it
    // multiplies later, is a Float.
    const Expr halfGain = s.call(Type::Float, "float", {gain * s.h(2.0f)});
    // Indexing a matrix yields a column, here a Float4, and the remainder keeps the index within
    // the four columns of mvp.
    const Expr column =
        g.expr(g.dynamicIndex(Type::Float4, mvp.node, s.bin(Type::UInt, '%', id, s.u(4)).node));
    const Expr chosen =
        s.sel(Type::Float4, s.bin(Type::Bool, "&&", bright, s.bin(Type::Bool, "||", lowBoth, notBoth)),
              smooth, flatColour);
    const Expr base = g.expr(g.callFunction(scale, {chosen.node, (pick * halfGain).node}));
    // The column is scaled by zero, so for finite matrices the dynamic index stays in the shader
    // without affecting the colour. The sampled varying is added to red alone.
    const Expr lit =
        base + column * s.f(0.0f) + s.make(Type::Float4, {sampled, s.f(0.0f), s.f(0.0f), s.f(0.0f)});
    const Expr shaded = s.sel(Type::Float4, facing, lit, lit * s.f(0.5f));
    g.colourOutput = shaded.node;
    // The tested value is the alpha after the facing choice, not before it: an alpha of 0.9 on the
    // halved side becomes 0.45 and lands on the other side of the 0.5 threshold.
    g.discardTestNode = g.member(Type::Float, shaded.node, "w");
    g.discardThreshold = 0.5f;
    // Writes back the fragment's own depth, so the shader has an explicit depth output while the
    // depth stays what rasterisation produced.
    g.depthOutput = g.member(Type::Float, fragmentPosition.node, "z");
}

// Samples, gathers, compares, fetches and measures textures of several kinds in one fragment
// stage. Results are accumulated in sum, and the size queries scale it at the end, so each
// operation contributes to the colour output.
inline void renderTextures(ShaderGraph& g)
{
    Builder s{g};
    // Declares a texture with a null name and the given sampler state. It fits the visits that
    // share this signature; the volume texture takes a kind number and is therefore declared
    // separately.
    auto texture =
        [&](void (ShaderBuildVisitor::*visit)(const char*, ShaderHandle&, Texture*, const Sampler&),
            Sampler sampler)
    {
        return s.declare([&](ShaderBuildVisitor& v, ShaderHandle& h)
                         { (v.*visit)(nullptr, h, nullptr, sampler); });
    };
    const int32_t plain = texture(&ShaderBuildVisitor::visitTexture2D, Sampler{0, 1, 0});
    const int32_t cube = texture(&ShaderBuildVisitor::visitTextureCube, Sampler{1, 0, 0});
    const int32_t shadow = texture(&ShaderBuildVisitor::visitDepth2D, Sampler{0, 0, 1});
    const int32_t layers = texture(&ShaderBuildVisitor::visitTexture2DArray, Sampler{0, 0, 0});
    const int32_t volume = s.declare([](ShaderBuildVisitor& v, ShaderHandle& h)
                                     { v.visitTextureOfKind("volume", 5, h, nullptr, Sampler{}); });
    // A sampler declared apart from any texture. Its number is handed to op with the texture it
    // should be used on, here for compareLevel on depth, whereas the other compare operations pass
    // no sampler.
    const int32_t compareSampler =
        s.declare([](ShaderBuildVisitor& v, ShaderHandle& h) { v.visitSampler("cmp", h, 3, Sampler{}); });
    const int32_t depth = texture(&ShaderBuildVisitor::visitDepth2D, Sampler{1, 0, 0});
    const int32_t plainSampler =
        s.declare([](ShaderBuildVisitor& v, ShaderHandle& h) { v.visitSampler("linear", h, 0, Sampler{}); });
    const int32_t detail = texture(&ShaderBuildVisitor::visitTexture2D, Sampler{1, 0, 0});

    const Expr position = ShaderGraph::vertexInput(g, Type::Float2);
    g.positionOutput = s.make(Type::Float4, {position, s.f(0.0f), s.f(1.0f)}).node;
    const Expr uv = g.expr(g.addVarying(Type::Float2, position.node, 0));
    // The third component is 1, so the cube lookups never receive a zero vector, whatever uv is.
    const Expr direction = s.make(Type::Float3, {uv, s.f(1.0f)});
    const Expr ref = s.f(0.5f);
    // Turns the operand expressions into node numbers for textureOperation. The sampler default of
    // -1 means that no separate sampler is named, and component is set just by the gather call,
    // which returns one channel from several texels.
    auto op = [&](ShaderType t, int32_t tex, const char* mode, std::vector<Expr> operands,
                  int32_t sampler = -1, char component = 'x')
    {
        std::vector<uint32_t> nodes;
        for (const auto& o : operands)
            nodes.push_back(o.node);
        return g.expr(g.textureOperation(t, tex, mode, nodes, sampler, component));
    };
    Expr sum = g.expr(g.sampleTexture(plain, uv.node));
    sum = sum + g.expr(g.sampleTexture(plain, {uv.node, s.f(2.0f).node}, ""));
    sum = sum + op(Type::Float4, plain, "bias", {uv, s.f(0.5f)});
    // The two vectors are explicit derivatives of uv, so the mip level follows from them and not
    // from neighbouring fragments.
    sum = sum + op(Type::Float4, plain, "grad",
                   {uv, s.make(Type::Float2, {s.f(0.1f), s.f(0.0f)}),
                    s.make(Type::Float2, {s.f(0.0f), s.f(0.1f)})});
    sum = sum + op(Type::Float4, plain, "gather", {uv}, -1, 'y');
    sum = sum + op(Type::Float4, detail, "level", {uv, s.f(1.0f)}, plainSampler);
    sum = sum + op(Type::Float4, cube, "level", {direction, s.f(0.0f)});
    sum = sum + op(Type::Float4, cube, "sample", {direction});
    // The comparison result is read through its x member here, while compareLevel below is
    // declared as a plain Float and needs no member access.
    const Expr compared =
        g.expr(g.member(Type::Float, g.sampleTexture(shadow, {uv.node, ref.node}, "compare"), "x"));
    const Expr compareLevel = op(Type::Float, depth, "compareLevel", {uv, ref}, compareSampler);
    const Expr compareGather = op(Type::Float4, shadow, "gatherCompare", {uv, ref});
    // The two single comparisons are added and scale the gathered four, which brings all three
    // depth results into the sum.
    sum = sum + compareGather * (compared + compareLevel);
    sum = sum + g.expr(g.sampleTexture(layers, {uv.node, s.f(1.0f).node}, ""));
    sum = sum + op(Type::Float4, layers, "sample", {uv, s.i(2)});
    sum = sum + op(Type::Float4, volume, "level", {direction, s.f(0.0f)});
    // Fetches and loads address whole texels, so uv is scaled and truncated to integers: (0.5,
    // 0.25) becomes (8, 4).
    const Expr texel = s.call(Type::Int2, "int2", {uv * s.f(16.0f)});
    sum = sum + g.expr(g.fetchTexture(plain, texel.node));
    sum = sum + op(Type::Float4, plain, "load", {texel, s.i(0)});
    // For the array texture the layer comes before the level, so this reads layer 1 at level 0.
    sum = sum + op(Type::Float4, layers, "load", {texel, s.i(1), s.i(0)});
    const Expr size = g.expr(g.textureSize(Type::UInt2, plain, "", {s.u(0).node}));
    const Expr count = g.expr(g.textureSize(Type::UInt, layers, "layers"));
    const Expr levels = g.expr(g.textureSize(Type::UInt, plain, "levels"));
    // The counts are added as unsigned integers and converted once. A texture 16 wide with 5
    // levels, next to an array of 4 layers, gives a factor of 25.
    const Expr extent =
        s.call(Type::Float, "float", {g.expr(g.member(Type::UInt, size.node, "x")) + count + levels});
    g.colourOutput = (sum * extent).node;
}

// Whole-group reduction: each group sums its 64 elements.
inline void reduction(ShaderGraph& g)
{
    Builder s{g};
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitInputBuffer, "values");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "sums");
    const Expr x = s.read(in, s.gid());
    // Recorded outside the condition below, since every invocation has to contribute its element.
    // The result is a variable, read with var, that holds the same sum throughout the group.
    const int32_t sum = g.groupReduce(0, 0, x.node);
    const Expr lid = g.expr(g.computeBuiltin(NodeKind::LocalId, 0, 0));
    const Expr group = g.expr(g.computeBuiltin(NodeKind::GroupId, 0, 0));
    // One invocation per group writes, otherwise all 64 would store to the same slot. Group 2
    // covers elements 128 to 191 and its first invocation writes sums[2].
    g.beginIf(s.cmp("==", lid, s.u(0)).node);
    s.store(out, group, s.var(sum));
    g.endIf();
}

// SIMD-group and whole-group reductions of uint values, both scopes and all three operations.
inline void simdReduction(ShaderGraph& g)
{
    Builder s{g};
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitUIntBuffer, "values");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitUIntBufferRW, "results");
    const Expr gid = s.gid();
    const Expr x = s.read(in, gid);
    // The first argument picks the operation (0 sum, 1 maximum, 2 minimum) and the second the
    // scope, 1 for the SIMD-group and 0 for the whole group. As in the reduction above, these must
    // stay outside the condition.
    const int32_t sum = g.groupReduce(0, 1, x.node);
    const int32_t maximum = g.groupReduce(1, 1, x.node);
    const int32_t minimum = g.groupReduce(2, 0, x.node);
    const Expr lane = g.expr(g.stageBuiltin(StageBuiltinKind::SimdLane));
    // Lane 0 writes on behalf of its SIMD-group, so there is one set of results per SIMD-group,
    // although the minimum covers the whole group.
    g.beginIf(s.cmp("==", lane, s.u(0)).node);
    const Expr group = g.expr(g.simdGroupIndex());
    // Three slots per run of 32 ids: id 64 gives 64 / 32 * 3 = 6, so its results go to slots 6, 7
    // and 8. This layout relies on SIMD-groups of 32 consecutive ids.
    const Expr at = s.bin(Type::UInt, '*', s.bin(Type::UInt, '/', gid, s.u(32)), s.u(3));
    s.store(out, at, s.var(sum));
    s.store(out, s.bin(Type::UInt, '+', at, s.u(1)), s.var(maximum));
    // Adding the SIMD-group index times zero keeps that builtin in the shader and leaves the
    // minimum exact.
    s.store(out, s.bin(Type::UInt, '+', at, s.u(2)), s.var(minimum) + group * s.u(0));
    g.endIf();
}

// 8 x 8 multiply-accumulate: D = A x B + C, with B given as packed binary16 pairs.
inline void matrixMultiply(ShaderGraph& g)
{
    Builder s{g};
    const int32_t a = s.buffer(&ShaderBuildVisitor::visitInputBuffer, "a");
    const int32_t b = s.buffer(&ShaderBuildVisitor::visitUIntBuffer, "bPacked");
    const int32_t c = s.buffer(&ShaderBuildVisitor::visitInputBuffer, "c");
    const int32_t d = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "d");
    g.threadgroupSize = {32, 1, 1};
    // The returned expression is dropped on purpose of the call's side effect: it adds the global
    // id to the graph, although no matrix operation below refers to it.
    s.gid();
    const int32_t ma = g.declareSimdMatrix(0);
    // Declared with a different kind from the other matrices, because its buffer holds packed
    // binary16 pairs and not floats.
    const int32_t mb = g.declareSimdMatrix(1);
    const int32_t mc = g.declareSimdMatrix(0);
    // Offset 0 and a row stride of 8 describe a tightly packed matrix of 64 elements. The loads
    // and the store use the same layout.
    g.simdMatrixLoad(ma, 1, a, s.u(0).node, s.u(8).node);
    g.simdMatrixLoad(mb, 1, b, s.u(0).node, s.u(8).node);
    g.simdMatrixLoad(mc, 1, c, s.u(0).node, s.u(8).node);
    // mc is both the addend and the result, so C must be loaded before this line, and D can be
    // stored only after it.
    g.simdMatrixMultiplyAccumulate(mc, ma, mb);
    g.simdMatrixStore(mc, 1, d, s.u(0).node, s.u(8).node);
    const int32_t scratch = g.declareSimdMatrix(0);
    // Works on a matrix of its own after the store, so the fill is part of the shader without
    // touching D.
    g.simdMatrixFill(scratch, s.f(0.0f).node);
}

// Quantises each element to the nearest binary16 value.
inline void quantize(ShaderGraph& g)
{
    Builder s{g};
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitInputBuffer, "values");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "quantized");
    const Expr gid = s.gid();
    // Values binary16 can hold pass unchanged and others move to a neighbour: 0.1 becomes
    // 0.0999755859375. The output keeps the index of the input.
    s.store(out, gid, s.call(Type::Float, "kespQuantizeToF16", {s.read(in, gid)}));
}

// Loops with a step block, a switch with break and continue through jump variables, a nested switch,
// break-if, array locals and returns; out[i] is computed from i alone.
inline void controlFlow(ShaderGraph& g)
{
    Builder s{g};
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitIntBufferRW, "out");
    const Expr gid = s.gid();
    const Expr n = s.call(Type::Int, "int", {gid});
    const int32_t acc = s.local(Type::Int, s.i(0));
    const int32_t i = s.local(Type::Int, s.i(0));
    // Only element 2 is ever read back, and it is overwritten with 5 just below, so the
    // accumulator sees 5 and not the initial 1.
    const int32_t table = g.declareArrayVariable(Type::Int, 4);
    g.declare(table, s.i(1).node);
    g.assignElement(table, s.i(2).node, s.i(5).node);
    // The bound runs from 3 to 11 passes. Traced for n = 4, the bound is 7 and acc goes 1, 11, 16,
    // 14, 15, 65, 70, where the break-if ends the loop; three doublings then store 560.
    g.beginLoop(s.cmp("<", s.var(i), s.bin(Type::Int, '%', n, s.i(9)) + s.i(3)).node);
    g.beginSwitch(s.bin(Type::Int, '%', s.var(i), s.i(4)).node);
    g.beginCase({0});
    s.set(acc, s.var(acc) + s.i(1));
    // Leaves the switch and goes on to the step block. The step must still run, because i would
    // otherwise stay at 0 and the loop would never end.
    g.continueLoop();
    g.endCase();
    // The second label can't match, as i starts at 0 and only grows. It puts the most negative int
    // in a case label, a value that C-like languages can't write as a simple negated int literal.
    g.beginCase({1, INT32_MIN});
    g.beginSwitch(s.bin(Type::Int, '%', n, s.i(3)).node);
    g.beginCase({2});
    // Ends the whole loop from inside two nested switches, not just the inner switch. For n = 5
    // this happens at i = 1 with acc at 1; the second loop then adds 2 three times and 7 is
    // stored.
    g.breakLoop();
    g.endCase();
    g.beginCase({}, true);
    s.set(acc, s.var(acc) + s.var(i) * s.i(10));
    g.endCase();
    g.endSwitch();
    g.endCase();
    g.beginCase({2});
    s.set(acc, s.var(acc) + g.expr(g.readVariableElement(table, s.i(2).node)));
    g.breakIf(s.cmp(">", s.var(acc), s.i(40)).node);
    g.endCase();
    g.beginCase({}, true);
    s.set(acc, s.var(acc) - s.i(2));
    g.endCase();
    g.endSwitch();
    // Statements from here to endLoop run after each pass, including those cut short by
    // continueLoop, but not after a break.
    g.beginLoopStep();
    s.set(i, s.var(i) + s.i(1));
    g.endLoop();
    const int32_t j = s.local(Type::Int, s.i(0));
    // This loop has no step block, so j is advanced as the last statement of the body, which works
    // because nothing in the body continues early.
    g.beginLoop(s.cmp("<", s.var(j), s.i(3)).node);
    g.beginIf(s.cmp("==", s.bin(Type::Int, '%', n, s.i(2)), s.i(0)).node);
    s.set(acc, s.var(acc) * s.i(2));
    g.beginElse();
    s.set(acc, s.var(acc) + s.bin(Type::Int, ">>", n, s.i(1)));
    g.endIf();
    s.set(j, s.var(j) + s.i(1));
    g.endLoop();
    // The early return skips the final store, so each invocation writes once. For n = 61 the loops
    // leave 160 and -160 is stored.
    g.beginIf(s.cmp(">", n, s.i(60)).node);
    s.store(out, gid, -s.var(acc));
    g.returnValue();
    g.endIf();
    s.store(out, gid, s.var(acc));
}

// Atomics on buffers and threadgroup arrays, typed reads and stores, functions and the other statements.
inline void storage(ShaderGraph& g)
{
    Builder s{g};
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitInputBuffer, "in");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "out");
    const int32_t counters = s.buffer(&ShaderBuildVisitor::visitAtomicUIntBuffer, "counters");
    const int32_t signedCounters = s.buffer(&ShaderBuildVisitor::visitAtomicIntBuffer, "signed");
    const Expr gid = s.gid();
    const Expr lid = g.expr(g.computeBuiltin(NodeKind::LocalId, 0, 0));
    // Plain and atomic threadgroup arrays are declared separately by the last flag. The plain one
    // has 64 slots, one per invocation, which matches a group of 64.
    const int32_t shared = g.declareGroupArray(Type::UInt, 64, false);
    const int32_t sharedAtomic = g.declareGroupArray(Type::Int, 4, true);
    g.storeGroupArray(shared, lid.node, gid.node);
    // Threadgroup memory starts undefined, so the slot is set before the barrier and before any
    // atomic operation on it. Every invocation writes the same 0.
    g.storeGroupArray(sharedAtomic, s.u(0).node, s.i(0).node);
    // Without this barrier an invocation could read its neighbour's slot before the neighbour has
    // written it.
    g.barrier();
    const Expr neighbour = g.expr(
        g.readGroupArray(shared, s.bin(Type::UInt, '%', s.bin(Type::UInt, '+', lid, s.u(1)), s.u(64)).node));
    // Each operation gets its own counter, 0 to 7, so their results don't mix. Operation 8 follows
    // separately, since compare-exchange takes two values and returns two.
    for (int32_t op = 0; op < 8; ++op)
        g.atomic(op, 1, counters, s.u(uint32_t(op)).node, neighbour.node);
    const auto swap = g.atomic(8, 1, counters, s.u(8).node, s.u(1).node, s.u(0).node);
    g.atomic(1, 1, signedCounters, s.u(0).node, s.i(3).node);
    // The second argument names the kind of target: 1 for the buffers above, 0 for a threadgroup
    // array.
    g.atomic(0, 0, sharedAtomic, s.u(0).node, s.i(1).node);
    const Expr loaded = g.expr(g.atomicLoadBuffer(counters, s.u(0).node));
    const Expr groupValue = g.expr(g.readGroupArray(sharedAtomic, s.u(0).node));
    // Reads four consecutive floats as one vector, hence the factor of 4: id 3 covers elements 12
    // to 15. The typed store below uses the same index.
    const Expr vector = g.expr(g.readAs(in, s.bin(Type::UInt, '*', gid, s.u(4)).node, Type::Float4));
    // The function reads the input buffer directly in its body, besides its parameter, so it
    // depends on more than its arguments.
    const int32_t helper = g.beginFunction("weigh", Type::Float, true, false);
    const int32_t p = g.addFunctionParameter(Type::Float4);
    g.returnValue(int32_t((s.call(Type::Float, "dot", {s.var(p), s.var(p)}) * s.read(in, s.u(0))).node));
    g.endFunction();
    // Calls weigh from inside another function, which is why weigh is recorded first: its number
    // is needed to build the call. Its effect is the store, and it returns no value.
    const int32_t logger = g.beginFunction("mark", Type::Float, false, false);
    const int32_t q = g.addFunctionParameter(Type::UInt);
    const int32_t w = g.addFunctionParameter(Type::Float4);
    s.store(out, s.var(q), g.expr(g.callFunction(helper, {s.var(w).node})));
    g.endFunction();
    // The call yields nothing to use in an expression, so evaluate records it as a statement of
    // its own. Without it the call would not be part of the kernel's statements.
    g.evaluate(g.callFunction(logger, {gid.node, vector.node}));
    // Compare-exchange leaves its old value and its success flag in two variables. Both are folded
    // in here with the atomic loads, so that these results reach the output buffer.
    const Expr total = s.call(Type::Float, "float", {loaded + s.var(swap.previous)}) +
                       s.call(Type::Float, "float", {groupValue}) +
                       s.sel(Type::Float, s.var(swap.success), s.f(1.0f), s.f(0.0f));
    g.storeTyped(out, s.bin(Type::UInt, '*', gid, s.u(4)).node, (vector * total).node);
    storeFloat4(g, out, gid, vector);
    const int32_t scratch = g.declareVariable(Type::Float);
    // With a second argument, evaluate puts the result in that variable. scratch is declared
    // without a value, so this has to come before the read below.
    g.evaluate(s.call(Type::Float, "length", {vector}).node, scratch);
    s.store(out, s.bin(Type::UInt, '+', gid, s.u(1)), s.var(scratch) + g.expr(g.gridSize(0)) * s.f(0.0f));
}

// Every helper function of the library and the bit helpers with their vector wrappers.
inline void helpers(ShaderGraph& g)
{
    Builder s{g};
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitUIntBuffer, "in");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "out");
    const Expr gid = s.gid();
    const Expr bits = s.read(in, gid);
    // Scales the input word down to a small non-negative float, for example 1000 to 1.0, which
    // keeps several functions below within their domains.
    const Expr x = s.call(Type::Float, "float", {bits}) * s.f(0.001f);
    const Expr v2 = s.make(Type::Float2, {x, s.f(0.5f)});
    const Expr v4 = s.make(Type::Float4, {x, s.f(0.25f), s.f(-0.5f), s.f(1.0f)});
    Expr acc = s.call(Type::Float2, "kespUnpackHalf2", {bits});
    acc = acc + s.call(Type::Float2, "kespUnpackBFloat16x2", {bits});
    acc = acc + s.call(Type::Float2, "kespUnpackUnorm16x2", {bits}) +
          s.call(Type::Float2, "kespUnpackSnorm16x2", {bits});
    Expr scalar = s.call(Type::Float, "kespErf", {x}) + s.call(Type::Float, "kespErfc", {x});
    // The second operand of the read helpers picks a field of the word: 0 or 1 for the 16-bit
    // formats, 0 to 3 for bytes.
    scalar = scalar + s.call(Type::Float, "kespSaturatingTanh", {x}) +
             s.call(Type::Float, "kespReadHalf", {bits, s.u(1)});
    scalar = scalar + s.call(Type::Float, "kespReadBFloat16", {bits, s.u(0)}) +
             s.call(Type::Float, "kespReadInt8", {bits, s.u(2)});
    scalar = scalar + s.call(Type::Float, "kespReadUInt8", {bits, s.u(3)}) +
             s.call(Type::Float, "log10", {s.f(2.0f) + x});
    // acosh is defined from 1 upwards. Since x is never negative, its argument here is at least 2.
    scalar = scalar + s.call(Type::Float, "asinh", {x}) + s.call(Type::Float, "acosh", {s.f(2.0f) + x});
    // Halving keeps atanh finite while x is below 2, that is for input words below 2000.
    scalar = scalar + s.call(Type::Float, "atanh", {x * s.f(0.5f)}) +
             s.call(Type::Float, "kespQuantizeToF16", {x});
    Expr vec =
        s.call(Type::Float4, "kespUnpackInt8x4", {bits}) + s.call(Type::Float4, "kespUnpackUInt8x4", {bits});
    vec = vec + s.call(Type::Float4, "kespUnpackInt4x4", {bits}) +
          s.call(Type::Float4, "kespUnpackUInt4x4", {bits});
    vec = vec + s.call(Type::Float4, "kespUnpackUnorm8x4", {bits}) +
          s.call(Type::Float4, "kespUnpackSnorm8x4", {bits});
    vec = vec + s.call(Type::Float4, "kespErf", {v4}) + s.call(Type::Float4, "fract", {v4});
    // The packed words are added as unsigned integers. The sum may exceed 32 bits and then wraps,
    // which is well defined and gives the same result each time.
    Expr packed = s.call(Type::UInt, "kespPackHalf2", {v2}) + s.call(Type::UInt, "kespPackBFloat16x2", {v2});
    packed = packed +
             s.call(Type::UInt, "kespPackInt8x4", {s.make(Type::Int4, {s.i(1), s.i(-2), s.i(3), s.i(-4)})});
    packed = packed + s.call(Type::UInt, "kespPackUInt8x4", {s.make(Type::UInt4, {bits, bits, bits, bits})});
    packed =
        packed + s.call(Type::UInt, "kespPackUnorm8x4", {v4}) + s.call(Type::UInt, "kespPackSnorm8x4", {v4});
    packed = packed + s.call(Type::UInt, "kespPackUnorm16x2", {v2}) +
             s.call(Type::UInt, "kespPackSnorm16x2", {v2});
    // The second component is negative, so the signed forms of the bit helpers meet a set sign
    // bit. It is the component that total reads.
    const Expr ints = s.make(Type::Int2, {s.call(Type::Int, "int", {bits}), s.i(-7)});
    // Zero and a lone top bit are the edge cases for counting and searching bits. The z component,
    // the one with the top bit, goes into total.
    const Expr uints = s.make(Type::UInt3, {bits, s.u(0), s.u(0x80000000u)});
    Expr bitsSum =
        s.call(Type::UInt, "kespCountOneBits", {bits}) + s.call(Type::UInt, "kespReverseBits", {bits});
    bitsSum = bitsSum + s.call(Type::UInt, "kespCountLeadingZeros", {bits}) +
              s.call(Type::UInt, "kespCountTrailingZeros", {bits});
    bitsSum = bitsSum + s.call(Type::UInt, "kespFirstLeadingBit", {bits}) +
              s.call(Type::UInt, "kespFirstTrailingBit", {bits});
    // The insert names 28 and 8 for its field, which together reach bit 36 and so past the end of
    // the word. The extract stays inside it.
    bitsSum = bitsSum + s.call(Type::UInt, "kespExtractBits", {bits, s.u(4), s.u(8)}) +
              s.call(Type::UInt, "kespInsertBits", {bits, s.u(5), s.u(28), s.u(8)});
    const Expr intBits = s.call(Type::Int2, "kespCountOneBits", {ints}) +
                         s.call(Type::Int2, "kespExtractBits", {ints, s.u(1), s.u(3)}) +
                         s.call(Type::Int2, "kespInsertBits", {ints, ints, s.u(2), s.u(2)}) +
                         s.call(Type::Int2, "kespFirstLeadingBit", {ints});
    const Expr uintBits = s.call(Type::UInt3, "kespReverseBits", {uints}) +
                          s.call(Type::UInt3, "kespCountLeadingZeros", {uints}) +
                          s.call(Type::UInt3, "kespFirstTrailingBit", {uints});
    // as_type keeps the bits and changes only their type, so 1.0 becomes 0x3F800000, while uint
    // converts the value.
    const Expr asBits = s.call(Type::UInt, "as_type<uint>", {x}) +
                        s.call(Type::UInt, "uint", {s.call(Type::Float, "as_type<float>", {bits})});
    const Expr total =
        s.call(Type::Float, "float",
               {packed + bitsSum + asBits + g.expr(g.member(Type::UInt, uintBits.node, "z"))}) +
        s.call(Type::Float, "float", {g.expr(g.member(Type::Int, intBits.node, "y"))}) + scalar +
        g.expr(g.member(Type::Float, acc.node, "x")) + s.call(Type::Float, "dot", {vec, v4});
    s.store(out, gid,
            total + s.call(Type::Float, "clamp", {x, s.f(0.0f), s.f(1.0f)}) +
                s.call(Type::Float, "atan2", {x, s.f(1.0f)}) + s.call(Type::Float, "rsqrt", {s.f(1.0f) + x}) +
                s.call(Type::Float, "fma", {x, x, x}));
    // The weight is a scalar beside vector operands. In the y component both ends are x, so the
    // blend gives x back, and the second store receives x clamped to the range 0 to 1.
    const Expr mixed = s.call(
        Type::Float3, "mix",
        {s.make(Type::Float3, {x, x, x}), s.make(Type::Float3, {s.f(1.0f), x, s.f(0.0f)}), s.f(0.25f)});
    const Expr clamped = s.call(Type::Float3, "clamp", {mixed, s.f(0.0f), s.f(1.0f)});
    s.store(out, s.bin(Type::UInt, '+', gid, s.u(1)), g.expr(g.member(Type::Float, clamped.node, "y")));
}

// Records in buffers: explicit host layouts with packed members, nested structs, struct locals.
inline void structs(ShaderGraph& g)
{
    Builder s{g};
    // -1 marks a struct that hasn't been declared yet. The callback below fills both numbers in.
    int32_t inner = -1;
    int32_t outer = -1;
    // Passed to both buffer declarations. The guard makes the second call return the existing
    // number, so the two buffers share one record type. Tint is declared before Particle because
    // its number is needed for the nested member.
    auto declareStructs = [&](ShaderGraph& graph)
    {
        if (outer >= 0)
            return outer;
        inner = graph.declareStruct("Tint", {{"rgb", Type::Float3, -1, 0}, {"weight", Type::Float, -1, 12}},
                                    16, true);
        // The offsets are in bytes. velocity fills 16 to 27 and id follows at 28, which works only
        // with a packed three-component vector; tint takes 32 to 47 and spin 48 to 63, closing the
        // 64-byte record.
        outer = graph.declareStruct("Particle",
                                    {{"mass", Type::Float, -1, 0},
                                     {"velocity", Type::Float3, -1, 16},
                                     {"id", Type::UInt, -1, 28},
                                     {"tint", Type::Struct, inner, 32},
                                     {"spin", Type::Float2x2, -1, 48}},
                                    64, true);
        return outer;
    };
    const int32_t particles = s.declare([&](ShaderBuildVisitor& v, ShaderHandle& h)
                                        { v.visitStructBuffer("particles", 0, h, declareStructs, nullptr); });
    const int32_t results = s.declare([&](ShaderBuildVisitor& v, ShaderHandle& h)
                                      { v.visitStructBuffer("results", 1, h, declareStructs, nullptr); });
    const Expr gid = s.gid();
    // Access members: 0 mass, 1 velocity, 2 id, 3 tint, 4 tint.rgb, 5 tint.weight, 6 spin.
    const Expr mass = g.expr(g.readBufferMember(particles, gid.node, 0));
    const Expr velocity = g.expr(g.readBufferMember(particles, gid.node, 1));
    const Expr tint = g.expr(g.readBufferMember(particles, gid.node, 3));
    const Expr weight = g.expr(g.readBufferMember(particles, gid.node, 5));
    const Expr spin = g.expr(g.readBufferMember(particles, gid.node, 6));
    // outer is valid only once a struct buffer has been declared, as the callback sets it; this
    // line can't move above those declarations.
    const int32_t local = g.declareStructVariable(outer);
    g.declare(local, g.readBuffer(particles, gid.node));
    // Changes the local copy alone; the record in the input buffer keeps its mass.
    g.assignMember(local, 0, (mass * weight).node);
    g.assignMember(local, 3, tint.node);
    const Expr turned =
        g.expr(g.matrixMultiply(Type::Float2, spin.node, g.member(Type::Float2, velocity.node, "xy")));
    // Values are listed in declaration order, with the nested tint as one value. The first and
    // fourth come from the local copy, so the new mass is mass times weight.
    const Expr rebuilt = g.expr(g.constructStruct(outer, {g.readVariableMember(local, 0), velocity.node,
                                                          g.readBufferMember(particles, gid.node, 2),
                                                          g.readVariableMember(local, 3), spin.node}));
    g.storeBuffer(results, {gid.node}, {rebuilt.node});
    // Must follow the whole-record store, which would otherwise overwrite it. With mass 2 and
    // weight 0.5 the result holds a mass of 1, while velocity.z receives the original 2.
    g.storeBufferMember(results, gid.node, 1, s.make(Type::Float3, {turned, mass}).node);
    g.storeBufferMember(results, gid.node, 3, g.constructStruct(inner, {velocity.node, weight.node}));
}

// Half arithmetic, half buffers and half uniforms, matrices and their dynamic columns.
inline void halfMath(ShaderGraph& g)
{
    Builder s{g};
    const Expr gain = g.expr(uint32_t(s.uniform("gain", Type::Half)));
    const Expr offset = g.expr(uint32_t(s.uniform("offset", Type::Half2)));
    const Expr frame = g.expr(uint32_t(s.uniform("frame", Type::Half2x3)));
    const int32_t in = s.buffer(&ShaderBuildVisitor::visitHalfBuffer, "in");
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitHalfBufferRW, "out");
    const Expr gid = s.gid();
    const Expr x = s.read(in, gid);
    // The constant is a half literal, so the whole expression stays in half precision.
    const Expr y = x * gain + s.h(0.5f);
    const Expr pair = s.make(Type::Half2, {y, x}) + offset;
    const Expr m = s.make(Type::Half3x2, {pair, pair, s.make(Type::Half2, {s.h(1.0f), s.h(0.0f)})});
    // Three columns of two rows times two columns of three rows leaves a 2 x 2 matrix; the inner
    // sizes, both 3, have to agree.
    const Expr product = g.expr(g.matrixMultiply(Type::Half2x2, m.node, frame.node));
    const Expr sum = product + product;
    const Expr column =
        g.expr(g.dynamicIndex(Type::Half2, sum.node, s.bin(Type::UInt, '%', gid, s.u(2)).node));
    // abs comes first because the square root of a negative component would be NaN.
    const Expr root = s.call(Type::Half, "sqrt",
                             {s.call(Type::Half, "abs", {g.expr(g.member(Type::Half, column.node, "x"))})});
    const Expr floored = s.call(Type::Half, "floor", {root});
    s.store(out, gid, floored + s.call(Type::Half, "asinh", {y}));
    const Expr widened = s.call(Type::Float2x3, "float2x3", {frame});
    // Takes the y component of the second column of the widened matrix and narrows it again, since
    // the output buffer holds halves.
    s.store(out, s.bin(Type::UInt, '+', gid, s.u(1)),
            s.call(Type::Half, "half",
                   {g.expr(g.member(Type::Float, g.dynamicIndex(Type::Float3, widened.node, s.u(1).node),
                                    "y"))}));
}

// Storage textures written, read and measured in a two-dimensional kernel, and a sampled texture.
inline void storageTextures(ShaderGraph& g)
{
    Builder s{g};
    // Kind, format and access are passed on as plain numbers. The access values follow the use
    // below: counts is loaded and written, labels is only loaded, and layers is only measured.
    auto storage = [&](const char* name, int32_t kind, int32_t format, int32_t access)
    {
        return s.declare(
            [&](ShaderBuildVisitor& v, ShaderHandle& h) {
                v.visitDeclaredTexture(name, TextureDeclaration{kind, format, access}, h, nullptr);
            });
    };
    const int32_t target = s.declare([](ShaderBuildVisitor& v, ShaderHandle& h)
                                     { v.visitStorageTexture("target", h, nullptr); });
    const int32_t counts = storage("counts", 0, 6, 3);
    const int32_t labels = storage("labels", 0, 21, 2);
    const int32_t layers = storage("layers", 3, 5, 1);
    const int32_t image = s.declare(
        [](ShaderBuildVisitor& v, ShaderHandle& h) {
            v.visitTexture2D("image", h, nullptr, Sampler{0, 0, 0});
        });
    const Expr x = s.gid(1, 0);
    const Expr y = s.gid(1, 1);
    // The whole coordinate pair serves the loads, while the writes below take x and y separately.
    const Expr xy = s.gid(1, -1);
    auto op = [&](ShaderType t, int32_t tex, const char* mode, std::vector<Expr> operands)
    {
        std::vector<uint32_t> nodes;
        for (const auto& o : operands)
            nodes.push_back(o.node);
        return g.expr(g.textureOperation(t, tex, mode, nodes));
    };
    const Expr count = op(Type::Float4, counts, "load", {xy});
    // Declared as UInt4 because this texture holds unsigned integers; the result must be converted
    // before it meets float values.
    const Expr label = op(Type::UInt4, labels, "load", {xy, s.i(0)});
    const Expr size = g.expr(g.textureSize(Type::UInt2, target, ""));
    const Expr layerCount = g.expr(g.textureSize(Type::UInt, layers, "layers"));
    const Expr labelSize = g.expr(g.textureSize(Type::UInt2, labels, ""));
    // Both sides are converted before dividing, as an integer division would give 0 inside the
    // image. Pixel (4, 2) of an 8 x 8 target gives (0.5, 0.25).
    const Expr uv = s.bin(Type::Float2, '/', s.call(Type::Float2, "float2", {xy}),
                          s.call(Type::Float2, "float2", {size}));
    const Expr sampled = op(Type::Float4, image, "level", {uv, s.f(0.0f)});
    const Expr extra = s.call(Type::Float, "float",
                              {g.expr(g.member(Type::UInt, label.node, "x")) + layerCount +
                               g.expr(g.member(Type::UInt, labelSize.node, "y"))});
    g.writeTexture(target, x.node, y.node, (sampled + count * extra).node);
    // Adds 1 to the red channel of the value loaded from the same pixel, so each run raises it by
    // one.
    g.writeTexture(counts, x.node, y.node,
                   (count + s.make(Type::Float4, {s.f(1.0f), s.f(0.0f), s.f(0.0f), s.f(0.0f)})).node);
}

// Override constants of every kind, with and without defaults.
inline void overrides(ShaderGraph& g)
{
    Builder s{g};
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "out");
    const int32_t enabled = g.declareOverride("enabled", Type::Bool, 1);
    // Defaults are passed as 32-bit patterns whatever the type, so the negative value goes in as
    // its two's complement bits.
    const int32_t tiles = g.declareOverride("tiles", Type::Int, uint32_t(-3));
    const int32_t lanes = g.declareOverride("lanes", Type::UInt, 8);
    float scaleValue = 1.5f;
    uint32_t scaleBits;
    // Copies the bits instead of converting the value: 1.5 is passed as 0x3FC00000, whereas a cast
    // would give 1.
    std::memcpy(&scaleBits, &scaleValue, 4);
    const int32_t scale = g.declareOverride("scale", Type::Float, scaleBits);
    float halfValue = 0.5f;
    uint32_t halfBits;
    std::memcpy(&halfBits, &halfValue, 4);
    // The default of a half constant is given as the bits of a 32-bit float, not as a 16-bit
    // pattern.
    const int32_t bias = g.declareOverride("bias", Type::Half, halfBits);
    // Declared without a default, so a value has to be supplied before the shader can run.
    const int32_t required = g.declareOverride("required", Type::Float);
    const Expr gid = s.gid();
    // With the defaults this is -3 * 1.5 + 8 + 0.5 = 4, plus the value supplied for required.
    const Expr value =
        s.call(Type::Float, "float", {g.expr(g.overrideRef(tiles))}) * g.expr(g.overrideRef(scale)) +
        s.call(Type::Float, "float", {g.expr(g.overrideRef(lanes))}) +
        s.call(Type::Float, "float", {g.expr(g.overrideRef(bias))}) + g.expr(g.overrideRef(required));
    s.store(out, gid, s.sel(Type::Float, g.expr(g.overrideRef(enabled)), value, s.f(0.0f)));
}

// A three-dimensional kernel with an explicit size and the remaining compute builtins.
inline void grid3d(ShaderGraph& g)
{
    Builder s{g};
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitUIntBufferRW, "out");
    g.threadgroupSize = {4, 4, 2};
    const Expr x = s.gid(2, 0);
    const Expr y = s.gid(2, 1);
    const Expr z = s.gid(2, 2);
    const Expr width = g.expr(g.gridSize(0));
    const Expr height = g.expr(g.gridSize(1));
    // Flattens the position row by row and then slice by slice. In a grid 8 wide and 4 high, (1,
    // 2, 3) gives 1 + 8 * (2 + 4 * 3) = 113, so no two invocations share a slot.
    const Expr index =
        s.bin(Type::UInt, '+', x,
              s.bin(Type::UInt, '*', width, s.bin(Type::UInt, '+', y, s.bin(Type::UInt, '*', height, z))));
    const Expr groups = g.expr(g.stageBuiltin(StageBuiltinKind::GroupCount));
    const Expr localIndex = g.expr(g.stageBuiltin(StageBuiltinKind::LocalIndex));
    const Expr simdSize = g.expr(g.stageBuiltin(StageBuiltinKind::SimdSize));
    // Fetches the whole local id and reads x from it, while the group id below asks for its y
    // component directly.
    const Expr lid = g.expr(g.computeBuiltin(NodeKind::LocalId, 2, -1));
    const Expr tgid = g.expr(g.computeBuiltin(NodeKind::GroupId, 2, 1));
    const Expr value = g.expr(g.member(Type::UInt, groups.node, "z")) + localIndex + simdSize +
                       g.expr(g.member(Type::UInt, lid.node, "x")) + tgid;
    s.store(out, index, s.bin(Type::UInt, "<<", value, s.u(1)));
}

// Uniforms of mixed types and precisions, written back one component per element, so the test can
// compare the packed bytes with what the shader reads.
inline void uniformLayout(ShaderGraph& g)
{
    Builder s{g};
    // The order of these declarations is part of the case: scalars, halves and vectors alternate,
    // so alignment gaps depend on it. Reordering them changes the packed bytes.
    const Expr a = g.expr(uint32_t(s.uniform("a", Type::Float)));
    const Expr b = g.expr(uint32_t(s.uniform("b", Type::Half)));
    const Expr c = g.expr(uint32_t(s.uniform("c", Type::Float3)));
    const Expr d = g.expr(uint32_t(s.uniform("d", Type::Float)));
    const Expr e = g.expr(uint32_t(s.uniform("e", Type::Half2)));
    const Expr f = g.expr(uint32_t(s.uniform("f", Type::Float2x3)));
    const Expr h = g.expr(uint32_t(s.uniform("h", Type::UInt)));
    const Expr k = g.expr(uint32_t(s.uniform("k", Type::Float2)));
    const int32_t out = s.buffer(&ShaderBuildVisitor::visitFloatBufferRW, "out");
    const Expr gid = s.gid();
    // A single invocation writes all the slots, because their indices are fixed and don't depend
    // on the id.
    g.beginIf(s.cmp("==", gid, s.u(0)).node);
    std::vector<Expr> values{a,
                             s.call(Type::Float, "float", {b}),
                             c.x(),
                             c.y(),
                             c.z(),
                             d,
                             s.call(Type::Float, "float", {g.expr(g.member(Type::Half, e.node, "x"))}),
                             s.call(Type::Float, "float", {g.expr(g.member(Type::Half, e.node, "y"))})};
    // Appends the matrix column by column after the eight values above, in slots 8 to 13. The y
    // component of column 1 lands in slot 12.
    for (uint32_t col = 0; col < 2; ++col)
    {
        const Expr column = g.expr(g.dynamicIndex(Type::Float3, f.node, s.u(col).node));
        values.push_back(column.x());
        values.push_back(column.y());
        values.push_back(column.z());
    }
    // Stored as a float like the rest, so the integer comes back exactly up to 2 to the power of
    // 24.
    values.push_back(s.call(Type::Float, "float", {h}));
    values.push_back(k.x());
    values.push_back(k.y());
    // The position in the list is the output slot. The 17 values fill slots 0 to 16, and inserting
    // one shifts all that follow.
    for (uint32_t i = 0; i < values.size(); ++i)
        s.store(out, s.u(i), values[i]);
    g.endIf();
}

// Returns the one shared list, built on the first call and kept until the program ends, so
// references to entries stay valid. A new graph takes part only once it is listed here.
inline const std::vector<Entry>& entries()
{
    static const std::vector<Entry> kEntries = {
        {"textured_quad", texturedQuad},
        {"render_features", renderFeatures},
        {"render_textures", renderTextures},
        {"reduction", reduction},
        {"simd_reduction", simdReduction},
        {"matrix_multiply", matrixMultiply},
        {"quantize", quantize},
        {"control_flow", controlFlow},
        {"storage", storage},
        {"helpers", helpers},
        {"structs", structs},
        {"half_math", halfMath},
        {"storage_textures", storageTextures},
        {"overrides", overrides},
        {"grid_3d", grid3d},
        {"uniform_layout", uniformLayout},
    };
    return kEntries;
}
} // namespace kesp::GPU::Corpus
