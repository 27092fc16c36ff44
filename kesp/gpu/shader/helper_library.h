// The constant texts of the helper functions (kesp-prefixed) that emitted shaders call where a target
// language lacks an operation or spells it differently. The preamble emits the rows a graph calls.
#pragma once

#include <cstddef>

namespace kesp::GPU::ShaderEmission
{
struct HelperRow
{
    const char* trigger; // the call name that needs the row
    const char* metal;   // null: the language has the function natively
    const char* hlsl;
    const char* glsl;
};

struct BitHelperRow
{
    const char* name;
    int form; // 0: x; 1: x, offset, count; 2: x, y, offset, count
    const char* metal;
    const char* hlsl;
    const char* glsl;
};

constexpr size_t kHelperLibrarySize = 30;
constexpr size_t kBitHelperCount = 8;
extern const HelperRow kHelperLibrary[kHelperLibrarySize];
extern const BitHelperRow kBitHelpers[kBitHelperCount];
} // namespace kesp::GPU::ShaderEmission
