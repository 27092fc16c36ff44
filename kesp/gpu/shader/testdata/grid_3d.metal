#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint width;
    uint height;
    uint depth;
};

kernel void computeMain(device uint* buffer0 [[buffer(0)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint3 gid [[thread_position_in_grid]],
    uint3 lid [[thread_position_in_threadgroup]],
    uint3 tgid [[threadgroup_position_in_grid]],
    uint localIndex [[thread_index_in_threadgroup]],
    uint3 groupCount [[threadgroups_per_grid]],
    uint simdSize [[threads_per_simdgroup]])
{
    if (gid.x >= uniforms.width || gid.y >= uniforms.height || gid.z >= uniforms.depth)
        return;
    buffer0[(gid.x + (uniforms.width * (gid.y + (uniforms.height * gid.z))))] = ((((((groupCount).z + localIndex) + simdSize) + (lid).x) + tgid.y) << 1u);
}
