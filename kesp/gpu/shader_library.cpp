/*
 * Turns one shader source text into SPIR-V words per stage, taking the first origin that works: a
 * container embedded in the program, a container in the cache directory, then a compile with
 * shaderc. The constructor drives this order; install accepts a container from either of the first
 * two, while compileWithRetries wraps the third and its result is packed back into the cache.
 * Containers are named by a hash of the source text, so a changed text looks for a different one.
 * The valid flag is set only once every stage the library names has its words. The test hooks are
 * process-wide and have to be set before the libraries they are meant to affect are built.
 */
#include "kesp/gpu/shader_library.h"

#include "kesp/core/log.h"
#include "kesp/gpu/vulkan_internal.h"

#include <shaderc/shaderc.hpp>

#include "kesp/core/environment.h"
#include "kesp/core/files.h"
#include "kesp/core/hash.h"
#include "kesp/resources/resources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <cctype>
#include <thread>

namespace kesp::GPU
{
namespace
{
// An empty function means shaderc is used. Being a function-local static, it is constructed at
// first use and does not depend on initialisation order between source files.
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
    // The entry point passed below is the fixed "main", so the entry names of a library decide
    // which stages are built, not which function is compiled. Vertex and fragment code can share
    // one text because each stage gets its own macro; compute gets none.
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
    // Taken before the status is looked at, so warnings from a successful compile reach the caller
    // too.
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
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can give for non-ASCII bytes in a log.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Decides whether another attempt could help. A failure that says nothing is retried; a log with
// "error:" in any case is a fault in the source and would only repeat; what remains is retried
// only when shaderc reported an internal error.
bool isTransient(const ShaderLibrary::CompileResult& r)
{
    if (r.log.empty() && !r.internalError)
        return true;
    if (lower(r.log).find("error:") != std::string::npos)
        return false;
    return r.internalError;
}

// Gives spirv() something to return by reference when the stage value matches no case.
const std::vector<uint32_t> noWords;

constexpr uint32_t containerMagic = 0x5653504bu; // "KPSV"
// Compared for equality in readContainer, so raising it turns away older containers, embedded and
// cached alike. Raise it whenever the layout in packContainer changes.
constexpr uint32_t containerVersion = 1;
constexpr const char* precompiledGroup = "KespShaders";

// The shaderc number is a literal and has to be edited along with the library, while the SPIR-V
// numbers are asked for at run time. Any change in this text makes install turn down existing
// cache entries, which forces a recompile.
std::string compilerVersion()
{
    unsigned int version = 0, revision = 0;
    shaderc_get_spv_version(&version, &revision);
    return "shaderc 2023.2.1 spv " + std::to_string(version) + "." + std::to_string(revision);
}

// Writes the machine's own byte order, which readContainer also assumes.
void appendWord(std::string& out, uint32_t word)
{
    out.append(reinterpret_cast<const char*>(&word), 4);
}

void appendText(std::string& out, const std::string& text)
{
    appendWord(out, uint32_t(text.size()));
    out += text;
}

// Reads the container; false for anything damaged or of another version.
struct Container
{
    std::string compilerVersion, source;
    std::vector<std::pair<ShaderStage, std::vector<uint32_t>>> stages;
};

// Fills out as it goes, so out may be half filled when the result is false; callers must then
// discard it.
bool readContainer(std::string_view bytes, Container& out)
{
    // Never passes bytes.size(), which keeps the unsigned subtraction bytes.size() - at from
    // wrapping in the checks below.
    size_t at = 0;
    auto word = [&](uint32_t& w)
    {
        if (bytes.size() - at < 4)
            return false;
        std::memcpy(&w, bytes.data() + at, 4);
        at += 4;
        return true;
    };
    auto text = [&](std::string& t)
    {
        uint32_t n = 0;
        if (!word(n) || bytes.size() - at < n)
            return false;
        t.assign(bytes.data() + at, n);
        at += n;
        return true;
    };
    uint32_t magic = 0, version = 0, count = 0;
    // The short-circuit order is the field order of the layout: each call moves the position on,
    // so these terms cannot be rearranged.
    if (!word(magic) || magic != containerMagic || !word(version) || version != containerVersion ||
        !text(out.compilerVersion) || !text(out.source) || !word(count) || count > 3)
        return false;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The length is compared in words, since multiplying an unchecked length by 4 could
        // overflow a 32-bit size. With 10 bytes left, 10 / 4 gives 2, so a length of 3 is refused.
        // Refusing 0 makes words[0] below exist.
        uint32_t kind = 0, length = 0;
        if (!word(kind) || kind > 2 || !word(length) || (bytes.size() - at) / 4 < length || length == 0)
            return false;
        std::vector<uint32_t> words(length);
        std::memcpy(words.data(), bytes.data() + at, size_t(length) * 4);
        at += size_t(length) * 4;
        // The SPIR-V magic number; a module in the other byte order fails here.
        if (words[0] != 0x07230203u)
            return false;
        out.stages.emplace_back(ShaderStage(kind), std::move(words));
    }
    // Trailing bytes count as damage, and a container without stages is of no use.
    return at == bytes.size() && count > 0;
}

// Names whose fallback to compiling was logged, once per process.
bool firstFallback(const std::string& name)
{
    // The lock is needed because libraries may be built on several threads, and all of them share
    // this set.
    static std::mutex lock;
    static std::set<std::string> logged;
    std::lock_guard guard(lock);
    return logged.insert(name).second;
}
} // namespace

std::string ShaderLibrary::libraryName(const std::string& text)
{
    // Sixteen hex digits and the terminator. The zero padding keeps names the same length: a hash
    // of 0x2a gives 000000000000002a.spv.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hashBytes(text.data(), text.size())));
    return std::string(digits) + ".spv";
}

// Returns an empty path when there is no cache directory, which the constructor takes as "no
// cache".
FilePath ShaderLibrary::cachePath(const std::string& text)
{
    const FilePath caches = Files::getCachesDirectory();
    if (caches.isEmpty())
        return {};
    return caches.getChild("kesp").getChild("shaders").getChild(libraryName(text));
}

bool ShaderLibrary::requirePrecompiledShaders()
{
    // Read once per process: later changes to the variable have no effect, and values other than
    // "1" count as off.
    static const bool required = getEnvironmentVariableOrEmpty("KESP_REQUIRE_PRECOMPILED_SHADERS") == "1";
    return required;
}

// Must mirror readContainer field by field. Texts are a length and raw bytes without padding:
// "abc" takes 4 + 3 = 7 bytes, so the words after it may be unaligned and the reader copies them
// with memcpy.
std::string ShaderLibrary::packContainer(const std::string& version, const std::string& sourceText,
                                         const std::vector<std::pair<ShaderStage, std::vector<uint32_t>>>& stages)
{
    std::string out;
    appendWord(out, containerMagic);
    appendWord(out, containerVersion);
    appendText(out, version);
    appendText(out, sourceText);
    appendWord(out, uint32_t(stages.size()));
    for (const auto& [stage, words] : stages)
    {
        appendWord(out, uint32_t(stage));
        appendWord(out, uint32_t(words.size()));
        out.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    }
    return out;
}

// A null sourceText or version skips that comparison. Members are changed only after all checks
// have passed, so after false the constructor can go on to the next origin.
bool ShaderLibrary::install(std::string_view bytes, const std::string* sourceText, const std::string* version)
{
    Container c;
    if (!readContainer(bytes, c))
        return false;
    if ((sourceText && c.source != *sourceText) || (version && c.compilerVersion != *version))
        return false;
    // One text serves libraries with different entries (a vertex-only build of a render source): an entry
    // must hold every stage this library names, and only those are taken.
    auto wanted = [&](ShaderStage stage)
    {
        // A compute entry rules out the render stages, the same choice the constructor makes when
        // it compiles.
        if (!computeEntry.empty())
            return stage == ShaderStage::compute;
        return stage == ShaderStage::vertex ? !vertexEntry.empty()
                                            : stage == ShaderStage::fragment && !fragmentEntry.empty();
    };
    // For a vertex-only library and a container holding vertex and fragment, needed is 1 and found
    // is 1: it is accepted and the fragment words are dropped. If the library names both and the
    // container holds only vertex, 1 differs from 2 and it is refused.
    int needed = 0, found = 0;
    for (ShaderStage stage : {ShaderStage::vertex, ShaderStage::fragment, ShaderStage::compute})
        needed += wanted(stage) ? 1 : 0;
    for (const auto& entry : c.stages)
        found += wanted(entry.first) ? 1 : 0;
    if (needed == 0 || found != needed)
        return false;
    for (auto& [stage, words] : c.stages)
        if (wanted(stage))
            (stage == ShaderStage::vertex ? vertex : stage == ShaderStage::fragment ? fragment : compute) =
                std::move(words);
    valid = true;
    return true;
}

void ShaderLibrary::setCompilerForTesting(Compiler compiler)
{
    injectedCompiler() = std::move(compiler);
}

// The function receives the number of the attempt that just failed, 1 or 2, and its result
// replaces the default wait.
void ShaderLibrary::setRetryPauseForTesting(std::function<Time::MS(int attempt)> pause)
{
    retryPause() = std::move(pause);
}

// Returns the words of the first successful attempt, or nothing once a failure is not transient or
// the attempts run out. lastLog keeps only the latest attempt's log, so messages from earlier
// failures do not end up in the diagnostics.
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
        // The default wait grows with the square of the attempt: 50 ms after the first, 200 ms
        // after the second. The third failure returns before reaching this.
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
    const std::string name = libraryName(source.text);
    const Zu::Span<> embedded = res_embed::getResource(name, precompiledGroup);
    std::string reason = "not embedded";
    if (embedded.size() > 0)
    {
        // Both comparisons are skipped here: an embedded container is matched through its name
        // alone, whichever compiler version it records.
        if (install(std::string_view(reinterpret_cast<const char*>(embedded.data()), embedded.size()), nullptr, nullptr))
        {
            precompiled = true;
            return;
        }
        reason = "did not load: the container is damaged or of another version";
    }
    // Comes before the cache and the compiler, so in this mode neither can stand in for an
    // embedded shader.
    if (requirePrecompiledShaders())
    {
        const std::string text = "KESP_REQUIRE_PRECOMPILED_SHADERS=1 and the precompiled shader " + name + " " +
                                 (embedded.size() > 0 ? reason : std::string("is not embedded")) +
                                 ", so the shader library is invalid";
        log("GPU: " + text);
        diagnostics.add(0, text);
        return;
    }
    // A program with no embedded shaders at all compiles as a matter of course, so the fallback is
    // logged only when some are present.
    bool anyEmbedded = false;
    for (const auto& [entry, bytes] : res_embed::getResources(precompiledGroup))
        anyEmbedded = anyEmbedded || bytes.size() > 0;
    if ((anyEmbedded || embedded.size() > 0) && firstFallback(name))
        log("GPU: precompiled shader " + name + " not used (" + reason + "); compiling from source");

    // The cache holds the source and the compiler's version: an entry is used only when both match.
    const std::string version = compilerVersion();
    const FilePath cacheFile = cachePath(source.text);
    // An injected compiler bypasses the cache here and at the write below, so its output is
    // neither hidden by an older entry nor stored for later runs.
    if (!cacheFile.isEmpty() && !injectedCompiler())
    {
        const std::string bytes = Files::isFile(cacheFile) ? Files::readFile(cacheFile) : std::string();
        if (!bytes.empty() && install(bytes, &source.text, &version))
        {
            cached = true;
            return;
        }
    }
    const Compiler compile = injectedCompiler() ? injectedCompiler() : Compiler(shadercCompile);
    // Each pointer leads to the member that receives the words, so the loop below fills the
    // library directly.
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
    // Stops at the first stage that fails. If fragment fails after vertex, the vertex words stay
    // in place, so valid and not the presence of words tells whether the library is usable.
    for (auto& [stage, words] : stages)
    {
        std::string log;
        auto result = compileWithRetries(
            std::string("compiling a ") + platformName + " shader library",
            [&, stage = stage] { return compile(source.text, stage); }, log);
        // Runs after success as well, which keeps warnings; the second argument says whether the
        // compile failed.
        if (!log.empty())
            diagnostics.append(ShaderDiagnostics::parse(log, !result));
        if (!result)
        {
            built = false;
            break;
        }
        *words = std::move(*result);
    }
    // Covers a failure whose log was empty or held nothing parsed as an error, so the caller still
    // gets a reason.
    if (!built && !diagnostics.hasErrors())
        diagnostics.add(0, std::string("the ") + platformName + " compiler built no library and said nothing");
    // A library that names no entry skips the loop with built still true; the second condition
    // keeps it invalid.
    valid = built && !stages.empty();
    if (valid && !cacheFile.isEmpty() && !injectedCompiler())
    {
        // The words are copied, since the library keeps its own for spirv().
        std::vector<std::pair<ShaderStage, std::vector<uint32_t>>> made;
        for (const auto& [stage, words] : stages)
            made.emplace_back(stage, *words);
        // valid is already set, so an exception from these steps leaves the compiled library
        // usable.
        try
        {
            const FilePath folder(cacheFile.toStdPath().parent_path());
            // The folder has to exist before its mode is set to owner-only and the entry is
            // written into it.
            Files::createDirectories(folder);
            ::chmod(folder.c_str(), 0700);
            Files::replaceFileAtomically(cacheFile, packContainer(version, source.text, made));
        }
        catch (const std::exception& e)
        {
            // A cache that cannot be written only costs the next compile.
            log("GPU: could not write the shader cache entry " + name + ": " + e.what());
        }
    }
}

// Sets entry names but no text, so a library built from it on a valid device stops at the
// empty-source diagnostic.
ShaderSource ShaderLibrary::emptySource()
{
    ShaderSource s;
    s.vertexEntry = "vertexMain";
    s.fragmentEntry = "fragmentMain";
    return s;
}

// The reference points into the library and must not outlive it. It is empty for a stage that was
// not loaded or built.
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
