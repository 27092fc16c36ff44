// Points the GPU layer's HLSL compiler loader at the compiler library that the start-up shell installs
// as the component "DirectXShaderCompiler". Called once when the application opens; message thread.
//
//     Ostrel::enableDxcShaderCompiler();   // logs "[shaders] DXC unsupported" here
#pragma once

#include "kesp/core/file_path.h"

namespace Ostrel
{

// Leaves a loaded or unsupported loader alone and logs nothing then; otherwise enables it with the lookup
// below and "-O1", and logs its state in one "[shaders] DXC ..." line. Throws nothing.
void enableDxcShaderCompiler();

// The folder holding the compiler library, under the components folder. Throws std::runtime_error
// "DirectXShaderCompiler is not installed in <folder> yet; the startup shell installs it" when the
// library is not there. Called by the loader, on whatever thread it loads on.
kesp::FilePath locateDxcLibrary();

} // namespace Ostrel
