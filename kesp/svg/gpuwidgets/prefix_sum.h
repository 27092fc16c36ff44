// The GPU exclusive prefix sum the rasteriser lays its tile lists out with: offsets[i] = counts[0] + … +
// counts[i − 1], in a hierarchy of up to four levels of 1,024-element groups, zeroing the counts on the
// way (the second binning pass uses them as slot counters). Encoded on the drawing thread.
//
//   PrefixSum scan;
//   scan.run(pass, counts, offsets, n);   // one dispatch for n ≤ 1,024, three up to 1,048,576
#pragma once

#include "kesp/gpu/buffer.h"
#include "kesp/gpu/compute_program.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kesp::GPUWidgets
{
class PrefixSum
{
public:
    // Encodes the sum over the first n elements; nothing for n ≤ 0. Both buffers hold at least n
    // 32-bit elements; sums wrap modulo 2^32.
    void run(GPU::ComputePass& pass, GPU::Buffer& counts, GPU::Buffer& offsets, int32_t n);

    struct Level
    {
        int32_t elementCount = 0;
        int32_t groupCount = 0;
        std::optional<GPU::Buffer> groupTotals; // one word per group
        std::optional<GPU::Buffer> offsets;     // one word per element; level 0 uses the caller's
    };
    std::array<Level, 4> levels; // buffers only grow
    int32_t levelCount = 0;      // levels used by the last run
    int32_t dispatchCount = 0;   // dispatches made by the last run
};

// Each group of 64 threads scans 1,024 elements (16 a thread) and writes its total.
class ScanBlockKernel : public GPU::ComputeProgram
{
public:
    // Builds the kernel and its pipeline on the shared device.
    ScanBlockKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter counts, offsets, groupTotals;
    GPU::UniformParameter elementCount{{}, GPU::Type::UInt, {}};
};

// Adds each group's offset from the level above to its elements.
class ScanAddKernel : public GPU::ComputeProgram
{
public:
    ScanAddKernel();
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::BufferParameter offsets, groupOffsets;
};
} // namespace kesp::GPUWidgets
