// The build-time half of precompiled shaders. A folder whose programs should ship precompiled writes a
// small generator program that lists them; the build runs it, compiles each source with glslc and embeds
// the SPIR-V in the "KespShaders" group of the executables that ask for it (cmake/KespShaders.cmake),
// where ShaderLibrary finds it by the source's hash.
//
//   // kesp/ui/shaders/ui_shader_sources.cpp
//   int main(int argc, char** argv)
//   {
//       ShapeProgram shapes;
//       ImageProgram images;
//       return kesp::GPU::writeShaderSources(argc, argv, {emittedSource(shapes), emittedSource(images)});
//   }
//
//   # kesp/ui/CMakeLists.txt
//   add_executable(ui_shader_sources shaders/ui_shader_sources.cpp)
//   target_link_libraries(ui_shader_sources PRIVATE kesp_ui)
//   kesp_precompile_shaders(hub GENERATOR ui_shader_sources)   # hub then embeds their SPIR-V
//
// The generator must not link the target that embeds its output.
#pragma once

#include "kesp/gpu/shader/shader_source.h"

#include <vector>

namespace kesp::GPU
{
class ShaderProgram;
class ComputeProgram;

// The emitted Vulkan GLSL of a program or kernel, building it first when nothing built it yet. Needs no
// device.
ShaderSource emittedSource(ShaderProgram& program);
ShaderSource emittedSource(ComputeProgram& kernel);

// Writes each source into the folder argv[1] as "<16 hex digits>.glsl", and "manifest.txt" listing per line
// the name and the stages to compile ("vertex", "fragment", "compute"). Answers main's exit status: 2 for a
// wrong command line, 1 when a source is empty or a file cannot be written (reported on standard error).
int writeShaderSources(int argc, char** argv, const std::vector<ShaderSource>& sources);
} // namespace kesp::GPU
