// Emission time of the shader corpus per target, against the time shaderc takes to compile the emitted
// Vulkan GLSL of the same shaders. Goal: emission under 10 % of compilation.
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"

#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
using namespace kesp::GPU;

std::vector<ShaderGraph> buildCorpus()
{
    std::vector<ShaderGraph> graphs;
    for (const auto& entry : Corpus::entries())
    {
        graphs.emplace_back();
        entry.build(graphs.back());
    }
    return graphs;
}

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
BENCHMARK(emitCorpus)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void shadercCompileCorpus(benchmark::State& state)
{
    struct Stage
    {
        std::string text;
        shaderc_shader_kind kind;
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
            stages.push_back({source.text, shaderc_vertex_shader, "KESP_VERTEX"});
            stages.push_back({source.text, shaderc_fragment_shader, "KESP_FRAGMENT"});
        }
    }
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    for (auto _ : state)
        for (const auto& stage : stages)
        {
            shaderc_compile_options_t options = shaderc_compile_options_initialize();
            shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan,
                                                   shaderc_env_version_vulkan_1_2);
            if (stage.define)
                shaderc_compile_options_add_macro_definition(options, stage.define, std::strlen(stage.define),
                                                             "1", 1);
            shaderc_compilation_result_t result = shaderc_compile_into_spv(
                compiler, stage.text.data(), stage.text.size(), stage.kind, "corpus", "main", options);
            if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success)
                state.SkipWithError(shaderc_result_get_error_message(result));
            benchmark::DoNotOptimize(shaderc_result_get_length(result));
            shaderc_result_release(result);
            shaderc_compile_options_release(options);
        }
    shaderc_compiler_release(compiler);
    state.SetLabel("shaderc, Vulkan GLSL to SPIR-V");
}
BENCHMARK(shadercCompileCorpus)->Unit(benchmark::kMicrosecond);
} // namespace
