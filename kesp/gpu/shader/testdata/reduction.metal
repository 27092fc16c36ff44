#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint count;
};

kernel void computeMain(device const float* buffer0 [[buffer(0)]],
    device float* buffer1 [[buffer(1)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]],
    uint lid [[thread_position_in_threadgroup]],
    uint tgid [[threadgroup_position_in_grid]],
    uint simdLane [[thread_index_in_simdgroup]],
    uint simdIndex [[simdgroup_index_in_threadgroup]],
    uint simdCount [[simdgroups_per_threadgroup]])
{
    threadgroup float groupScratch[64];
    float v0 = simd_sum(buffer0[gid]);
    if (simdLane == 0u)
        groupScratch[simdIndex] = v0;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    v0 = groupScratch[0];
    for (uint gr0 = 1u; gr0 < simdCount; ++gr0)
        v0 = v0 + groupScratch[gr0];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if ((lid == 0u))
    {
        buffer1[tgid] = v0;
    }
}
