// A compiled shader library: the SPIR-V of each stage of one emitted Vulkan GLSL source, compiled with
// shaderc on the calling thread (the message thread for every program), with transient compiler failures
// retried. Programs replace their library on every pipeline request.
//
//   ShaderLibrary library(Device::shared(), source);   // source = ShaderEmission::emit(graph, 2)
//   if (!library.isValid()) log(library.diagnostics.entries[0].message);
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/core/time.h"
#include "kesp/gpu/device.h"
#include "kesp/gpu/shader/shader_diagnostics.h"
#include "kesp/gpu/shader/shader_source.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    // Where the SPIR-V came from: an embedded library, the on-disk cache, or the compiler.
    bool fromPrecompiled() const { return precompiled; }
    bool fromCache() const { return cached; }

    // "<16 hex digits of the text's FNV-1a>.spv": the embedded and cached name of a source's library.
    static std::string libraryName(const std::string& text);
    // The cache file of a source: $XDG_CACHE_HOME/kesp/shaders/<libraryName>.
    static FilePath cachePath(const std::string& text);
    // KESP_REQUIRE_PRECOMPILED_SHADERS is exactly "1"; read at the first call only.
    static bool requirePrecompiledShaders();

    // The container of one library: magic, version, the compiler's version and the source (empty in
    // embedded libraries), then per stage its kind (0 vertex, 1 fragment, 2 compute), length and SPIR-V.
    static std::string packContainer(const std::string& compilerVersion, const std::string& sourceText,
                                     const std::vector<std::pair<ShaderStage, std::vector<uint32_t>>>& stages);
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
    bool install(std::string_view container, const std::string* sourceText, const std::string* compilerVersion);

    bool valid = false;
    bool precompiled = false;
    bool cached = false;
    std::vector<uint32_t> vertex, fragment, compute;
};

// Runs the operation up to three times, retrying transient failures (no log, an internal compiler
// error) after 50 and 200 ms; logs each failure as "kesp: <description> failed ...". A log containing
// "error:" is the source's fault and never retried.
std::optional<std::vector<uint32_t>> compileWithRetries(const std::string& description,
                                                        const std::function<ShaderLibrary::CompileResult()>& run,
                                                        std::string& lastLog);
} // namespace kesp::GPU
