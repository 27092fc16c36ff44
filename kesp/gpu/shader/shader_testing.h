// Shared helpers of the shader tests: a private temporary folder, running the real glslang and
// SPIR-V tools on emitted text, and golden files under testdata/.
#pragma once

#include "kesp/core/files.h"

#include <string>

namespace kesp::GPU::Testing
{
struct ToolResult
{
    int status = -1;
    std::string output;
};

// A fresh folder for this test process, removed at exit.
std::string scratchFolder();
using kesp::Files::readFile;
using kesp::Files::writeFile;
ToolResult run(const std::string& command);

// Compiles one stage of emitted Vulkan GLSL to SPIR-V with glslangValidator and validates it with
// spirv-val; returns the SPIR-V path, or throws with the tools' output.
std::string compileGlsl(const std::string& text, const std::string& stage, const std::string& name,
                        const std::string& define = "");
// Compiles emitted HLSL through glslang's HLSL front end; returns the tool's output on failure.
ToolResult compileHlsl(const std::string& text, const std::string& stage, const std::string& entry,
                       const std::string& name);

std::string goldenPath(const std::string& fileName);
// Compares the text with the golden file; with KESP_UPDATE_GOLDEN=1 it writes the file instead.
bool matchesGolden(const std::string& fileName, const std::string& text, std::string& message);
} // namespace kesp::GPU::Testing
