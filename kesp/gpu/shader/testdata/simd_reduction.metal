#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint count;
};

kernel void computeMain(device const uint* buffer0 [[buffer(0)]],
    device uint* buffer1 [[buffer(1)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]],
    uint simdLane [[thread_index_in_simdgroup]],
    uint simdIndex [[simdgroup_index_in_threadgroup]],
    uint simdCount [[simdgroups_per_threadgroup]])
{
    threadgroup uint groupScratchU[64];
    uint t0 = buffer0[gid];
    uint v0 = simd_sum(t0);
    uint v1 = simd_max(t0);
    uint v2 = simd_min(t0);
    if (simdLane == 0u)
        groupScratchU[simdIndex] = v2;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    v2 = groupScratchU[0];
    for (uint gr2 = 1u; gr2 < simdCount; ++gr2)
        v2 = min(v2, groupScratchU[gr2]);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if ((simdLane == 0u))
    {
        uint t1 = ((gid / 32u) * 3u);
        buffer1[t1] = v0;
        buffer1[(t1 + 1u)] = v1;
        buffer1[(t1 + 2u)] = (v2 + (simdIndex * 0u));
    }
}
