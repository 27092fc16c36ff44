/*
 * Runs the external shader tools for tests and compares emitted text with golden files. Both
 * compile helpers write their source into one scratch folder per process and go through run;
 * compileGlsl also validates the SPIR-V and throws when a tool refuses, while compileHlsl leaves
 * the result for its caller to check.
 */
#include "kesp/gpu/shader/shader_testing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace kesp::GPU::Testing
{
namespace
{
struct Folder
{
    std::string path;
    Folder()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "kesp-shader-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~Folder()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
} // namespace

std::string scratchFolder()
{
    // Created on the first call and removed with its contents at normal process exit, so returned
    // paths stay usable until then.
    static Folder folder;
    return folder.path;
}

ToolResult run(const std::string& command)
{
    ToolResult result;
    // Standard error is merged into the pipe, so a tool's messages reach the output whichever
    // stream it uses.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A command that did not exit normally, such as one ended by a signal, yields -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string compileGlsl(const std::string& text, const std::string& stage, const std::string& name,
                        const std::string& define)
{
    // Name and stage form the file name, as in swap.comp and swap.comp.spv; repeating both
    // overwrites the earlier files. The extension also tells glslangValidator the stage.
    const std::string source = scratchFolder() + "/" + name + "." + stage;
    const std::string spirv = source + ".spv";
    writeFile(source, text);
    const std::string defineFlag = define.empty() ? std::string() : " -D" + define;
    const ToolResult compiled =
        run("glslangValidator -V --target-env vulkan1.2" + defineFlag + " -o " + spirv + " " + source);
    if (compiled.status != 0)
        throw std::runtime_error("glslangValidator refused " + name + " (" + stage + "):\n" +
                                 compiled.output);
    // Scalar blocks are valid only on devices with that feature, which the harness enables.
    const bool scalar = text.find("GL_EXT_scalar_block_layout") != std::string::npos;
    const ToolResult valid = run(std::string("spirv-val --target-env vulkan1.2 ") +
                                 (scalar ? "--scalar-block-layout " : "") + spirv);
    if (valid.status != 0)
        throw std::runtime_error("spirv-val refused " + name + " (" + stage + "):\n" + valid.output);
    return spirv;
}

ToolResult compileHlsl(const std::string& text, const std::string& stage, const std::string& entry,
                       const std::string& name)
{
    // The extension here is hlsl, so the stage has to be passed with -S.
    const std::string source = scratchFolder() + "/" + name + "." + stage + ".hlsl";
    writeFile(source, text);
    return run("glslangValidator -D -V -S " + stage + " -e " + entry + " -o " + source + ".spv " + source);
}

std::string goldenPath(const std::string& fileName)
{
    return std::string(KESP_SOURCE_DIR) + "/kesp/gpu/shader/testdata/" + fileName;
}

bool matchesGolden(const std::string& fileName, const std::string& text, std::string& message)
{
    const std::string path = goldenPath(fileName);
    const char* update = std::getenv("KESP_UPDATE_GOLDEN");
    // In update mode the text becomes the new golden file and the check succeeds without
    // comparing.
    if (update && std::string(update) == "1")
    {
        writeFile(path, text);
        return true;
    }
    if (!std::filesystem::exists(path))
    {
        message = "no golden file " + path + " (run with KESP_UPDATE_GOLDEN=1 to write it)";
        return false;
    }
    const std::string golden = readFile(path);
    if (golden == text)
        return true;
    // Finds the first differing byte, or the shorter length when one text is a prefix of the
    // other.
    size_t at = 0;
    while (at < golden.size() && at < text.size() && golden[at] == text[at])
        ++at;
    // The excerpt starts up to 80 bytes earlier for context: a difference at byte 500 shows up to
    // 200 bytes from 420.
    message = fileName + " differs from its golden file at byte " + std::to_string(at) + ":\n" +
              text.substr(at > 80 ? at - 80 : 0, 200);
    return false;
}
} // namespace kesp::GPU::Testing
