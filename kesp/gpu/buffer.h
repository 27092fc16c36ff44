// GPU memory: `Buffer` (bytes the CPU and GPU share), `BufferSlice` (a byte range of one) and
// `UploadRing` (per-frame arenas batch renderers stream vertex and instance data through).
//
//   kesp::GPU::UploadRing ring(0);
//   auto slice = ring.upload(vertices.data(), int64_t(vertices.size() * sizeof(float)));   // {chunk, 0, n}
//   pass.setVertexBuffer(slice, 0);
//
// Copies of a Buffer share one GPU object. Used on the drawing thread.
#pragma once

#include "kesp/gpu/device.h"
#include "kesp/gpu/shader/shader_visitor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesp::GPU
{
struct BufferNative;

class Buffer
{
public:
    Buffer() = default;
    // Made only on a valid device with a size above 0; the bytes start as `initial` or zeros. Usage and
    // access are kept for the callers' sake: every buffer is host-visible and coherent.
    Buffer(Device& device, const void* initial, int64_t size, int32_t usage = 0, int32_t access = 0);

    bool isValid() const { return native != nullptr; }
    int64_t size() const;
    // Copies min(length, size - offset) bytes; nothing for null bytes, length <= 0 or offset outside.
    // Callers write only ranges no unfinished command buffer reads (the upload ring's arenas do this).
    void write(const void* bytes, int64_t length, int64_t offset);
    // The CPU view of the bytes (null when invalid); valid while the buffer lives.
    void* contents() const;

    const std::shared_ptr<BufferNative>& nativeHandle() const { return native; }

private:
    std::shared_ptr<BufferNative> native;
};

// Three arenas, picked by the device's frame index mod 3. An arena is reset for a new frame only after
// the frame that last used it has completed on the GPU, so data in flight is never overwritten.
class UploadRing
{
public:
    explicit UploadRing(int32_t usage = 0) : usage(usage) {}

    // Copies the bytes to an offset aligned to 256; null bytes or length <= 0 copy nothing and answer
    // {current chunk, current offset, 0}.
    BufferSlice upload(const void* bytes, int64_t length);

    struct Arena
    {
        std::vector<std::unique_ptr<Buffer>> chunks; // newest last
        uint64_t frame = 0;
        int64_t used = 0;
        int64_t usedThisFrame = 0;
        int64_t peak = 0;
    };
    const Arena& arena(int index) const { return arenas[size_t(index)]; }

private:
    int32_t usage;
    std::array<Arena, 3> arenas;
};

// ---- BufferSlice, declared beside the shader parameters that bind it ----

inline BufferSlice::BufferSlice(const Buffer& whole) : buffer(&whole), offset(0), size(whole.size()) {}
inline bool BufferSlice::isValid() const
{
    return buffer && buffer->isValid();
}
} // namespace kesp::GPU
