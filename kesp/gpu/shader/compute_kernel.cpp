/*
 * Packs a kernel's uniforms from scratch on each call: visited parameters, extra words, then zero
 * padding; the returned pointer is good only until uniformBytes is next resized.
 */
#include "kesp/gpu/shader/compute_kernel.h"

#include <cstring>

namespace kesp::GPU
{
const uint8_t* ComputeKernel::packUniforms(const uint32_t* extraWords, int count)
{
    uniformBytes.clear();
    ShaderUploadVisitor upload(uniformBytes, source.target);
    visitParameters(upload);
    for (int i = 0; i < count; ++i)
    {
        // Rounds up to a word boundary: after 6 bytes the word goes at 8.
        const size_t at = (uniformBytes.size() + 3) / 4 * 4;
        uniformBytes.resize(at + 4, 0);
        std::memcpy(uniformBytes.data() + at, &extraWords[i], 4);
    }
    const size_t alignment = size_t(upload.maxAlignment);
    uniformBytes.resize((uniformBytes.size() + alignment - 1) / alignment * alignment, 0);
    return uniformBytes.data();
}
} // namespace kesp::GPU
