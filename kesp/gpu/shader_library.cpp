#include "kesp/gpu/shader_library.h"

#include "kesp/gpu/vulkan_internal.h"

#include <shaderc/shaderc.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

namespace kesp::GPU
{
namespace
{
ShaderLibrary::Compiler& injectedCompiler()
{
    static ShaderLibrary::Compiler compiler;
    return compiler;
}

std::function<Time::MS(int)>& retryPause()
{
    static std::function<Time::MS(int)> pause;
    return pause;
}

ShaderLibrary::CompileResult shadercCompile(const std::string& text, ShaderStage stage)
{
    // One compiler per thread: shaderc's compiler object is not shared across threads.
    thread_local shaderc::Compiler compiler;
    shaderc::CompileOptions options;
    options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    options.SetOptimizationLevel(shaderc_optimization_level_performance);
    shaderc_shader_kind kind = shaderc_glsl_compute_shader;
    if (stage == ShaderStage::vertex)
    {
        options.AddMacroDefinition("KESP_VERTEX");
        kind = shaderc_glsl_vertex_shader;
    }
    else if (stage == ShaderStage::fragment)
    {
        options.AddMacroDefinition("KESP_FRAGMENT");
        kind = shaderc_glsl_fragment_shader;
    }
    const auto result = compiler.CompileGlslToSpv(text, kind, "kesp", "main", options);
    ShaderLibrary::CompileResult out;
    out.log = result.GetErrorMessage();
    const auto status = result.GetCompilationStatus();
    if (status != shaderc_compilation_status_success)
    {
        out.failed = true;
        out.internalError = status == shaderc_compilation_status_internal_error;
        return out;
    }
    out.spirv.assign(result.cbegin(), result.cend());
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isTransient(const ShaderLibrary::CompileResult& r)
{
    if (r.log.empty() && !r.internalError)
        return true;
    if (lower(r.log).find("error:") != std::string::npos)
        return false;
    return r.internalError;
}

const std::vector<uint32_t> noWords;
} // namespace

void ShaderLibrary::setCompilerForTesting(Compiler compiler)
{
    injectedCompiler() = std::move(compiler);
}

void ShaderLibrary::setRetryPauseForTesting(std::function<Time::MS(int attempt)> pause)
{
    retryPause() = std::move(pause);
}

std::optional<std::vector<uint32_t>> compileWithRetries(const std::string& description,
                                                        const std::function<ShaderLibrary::CompileResult()>& run,
                                                        std::string& lastLog)
{
    constexpr int attempts = 3;
    for (int n = 1; n <= attempts; ++n)
    {
        ShaderLibrary::CompileResult r = run();
        lastLog = r.log;
        if (!r.failed)
            return std::move(r.spirv);
        const bool retrying = isTransient(r) && n < attempts;
        std::string suffix;
        if (n > 1 || retrying)
            suffix = " (attempt " + std::to_string(n) + " of " + std::to_string(attempts) +
                     (retrying ? ", retrying)" : ")");
        const std::string details =
            r.log.empty() && !r.internalError
                ? std::string("no error was reported")
                : "domain shaderc, code " + std::to_string(r.internalError ? 2 : 1) + ": " + r.log;
        gpuLog("kesp: " + description + " failed" + suffix + " - " + details);
        if (!retrying)
            return std::nullopt;
        const Time::MS pause = retryPause() ? retryPause()(n) : Time::MS(n * n * 50);
        std::this_thread::sleep_for(pause);
    }
    return std::nullopt;
}

ShaderLibrary::ShaderLibrary(Device& device, const ShaderSource& source)
    : vertexEntry(source.vertexEntry), fragmentEntry(source.fragmentEntry), computeEntry(source.computeEntry),
      threadgroupSize(source.threadgroupSize), usesOverrides(source.hasOverrides)
{
    if (!device.isValid())
    {
        diagnostics.add(0, std::string("there is no ") + platformName + " device to compile the library on");
        return;
    }
    if (source.text.empty())
    {
        diagnostics.add(0, "the source is empty: what built it declined to");
        return;
    }
    const Compiler compile = injectedCompiler() ? injectedCompiler() : Compiler(shadercCompile);
    std::vector<std::pair<ShaderStage, std::vector<uint32_t>*>> stages;
    if (!computeEntry.empty())
        stages.emplace_back(ShaderStage::compute, &compute);
    else
    {
        if (!vertexEntry.empty())
            stages.emplace_back(ShaderStage::vertex, &vertex);
        if (!fragmentEntry.empty())
            stages.emplace_back(ShaderStage::fragment, &fragment);
    }
    bool built = true;
    for (auto& [stage, words] : stages)
    {
        std::string log;
        auto result = compileWithRetries(
            std::string("compiling a ") + platformName + " shader library",
            [&, stage = stage] { return compile(source.text, stage); }, log);
        if (!log.empty())
            diagnostics.append(ShaderDiagnostics::parse(log, !result));
        if (!result)
        {
            built = false;
            break;
        }
        *words = std::move(*result);
    }
    if (!built && !diagnostics.hasErrors())
        diagnostics.add(0, std::string("the ") + platformName + " compiler built no library and said nothing");
    valid = built && !stages.empty();
}

ShaderSource ShaderLibrary::emptySource()
{
    ShaderSource s;
    s.vertexEntry = "vertexMain";
    s.fragmentEntry = "fragmentMain";
    return s;
}

const std::vector<uint32_t>& ShaderLibrary::spirv(ShaderStage stage) const
{
    switch (stage)
    {
    case ShaderStage::vertex: return vertex;
    case ShaderStage::fragment: return fragment;
    case ShaderStage::compute: return compute;
    }
    return noWords;
}
} // namespace kesp::GPU
