// The one GPU of the process (Vulkan, one device and queue), the pixel formats with their facts, and the
// eight prebuilt sampler states. Every buffer, texture, pipeline, pass and frame is made on
// `Device::shared()`; the capability queries are what programs and textures ask before they build.
//
//   auto& device = kesp::GPU::Device::shared();
//   if (device.supportsComputeWrite(kesp::GPU::PixelFormat::R8Unorm)) ...   // true on lavapipe
//
// All members but the capability queries are used on the drawing (message) thread only.
#pragma once

#include "kesp/gpu/gpu_timestamps.h"
#include "kesp/core/time.h"
#include "kesp/gpu/shader/shader_graph.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kesp::GPU
{
class Frame;

enum class PixelFormat : uint32_t
{
    RGBA8Unorm = 0,
    BGRA8Unorm,
    R8Unorm,
    RG8Unorm,
    RGBA16Float,
    RGBA32Float,
    R32Float,
    R16Float,
    RG16Float,
    RG32Float,
    R16Unorm,
    R32Uint,
    RGBA8Unorm_sRGB,
    BGRA8Unorm_sRGB,
    RG16Unorm,
    RGBA16Unorm,
    RGB10A2Unorm,
    RG11B10Float,
    RGB9E5Float,
    R8Uint,
    RG8Uint,
    RGBA8Uint,
    R16Uint,
    RG16Uint,
    RGBA16Uint,
    RG32Uint,
    RGBA32Uint,
    R8Sint,
    RG8Sint,
    RGBA8Sint,
    R16Sint,
    RG16Sint,
    RGBA16Sint,
    R32Sint,
    RG32Sint,
    RGBA32Sint,
    BC1_RGBA,
    BC2_RGBA,
    BC3_RGBA,
    BC7_RGBAUnorm,
    BC1_RGBA_sRGB,
    BC2_RGBA_sRGB,
    BC3_RGBA_sRGB,
    BC7_RGBAUnorm_sRGB,
    BC4_RUnorm,
    BC4_RSnorm,
    BC5_RGUnorm,
    BC5_RGSnorm,
    BC6H_RGBUfloat,
};

// Facts of a format, pure functions of its value (values above 48 included).
bool isCompressed(PixelFormat format);
bool isSRGB(PixelFormat format);
// False for RGB9E5Float and the compressed formats: they cannot be render or shader-written targets.
bool isRenderable(PixelFormat format);
// Bytes per pixel, or per 4 x 4 block for compressed formats; 0 past the table.
int32_t pixelSize(PixelFormat format);
// Tight row size: compressed formats count (width + 3) / 4 blocks; 0 for values past the table.
int64_t bytesPerRow(PixelFormat format, int32_t width);
// Rows of a level: (height + 3) / 4 block rows for compressed formats, else height.
int32_t blockRows(PixelFormat format, int32_t height);

// The index of the prebuilt sampler state serving a Sampler: 1 for repeat, + 2 for linear, + 4 for a
// less-or-equal comparison.
int samplerStateIndex(const Sampler& sampler);

class Device
{
public:
    struct Native;

    // The process-wide device, made on first use from any thread and released at exit, after waiting
    // until the GPU is idle. While a background creation runs, a call waits for it.
    static Device& shared();
    // Starts making the shared device on a worker thread, so that a window's first paint never waits for
    // the driver; nothing after the first call, or once the device exists.
    static void createInBackground();
    // False only while a background creation runs: shared() would wait. Any thread.
    static bool isReady();
    // Runs `callback` on the message thread once the device is ready: at once when it is. Callbacks past
    // 256 waiting ones are dropped with a log line. Message thread.
    static void whenReady(std::function<void()> callback);
    // Waits at most `limit` for a background creation (process exit); false when it still runs. Any thread.
    static bool waitUntilReady(Time::MS limit);
    // Turns the validation layer on for the device made later (tests); its errors are counted and logged.
    static void requestValidation();
    static uint32_t validationErrorCount();

    ~Device();

    bool isValid() const;
    // True when the device rasterises on the processor (a software driver such as lavapipe reports
    // itself as a CPU): every frame then costs processor time.
    bool isSoftware() const;
    bool supportsShaderFloat16() const;
    bool supportsSampleRateShading() const;
    bool supportsTextureSampleCount(int count) const;
    bool supportsBCTextureCompression() const;
    bool supportsCubeArrays() const;
    bool supportsComputeWrite(PixelFormat format) const;
    // Tier 2 (storage images of every listed format) where the device reads unformatted storage images.
    bool supportsComputeReadWrite(PixelFormat format) const;
    uint32_t maxThreadgroupMemory() const;
    uint32_t maxThreadgroupThreads() const;
    int32_t maxTextureSize() const;
    // Device-memory allocations made so far; benchmarks check that steady frames make none.
    uint64_t memoryAllocationCount() const;
    // The most bytes one storage-buffer binding may reach (0 without a device).
    uint32_t maxStorageBufferRange() const;
    // Packed SIMD matrices exist only on Apple GPUs: always false here.
    bool supportsHalfSimdMatrix() const;
    bool supportsBFloat16SimdMatrix() const;

    // Waits until every submitted command buffer has completed (tests, read-back, exit).
    void waitIdle();

    const std::shared_ptr<Native>& native() const { return nativePart; }

    // Frame bookkeeping, changed only by frames (message thread).
    uint64_t frameIndex = 0;
    Frame* currentFrame = nullptr;
    uint32_t frameDepth = 0;

    // Timings of labelled passes, brought up to date as outermost frames begin.
    GpuTimestamps timestamps;

    // Test switch: makes the f16 and per-sample capability queries answer no.
    bool maskFeaturesForTesting = false;

private:
    Device();
    std::shared_ptr<Native> nativePart;
};

namespace Testing
{
// Keeps the device from being made, on any thread, until released or 120 s have passed, so a test can look
// at what runs while the driver is busy. Any thread.
void holdDeviceCreation();
void releaseDeviceCreation();
// While on, every wait for submitted work, once the work has finished, reports a time-out instead, as a
// driver that gave up would. Message thread.
void setWaitsTimeOut(bool on);
// How long a wait for submitted work may take before it counts as given up; 30 s unless set. Lavapipe under
// the sanitizers, sharing the machine with other tests, can take longer for a heavy frame. Any thread.
void setWaitBudget(std::chrono::nanoseconds budget);
} // namespace Testing
} // namespace kesp::GPU
