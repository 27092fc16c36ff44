// Emission time of the shader corpus per target, against the time shaderc takes to compile the emitted
// Vulkan GLSL of the same shaders. Goal: emission under 10 % of compilation.
// Emission time of generated kernels of 500 to 100,000 nodes per target. Goal: linear, the time per node
// within 1.5x from one size to the next.
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_visitor.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"

#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
using namespace kesp::GPU;

// Builds one graph per corpus entry, in corpus order. Both corpus benchmarks start from this list,
// so emission and compilation are measured on the same shaders.
std::vector<ShaderGraph> buildCorpus()
{
    std::vector<ShaderGraph> graphs;
    for (const auto& entry : Corpus::entries())
    {
        // The graph is built in place in the vector, and the reference from back() is used up
        // before the next emplace_back can reallocate the storage.
        graphs.emplace_back();
        entry.build(graphs.back());
    }
    return graphs;
}

// Graphs are built before the timed loop, so the time covers emission alone. One iteration emits
// the whole corpus once, and bytes adds up over all iterations, which is the total
// SetBytesProcessed expects.
void emitCorpus(benchmark::State& state)
{
    const std::vector<ShaderGraph> graphs = buildCorpus();
    const auto target = uint32_t(state.range(0));
    size_t bytes = 0;
    for (auto _ : state)
        for (const auto& graph : graphs)
        {
            ShaderSource source = ShaderEmission::emit(graph, target);
            bytes += source.text.size();
            benchmark::DoNotOptimize(source);
        }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(target == 0 ? "Metal" : (target == 1 ? "HLSL" : "Vulkan GLSL"));
}
// The argument is the target number handed to emit. The labels in emitCorpus and emitGenerated
// name 0 Metal, 1 HLSL and 2 Vulkan GLSL.
BENCHMARK(emitCorpus)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Emits the corpus for target 2 up front, untimed, then compiles each resulting stage once per
// iteration. A compute graph gives one compilation and a graphics graph two.
void shadercCompileCorpus(benchmark::State& state)
{
    struct Stage
    {
        std::string text;
        shaderc_shader_kind kind;
        // Macro that selects the stage inside the text, or null for compute, where no macro is
        // added.
        const char* define;
    };
    std::vector<Stage> stages;
    for (const auto& graph : buildCorpus())
    {
        const ShaderSource source = ShaderEmission::emit(graph, 2);
        if (source.reflection.isCompute)
            stages.push_back({source.text, shaderc_compute_shader, nullptr});
        else
        {
            // Vertex and fragment stages share one emitted text. The macro decides which half is
            // compiled, so the same string is stored twice with different kinds.
            stages.push_back({source.text, shaderc_vertex_shader, "KESP_VERTEX"});
            stages.push_back({source.text, shaderc_fragment_shader, "KESP_FRAGMENT"});
        }
    }
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    for (auto _ : state)
        for (const auto& stage : stages)
        {
            // Options are made afresh for each stage because the macro differs. Reusing one object
            // would carry KESP_VERTEX over into the fragment compilation.
            shaderc_compile_options_t options = shaderc_compile_options_initialize();
            shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan,
                                                   shaderc_env_version_vulkan_1_2);
            if (stage.define)
                shaderc_compile_options_add_macro_definition(options, stage.define, std::strlen(stage.define),
                                                             "1", 1);
            // The text is passed with its length, and "main" is the entry point for all stage
            // kinds.
            shaderc_compilation_result_t result = shaderc_compile_into_spv(
                compiler, stage.text.data(), stage.text.size(), stage.kind, "corpus", "main", options);
            if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success)
                state.SkipWithError(shaderc_result_get_error_message(result));
            benchmark::DoNotOptimize(shaderc_result_get_length(result));
            // Released after the error message and length have been read, since both belong to the
            // result object.
            shaderc_result_release(result);
            shaderc_compile_options_release(options);
        }
    shaderc_compiler_release(compiler);
    state.SetLabel("shaderc, Vulkan GLSL to SPIR-V");
}
BENCHMARK(shadercCompileCorpus)->Unit(benchmark::kMicrosecond);

// A kernel of about `nodes` nodes in the shape real kernels have: buffer reads, arithmetic on shared
// values, a local accumulated under branches, stores every few steps.
ShaderGraph mixedKernel(size_t nodes)
{
    // The size is tested before each step, so the last step may carry the graph past the requested
    // count.
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle in, out;
    visitor.visitInputBuffer("in", in, nullptr);
    visitor.visitFloatBufferRW("out", out, nullptr);
    const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    const int32_t total = g.declareVariable(Type::Float);
    g.declare(total, g.floatLiteral(0.0f));
    uint32_t previous = g.floatLiteral(1.0f);
    for (uint32_t step = 0; g.nodes.size() < nodes; ++step)
    {
        // The offset cycles through 0 to 63, so step 70 reads at gid + 6.
        const uint32_t at = g.binary(Type::UInt, '+', gid, g.uintLiteral(step % 64));
        const uint32_t x = g.readBuffer(in.number, at);
        const uint32_t scaled = g.binary(Type::Float, '*', x, g.floatLiteral(float(step % 7) + 0.5f));
        const uint32_t value = g.binary(Type::Float, '+', scaled, previous);
        // Steps 0, 4, 8 and so on add to the local inside a branch. Steps 7, 15, 23 and so on
        // store to the output.
        if (step % 4 == 0)
        {
            g.beginIf(g.compare(Type::Bool, ">", value, g.floatLiteral(0.0f)));
            g.assign(total, g.binary(Type::Float, '+', g.readVariable(total), value));
            g.endIf();
        }
        if (step % 8 == 7)
            g.storeBuffer(out.number, {at}, {g.binary(Type::Float, '-', value, g.readVariable(total))});
        // Each value feeds the next step's sum, so the final store after the loop depends on the
        // whole chain of steps.
        previous = value;
    }
    g.storeBuffer(out.number, {gid}, {previous});
    return g;
}

// One expression a hundred thousand levels deep: the shape that used to make emission quadratic.
ShaderGraph chainKernel(size_t nodes)
{
    ShaderGraph g;
    ShaderBuildVisitor visitor(g);
    ShaderHandle out;
    visitor.visitFloatBufferRW("out", out, nullptr);
    const uint32_t gid = g.computeBuiltin(NodeKind::GlobalId, 0, 0);
    uint32_t x = g.floatLiteral(0.0f);
    const uint32_t half = g.floatLiteral(0.5f);
    // Each round wraps x in a multiply and an add, two levels deeper. The value runs 0, 0.5, 0.75,
    // 0.875, but what matters here is the nesting.
    while (g.nodes.size() < nodes)
        x = g.binary(Type::Float, '+', g.binary(Type::Float, '*', x, half), half);
    g.storeBuffer(out.number, {gid}, {x});
    return g;
}

// Shared body of the two generated-kernel benchmarks. It builds the graph once with make, outside
// the timing, and then emits it repeatedly for the chosen target.
void emitGenerated(benchmark::State& state, ShaderGraph (*make)(size_t))
{
    const auto target = uint32_t(state.range(0));
    const ShaderGraph graph = make(size_t(state.range(1)));
    for (auto _ : state)
    {
        ShaderSource source = ShaderEmission::emit(graph, target);
        if (!source.diagnostics.entries.empty())
            state.SkipWithError(source.diagnostics.entries[0].message.c_str());
        benchmark::DoNotOptimize(source);
    }
    // Counts the nodes really in the graph and not the requested number, because the builders can
    // overshoot. Items per second then gives the time per node directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(graph.nodes.size()));
    state.SetLabel(target == 0 ? "Metal" : (target == 1 ? "HLSL" : "Vulkan GLSL"));
}

void emitMixedKernel(benchmark::State& state)
{
    emitGenerated(state, mixedKernel);
}
void emitChain(benchmark::State& state)
{
    emitGenerated(state, chainKernel);
}
// Three targets times four sizes give 12 runs. The first value becomes range(0), the target, and
// the second range(1), the node count.
BENCHMARK(emitMixedKernel)
    ->ArgsProduct({{0, 1, 2}, {500, 5000, 50000, 100000}})
    ->ArgNames({"target", "nodes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(emitChain)
    ->ArgsProduct({{0, 1, 2}, {500, 5000, 50000, 100000}})
    ->ArgNames({"target", "nodes"})
    ->Unit(benchmark::kMillisecond);
} // namespace
