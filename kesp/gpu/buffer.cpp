/*
 * Wraps host-visible GPU memory and streams per-frame data through it. An upload picks an arena by
 * frame index, waits for that arena's earlier frame before reusing it, then appends to its newest
 * chunk through Buffer::write. Slices hold raw chunk pointers, so chunks are freed only at that
 * reset.
 */
#include "kesp/gpu/buffer.h"

#include "kesp/gpu/vulkan_internal.h"

#include <algorithm>
#include <cstring>

namespace kesp::GPU
{
Buffer::Buffer(Device& device, const void* initial, int64_t size, int32_t, int32_t)
{
    // The caller's initial bytes must cover the full size, since exactly that many are read.
    native = makeBuffer(deviceNative(device), size);
    if (native && initial)
        std::memcpy(native->mapped, initial, size_t(size));
}

int64_t Buffer::size() const
{
    return native ? native->size : 0;
}

void Buffer::write(const void* bytes, int64_t length, int64_t offset)
{
    if (!native || !bytes || length <= 0 || offset < 0 || offset >= native->size)
        return;
    // A write past the end is cut short: with size 100, offset 90 and length 20, 10 bytes are
    // copied.
    std::memcpy(static_cast<uint8_t*>(native->mapped) + offset, bytes,
                size_t(std::min(length, native->size - offset)));
}

void* Buffer::contents() const
{
    return native ? native->mapped : nullptr;
}

namespace
{
constexpr int64_t firstChunk = 65536;

int64_t roundUp256(int64_t n)
{
    return (n + 255) / 256 * 256;
}
} // namespace

BufferSlice UploadRing::upload(const void* bytes, int64_t length)
{
    Device& device = Device::shared();
    const uint64_t frame = device.frameIndex;
    Arena& a = arenas[frame % 3];
    if (a.frame != frame)
    {
        // The arena's bytes may still be read by the frame that last filled it.
        if (const auto native = deviceNative(device))
            native->waitForFrame(a.frame);
        a.frame = frame;
        a.used = 0;
        a.usedThisFrame = 0;
        if (a.chunks.size() >= 2)
        {
            // Several chunks mean the arena outgrew its first one. They collapse into one that
            // holds the peak, so a peak of 150000 gives 65536, 131072, then 262144.
            if (a.chunks.back()->size() < a.peak)
            {
                int64_t size = firstChunk;
                while (size < a.peak)
                    size *= 2;
                a.chunks.clear();
                a.chunks.push_back(std::make_unique<Buffer>(device, nullptr, size, usage, 1));
            }
            else
            {
                auto newest = std::move(a.chunks.back());
                a.chunks.clear();
                a.chunks.push_back(std::move(newest));
            }
        }
    }
    if (!bytes || length <= 0)
        return {a.chunks.empty() ? nullptr : a.chunks.back().get(), a.used, 0};
    if (a.chunks.empty() || a.chunks.back()->size() < a.used + length)
    {
        const int64_t newest = a.chunks.empty() ? 0 : a.chunks.back()->size();
        // Sized for the whole frame so far, not just this upload. After 60000 bytes (60160
        // rounded), another 10000 overflow 65536; 70160 are needed, so the new chunk gets 131072.
        int64_t size = newest < firstChunk + 1 ? firstChunk : newest * 2;
        while (size < length + a.usedThisFrame)
            size *= 2;
        a.chunks.push_back(std::make_unique<Buffer>(device, nullptr, size, usage, 1));
        a.used = 0;
    }
    Buffer& chunk = *a.chunks.back();
    const int64_t offset = a.used;
    chunk.write(bytes, length, offset);
    a.used += roundUp256(length);
    a.usedThisFrame += roundUp256(length);
    a.peak = std::max(a.peak, a.usedThisFrame);
    return {&chunk, offset, length};
}
} // namespace kesp::GPU
