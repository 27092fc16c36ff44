/*
 * Prints a complete render shader, vertex and fragment stage, as one text in Metal, HLSL or GLSL.
 * makeRenderEmitter first works out which values cross between the stages and which nodes each
 * stage starts from; printRender then writes preamble, interface structs, resources and functions,
 * and wraps the bodies that the emitter's methods print. Both stages number the crossing values by
 * their place in the same interface list, which keeps them matched. Returns inside a body go
 * through a callback, so an early return writes the same outputs as the end of the stage.
 */
#include "kesp/gpu/shader/emitter_internal.h"

namespace kesp::GPU::ShaderEmission
{
namespace
{
const std::string kIndent = "    ";

// The low byte holds the interpolation mode and the high byte the sampling place; zero in either
// prints nothing. For example 0x0201 gives "noperspective sample " and 0x0102 gives "flat centroid
// " in GLSL. Each word ends in a space so the type can follow directly.
std::string qualifierPrefix(uint32_t target, uint16_t interpolation)
{
    const int low = interpolation & 0xff;
    const int high = interpolation >> 8;
    std::string out;
    if (low == 1)
        out += "noperspective ";
    else if (low == 2)
        out += target == kGlsl ? "flat " : "nointerpolation ";
    if (high == 1)
        out += "centroid ";
    else if (high == 2)
        out += "sample ";
    return out;
}

// Reads the same two bytes, but Metal takes one attribute that joins mode and place, so 0x0101
// becomes centroid_no_perspective. A flat value is not interpolated, so its high byte is ignored.
std::string metalInterpolation(uint16_t interpolation)
{
    const int low = interpolation & 0xff;
    const int high = interpolation >> 8;
    if (low == 2)
        return " [[flat]]";
    const bool p = low == 1;
    if (high == 2)
        return p ? " [[sample_no_perspective]]" : " [[sample_perspective]]";
    if (high == 1)
        return p ? " [[centroid_no_perspective]]" : " [[centroid_perspective]]";
    // Perspective-correct interpolation at the centre is Metal's default and needs no attribute.
    if (high == 0)
        return p ? " [[center_no_perspective]]" : "";
    return "";
}

// Fragment inputs that Metal and HLSL take as parameters; bit is the position in the graph's
// builtinBits. GLSL has no column, as it offers these as built-in variables. Bits 1 and 2 belong
// to the vertex stage and are tested in printRender.
struct FragmentBuiltin
{
    int bit;
    const char* declaration;
    const char* metal;
    const char* hlsl;
};

constexpr FragmentBuiltin kFragmentBuiltins[] = {
    {3, "bool frontFacing", "[[front_facing]]", ": SV_IsFrontFace"},
    {4, "uint sampleIndex", "[[sample_id]]", ": SV_SampleIndex"},
    {5, "uint sampleMaskIn", "[[sample_mask]]", ": SV_Coverage"},
};

// Returns one flag per buffer, set if a read of it can be reached from the given roots. Going by
// the roots of one stage keeps buffers of the other stage out of its parameter list.
std::vector<uint8_t> buffersRead(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    std::vector<uint8_t> read(graph.bufferAccess.size(), 0);
    for (const uint32_t n : reachableNodes(graph, roots))
    {
        const ShaderNode& node = graph.nodes[n];
        if ((node.kind == NodeKind::BufferRead || node.kind == NodeKind::TypedBufferRead) &&
            node.index >= 0 && size_t(node.index) < read.size())
            read[size_t(node.index)] = 1;
    }
    return read;
}

// Returns a bit per texture slot that the stage can reach. A comparing sample names two slots, the
// texture in index and a second one in aux0: index 2 with aux0 5 gives the mask 0x24.
uint32_t texturesUsed(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    uint32_t used = 0;
    for (const uint32_t n : reachableNodes(graph, roots))
    {
        const ShaderNode& node = graph.nodes[n];
        if (node.kind != NodeKind::TextureSample && node.kind != NodeKind::TextureFetch &&
            node.kind != NodeKind::TextureSampleCompare && node.kind != NodeKind::TextureSize)
            continue;
        // The mask has 32 bits, and shifting by 32 or more is undefined, so higher slots are left
        // out.
        if (node.index >= 0 && node.index < 32)
            used |= 1u << node.index;
        if (node.kind == NodeKind::TextureSampleCompare && node.aux0 >= 0 && node.aux0 < 32)
            used |= 1u << node.aux0;
    }
    return used;
}

std::string metalTextureParameter(const ShaderGraph& graph, size_t i)
{
    // Access 4 marks a slot that is a sampler without a texture, and access 0 a texture that
    // brings its own sampler under the same number. Other values give the texture alone.
    if (graph.textureAccess[i] == 4)
        return format(",\n    sampler sampler{} [[sampler({})]]", i, i);
    std::string out =
        format(",\n    {} texture{} [[texture({})]]", metalTextureType(graph, int32_t(i)), i, i);
    if (graph.textureAccess[i] == 0)
        out += format(",\n    sampler sampler{} [[sampler({})]]", i, i);
    return out;
}

// Buffer i is bound at slot i + 24, so buffer 2 becomes [[buffer(26)]]. In Metal, vertex buffers
// and uniforms use the same slot numbers, 0 to 15 and 16 here, so the host side and this offset
// must change together.
std::string metalBufferParameters(const ShaderGraph& graph, const std::vector<uint32_t>& roots)
{
    std::string out;
    const auto read = buffersRead(graph, roots);
    for (size_t i = 0; i < read.size(); ++i)
        if (read[i])
            out +=
                format(",\n    {} buffer{} [[buffer({})]]", metalBufferType(graph, 0, int32_t(i)), i, i + 24);
    return out;
}

// Called with "out" for the vertex stage and "in" for the fragment stage. Location, type and
// qualifiers come from the same list both times, so the two declarations agree as GLSL requires.
std::string glslVaryings(const RenderShaderEmitter& e, const char* direction)
{
    std::string out;
    for (size_t i = 0; i < e.interface.size(); ++i)
        out += format("layout(location = {}) ", i) +
               format("{}{}{} {} vary{};\n", "", qualifierPrefix(kGlsl, e.interface[i].interpolation),
                      direction, typeName(kGlsl, e.interface[i].type), i);
    return out;
}

// Structs are read as raw bytes, and halves are declared as uint, so the code that reads them has
// to unpack them.
std::string hlslBufferElement(const ShaderGraph& graph, size_t i)
{
    if (graph.bufferStructs[i] >= 0)
        return "ByteAddressBuffer";
    const ShaderType e = graph.bufferElementTypes[i];
    if (e == Type::UInt || e == Type::Half)
        return "StructuredBuffer<uint>";
    if (e == Type::Int)
        return "StructuredBuffer<int>";
    return "StructuredBuffer<float>";
}
} // namespace

// Collects what both stages need before any text is printed. The emitter keeps a pointer to the
// graph, so the graph must outlive it and stay unchanged while it is in use.
RenderShaderEmitter makeRenderEmitter(const ShaderGraph& graph, uint32_t target)
{
    RenderShaderEmitter e;
    e.graph = &graph;
    e.target = target;
    e.plan = varyingPlan(graph);
    e.interface = interfaceVaryings(graph, e.plan);
    // The output roots are just the values written at the end of the vertex stage. They are kept
    // apart from vertexRoots, which is used to find the constants, resources and functions of the
    // stage.
    if (graph.positionOutput >= 0)
        e.vertexOutputRoots.push_back(uint32_t(graph.positionOutput));
    for (const auto& v : graph.varyings)
        if (v.source >= 0)
            e.vertexOutputRoots.push_back(uint32_t(v.source));
    e.vertexRoots = vertexRoots(graph);
    e.fragmentRoots = fragmentRoots(graph);
    return e;
}

// Decides whether the fragment stage returns a struct or a plain colour. The struct declaration,
// the return type, early returns and the end of the function all ask here, so they cannot
// disagree.
bool RenderShaderEmitter::hasFragmentOut() const
{
    return graph->depthOutput >= 0 || graph->sampleMaskOutput >= 0;
}

// Writes the outputs but no return, because callers finish differently: the early return adds its
// own, and printRender adds the one at the end. For Metal and HLSL it also declares the variable
// output, so it can appear once per scope.
std::string RenderShaderEmitter::vertexEpilogue(const StageEmitter& stage, const std::string& I) const
{
    const std::string P =
        graph->positionOutput >= 0 ? stage.value(uint32_t(graph->positionOutput)) : "float4(0.0)";
    std::string out;
    const bool glsl = target == kGlsl;
    if (glsl)
        out = format("{}gl_Position = {};\n", I, P);
    else
        out = format("{}VertexOut output;\n{}output.position = {};\n", I, I, P);
    for (size_t i = 0; i < interface.size(); ++i)
    {
        // A varying with a source node gets that node's value. One without passes a vertex input
        // straight through, as when the fragment stage uses an attribute that the vertex stage
        // does not change.
        const auto& v = interface[i];
        std::string value;
        if (v.source >= 0)
            value = stage.value(uint32_t(v.source));
        else
            value = glsl ? format("attr{}", v.input) : format("input.a{}", v.input);
        out += format("{}{}{} = {};\n", I, glsl ? "vary" : "output.v", i, value);
    }
    return out;
}

// Empty when the graph has no test. Otherwise the fragment is dropped if the value is below the
// threshold; an equal value is kept.
std::string RenderShaderEmitter::discardTest(const StageEmitter& stage, const std::string& I) const
{
    if (graph->discardTestNode < 0)
        return {};
    return format("{}if ({} < {})\n{}{}{}\n", I, stage.value(uint32_t(graph->discardTestNode)),
                  floatText(graph->discardThreshold), I, kIndent,
                  target == kMetal ? "discard_fragment();" : "discard;");
}

// GLSL writes to global outputs, so no variable is declared and nothing needs returning. The other
// targets fill a local struct whose depth and mask members exist under the same conditions as in
// the declaration in printRender.
std::string RenderShaderEmitter::fragmentOutputs(const StageEmitter& stage, const std::string& I) const
{
    const std::string colour =
        graph->colourOutput >= 0 ? stage.value(uint32_t(graph->colourOutput)) : "float4(0.0)";
    std::string out;
    if (target == kGlsl)
    {
        out = format("{}fragColor = {};\n", I, colour);
        if (graph->depthOutput >= 0)
            out += format("{}gl_FragDepth = {};\n", I, stage.value(uint32_t(graph->depthOutput)));
        // The GLSL mask is an array of signed ints, hence element 0 and the conversion.
        if (graph->sampleMaskOutput >= 0)
            out +=
                format("{}gl_SampleMask[0] = int({});\n", I, stage.value(uint32_t(graph->sampleMaskOutput)));
        return out;
    }
    out = format("{}FragmentOut output;\n{}output.color = {};\n", I, I, colour);
    if (graph->depthOutput >= 0)
        out += format("{}output.depth = {};\n", I, stage.value(uint32_t(graph->depthOutput)));
    if (graph->sampleMaskOutput >= 0)
        out += format("{}output.sampleMask = {};\n", I, stage.value(uint32_t(graph->sampleMaskOutput)));
    return out;
}

// The text for a return in the middle of the fragment body. The discard test comes first, so
// leaving early does not skip it.
std::string RenderShaderEmitter::fragmentReturn(const StageEmitter& stage, const std::string& I) const
{
    std::string out = discardTest(stage, I);
    if (target == kGlsl)
        return out + fragmentOutputs(stage, I) + I + "return;\n";
    if (!hasFragmentOut())
        return out + format("{}return {};\n", I, stage.value(uint32_t(graph->colourOutput)));
    // The extra braces give output a scope of its own. Without them it would clash with another
    // one declared in the same block, such as that at the end of the function.
    const std::string J = I + kIndent;
    return out + I + "{\n" + fragmentOutputs(stage, J) + J + "return output;\n" + I + "}\n";
}

// Prints the body up to the filled outputs; printRender adds the final return and the closing
// brace. The callback refers to this emitter, which is fine because the stage does not outlive the
// call.
std::string RenderShaderEmitter::printVertexBody() const
{
    StageEmitter stage(*graph, target, {});
    stage.outputRoots = vertexOutputRoots;
    stage.printReturn = [this](const StageEmitter& s, const std::string& I)
    {
        if (target == kGlsl)
            return vertexEpilogue(s, I) + I + "return;\n";
        const std::string J = I + kIndent;
        return I + "{\n" + vertexEpilogue(s, J) + J + "return output;\n" + I + "}\n";
    };
    // Constant arrays come first, since statements may index them, and are looked up from the
    // wider vertexRoots. The temporaries for the outputs come after the block, so they see the
    // variables as the statements left them.
    std::string out = stage.printConstantArrays(vertexRoots, kIndent);
    out += stage.printBlock(graph->vertexBlock, kIndent);
    out += stage.printStageTemporaries(vertexOutputRoots, kIndent);
    return out + vertexEpilogue(stage, kIndent);
}

// Unlike the vertex stage, this one passes a map from inputs to varyings, because a fragment
// cannot read a vertex attribute and has to use the value handed over.
std::string RenderShaderEmitter::printFragmentBody() const
{
    StageEmitter stage(*graph, target, plan.inputToVarying);
    // Unset outputs are -1 and are skipped; converted to unsigned they would turn into a huge node
    // number.
    for (const int32_t n :
         {graph->colourOutput, graph->discardTestNode, graph->depthOutput, graph->sampleMaskOutput})
        if (n >= 0)
            stage.outputRoots.push_back(uint32_t(n));
    stage.printReturn = [this](const StageEmitter& s, const std::string& I) { return fragmentReturn(s, I); };
    std::string out = stage.printConstantArrays(fragmentRoots, kIndent);
    // Block 0 holds the fragment statements, while the vertex stage has its own block number in
    // the graph.
    out += stage.printBlock(0, kIndent);
    out += stage.printStageTemporaries(stage.outputRoots, kIndent);
    // Follows the temporaries because its expression may name them, and precedes the outputs so
    // that a dropped fragment writes none.
    out += discardTest(stage, kIndent);
    if (target == kGlsl)
        return out + fragmentOutputs(stage, kIndent);
    // Without depth or mask the colour expression is returned directly, so printRender must not
    // add a return in this case.
    if (!hasFragmentOut())
        return out + format("    return {};\n", stage.value(uint32_t(graph->colourOutput)));
    return out + fragmentOutputs(stage, kIndent);
}

// Appends to out in the order the languages need: types, then resources, then the functions that
// use them, then the two entry points.
void printRender(std::string& out, const RenderShaderEmitter& e)
{
    const ShaderGraph& graph = *e.graph;
    const uint32_t target = e.target;
    out += printPreamble(graph, target);

    if (target != kGlsl)
    {
        out += "struct VertexIn\n{\n";
        for (size_t i = 0; i < graph.inputTypes.size(); ++i)
            out += format("    {} a{}{};\n", typeName(target, graph.inputTypes[i]), i,
                          target == kMetal ? format(" [[attribute({})]]", i) : format(" : TEXCOORD{}", i));
        out += "};\n\nstruct VertexOut\n{\n";
        out += format("    float4 position{};\n", target == kMetal ? " [[position]]" : " : SV_Position");
        // The index i gives both the member name and the HLSL semantic, so v2 is TEXCOORD2. The
        // same struct is the output of one stage and the input of the other.
        for (size_t i = 0; i < e.interface.size(); ++i)
        {
            const auto& v = e.interface[i];
            if (target == kMetal)
                out += format("    {}{} v{}{};\n", "", typeName(target, v.type), i,
                              metalInterpolation(v.interpolation));
            else
                out += format("    {}{} v{}{};\n", qualifierPrefix(target, v.interpolation),
                              typeName(target, v.type), i, format(" : TEXCOORD{}", i));
        }
        out += "};\n\n";
        // Printed just when depth or mask is written; otherwise the fragment function returns
        // float4 and has no use for the struct.
        if (e.hasFragmentOut())
        {
            out += "struct FragmentOut\n{\n";
            out += target == kMetal ? "    float4 color [[color(0)]];\n" : "    float4 color : SV_Target;\n";
            if (graph.depthOutput >= 0)
                out +=
                    target == kMetal ? "    float depth [[depth(any)]];\n" : "    float depth : SV_Depth;\n";
            if (graph.sampleMaskOutput >= 0)
                out += target == kMetal ? "    uint sampleMask [[sample_mask]];\n"
                                        : "    uint sampleMask : SV_Coverage;\n";
            out += "};\n\n";
        }
    }

    if (!graph.uniformTypes.empty())
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < graph.uniformTypes.size(); ++i)
            names.push_back(format("u{}", i));
        out += printUniformBlock(target, graph.uniformTypes, names, 0);
    }

    if (target == kGlsl)
    {
        // Texture i gets binding i + 8 and buffer i gets i + 24. Both share one range of numbers,
        // so they stay apart as long as there are at most 16 textures.
        for (size_t i = 0; i < graph.textureAccess.size(); ++i)
            out += glslTextureDeclaration(graph, int32_t(i), int32_t(i + 8));
        if (!graph.textureAccess.empty())
            out += "\n";
        for (size_t i = 0; i < graph.bufferAccess.size(); ++i)
            out += glslBufferDeclaration(graph, 0, int32_t(i), int32_t(i + 24));
        if (!graph.bufferAccess.empty())
            out += "\n";
    }
    else if (target == kHlsl)
    {
        for (size_t i = 0; i < graph.textureAccess.size(); ++i)
        {
            // A lone sampler is declared with its own type, as HLSL has a separate one for
            // comparing samplers. Samplers count in s registers, while textures and buffers share
            // the t registers, textures from t0 and buffers from t8.
            if (graph.textureAccess[i] == 4)
                out += format("{} sampler{} : register(s{});\n",
                              isComparisonSampler(graph.textureSamplers[i]) ? "SamplerComparisonState"
                                                                            : "SamplerState",
                              i, i + 8);
            else
                out += format("{} texture{} : register(t{});\n", hlslTextureType(graph, int32_t(i)), i, i);
        }
        out += hlslSamplerStates(graph);
        if (!graph.textureAccess.empty())
            out += "\n";
        for (size_t i = 0; i < graph.bufferAccess.size(); ++i)
            out += format("{} buffer{} : register(t{});\n", hlslBufferElement(graph, i), i, i + 8);
        if (!graph.bufferAccess.empty())
            out += "\n";
    }

    if (target != kGlsl)
    {
        // Both stages share one compilation in Metal and HLSL, so functions called by either are
        // gathered in one list and printed once. GLSL prints them inside each stage's #ifdef
        // instead.
        std::vector<uint32_t> both = e.vertexRoots;
        both.insert(both.end(), e.fragmentRoots.begin(), e.fragmentRoots.end());
        out += printFunctions(graph, target, calledFunctions(graph, both));
    }

    // Vertex stage.
    const bool uniforms = !graph.uniformTypes.empty();
    if (target == kMetal)
    {
        out += "vertex VertexOut vertexMain(VertexIn input [[stage_in]]";
        // Bit 1 asks for the vertex id and bit 2 for the instance id; without the bit the
        // parameter is left out.
        if (graph.builtinBits & (1u << 1))
            out += ", uint vertexId [[vertex_id]]";
        if (graph.builtinBits & (1u << 2))
            out += ", uint instanceId [[instance_id]]";
        // Metal has no global resources, so the uniforms must be a parameter, and it is added just
        // for a stage that reads them.
        if (uniforms && stageReadsUniforms(graph, e.vertexRoots))
            out += format("{}constant Uniforms& uniforms [[buffer({})]]", ", ", 16);
        // The vertex function takes the textures its roots reach. The loop stops at 32 because the
        // mask has no further bits.
        const uint32_t used = texturesUsed(graph, e.vertexRoots);
        for (size_t i = 0; i < graph.textureAccess.size() && i < 32; ++i)
            if (used & (1u << i))
                out += metalTextureParameter(graph, i);
        out += metalBufferParameters(graph, e.vertexRoots) + ")\n{\n";
    }
    else if (target == kHlsl)
    {
        out += "VertexOut vertexMain(VertexIn input";
        if (graph.builtinBits & (1u << 1))
            out += ", uint vertexId : SV_VertexID";
        if (graph.builtinBits & (1u << 2))
            out += ", uint instanceId : SV_InstanceID";
        out += ")\n{\n";
    }
    else
    {
        // Both GLSL stages are in one text, each with its own main. The caller defines KESP_VERTEX
        // or KESP_FRAGMENT to compile one of them.
        out += "#ifdef KESP_VERTEX\n";
        for (size_t i = 0; i < graph.inputTypes.size(); ++i)
            out += format("{}in {} attr{};\n", format("layout(location = {}) ", i),
                          typeName(kGlsl, graph.inputTypes[i]), i);
        out += glslVaryings(e, "out") + "\n";
        out += printFunctions(graph, target, calledFunctions(graph, e.vertexRoots));
        out += "void main()\n{\n";
    }
    out += e.printVertexBody();
    // The body has filled output for Metal and HLSL, so the return goes here; the GLSL main
    // returns nothing and closes its #ifdef.
    out += target == kGlsl ? "}\n#endif\n\n" : "    return output;\n}\n\n";

    // Fragment stage.
    const std::string R = e.hasFragmentOut() ? "FragmentOut" : "float4";
    if (target == kMetal)
    {
        out += format("fragment {} fragmentMain(VertexOut input [[stage_in]]", R);
        for (const auto& b : kFragmentBuiltins)
            if (graph.builtinBits & (1u << b.bit))
                out += format("{}{} {}", ",\n    ", b.declaration, b.metal);
        if (uniforms && stageReadsUniforms(graph, e.fragmentRoots))
            out += format("{}constant Uniforms& uniforms [[buffer({})]]", ",\n    ", 16);
        // Takes every texture slot, used or not, unlike the vertex function above.
        for (size_t i = 0; i < graph.textureAccess.size(); ++i)
            out += metalTextureParameter(graph, i);
        out += metalBufferParameters(graph, e.fragmentRoots) + ")\n{\n";
    }
    else if (target == kHlsl)
    {
        out += format("{} fragmentMain(VertexOut input", R);
        for (const auto& b : kFragmentBuiltins)
            if (graph.builtinBits & (1u << b.bit))
                out += format("{}{} {}", ", ", b.declaration, b.hlsl);
        out += ")";
        // A plain float4 needs the target semantic on the function itself; FragmentOut carries the
        // semantics on its members.
        if (!e.hasFragmentOut())
            out += " : SV_Target";
        out += "\n{\n";
    }
    else
    {
        out += "#ifdef KESP_FRAGMENT\n";
        out += glslVaryings(e, "in");
        // The colour goes to location 0, matching color(0) in the Metal struct.
        out += format("layout(location = {}) ", 0) + "out vec4 fragColor;\n\n";
        out += printFunctions(graph, target, calledFunctions(graph, e.fragmentRoots));
        out += "void main()\n{\n";
    }
    out += e.printFragmentBody();
    // Three endings to match printFragmentBody: GLSL has written its globals, a plain colour has
    // already been returned, and just the struct still needs its return.
    if (target == kGlsl)
        out += "}\n#endif\n";
    else if (!e.hasFragmentOut())
        out += "}\n";
    else
        out += "    return output;\n}\n";
}
} // namespace kesp::GPU::ShaderEmission
