// A compiled shader library: the SPIR-V of each stage of one emitted Vulkan GLSL source, compiled with
// shaderc on the calling thread (the message thread for every program), with transient compiler failures
// retried. Programs replace their library on every pipeline request.
//
//   ShaderLibrary library(Device::shared(), source);   // source = ShaderEmission::emit(graph, 2)
//   if (!library.isValid()) log(library.diagnostics.entries[0].message);
#pragma once

#include "kesp/core/time.h"
#include "kesp/gpu/device.h"
#include "kesp/gpu/shader/shader_diagnostics.h"
#include "kesp/gpu/shader/shader_source.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesp::GPU
{
enum class ShaderStage
{
    vertex,
    fragment,
    compute,
};

class ShaderLibrary
{
public:
    // Never throws: a failed build leaves the library invalid with the reason in `diagnostics`.
    ShaderLibrary(Device& device, const ShaderSource& source);

    // The source of a refused request: no text, the render entry names; its library is invalid.
    static ShaderSource emptySource();

    bool isValid() const { return valid; }
    bool hasStage(ShaderStage stage) const { return !spirv(stage).empty(); }
    const std::vector<uint32_t>& spirv(ShaderStage stage) const;

    std::string vertexEntry, fragmentEntry, computeEntry;
    ThreadgroupSize threadgroupSize;
    bool usesOverrides = false;
    ShaderDiagnostics diagnostics;

    // One compiler run as the retry policy sees it.
    struct CompileResult
    {
        std::vector<uint32_t> spirv;
        bool failed = false;
        bool internalError = false; // shaderc's own failure, not the source's
        std::string log;
    };
    using Compiler = std::function<CompileResult(const std::string& text, ShaderStage stage)>;
    // Replaces shaderc (tests inject failures); an empty function restores it. Not thread-safe.
    static void setCompilerForTesting(Compiler compiler);
    // The pause before attempt n + 1 (n x n x 50 ms); tests shorten it.
    static void setRetryPauseForTesting(std::function<Time::MS(int attempt)> pause);

private:
    bool valid = false;
    std::vector<uint32_t> vertex, fragment, compute;
};

// Runs the operation up to three times, retrying transient failures (no log, an internal compiler
// error) after 50 and 200 ms; logs each failure as "kesp: <description> failed ...". A log containing
// "error:" is the source's fault and never retried.
std::optional<std::vector<uint32_t>> compileWithRetries(const std::string& description,
                                                        const std::function<ShaderLibrary::CompileResult()>& run,
                                                        std::string& lastLog);
} // namespace kesp::GPU
