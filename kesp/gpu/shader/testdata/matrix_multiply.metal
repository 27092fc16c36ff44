#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint count;
};

kernel void computeMain(device const float* buffer0 [[buffer(0)]],
    device const uint* buffer1 [[buffer(1)]],
    device const float* buffer2 [[buffer(2)]],
    device float* buffer3 [[buffer(3)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]],
    uint simdLane [[thread_index_in_simdgroup]],
    uint simdIndex [[simdgroup_index_in_threadgroup]],
    uint simdCount [[simdgroups_per_threadgroup]])
{
    simdgroup_float8x8 sgm0;
    simdgroup_load(sgm0, buffer0 + (0u), (8u));
    simdgroup_half8x8 sgm1;
    simdgroup_load(sgm1, (device const half*) (buffer1) + (0u), (8u));
    simdgroup_float8x8 sgm2;
    simdgroup_load(sgm2, buffer2 + (0u), (8u));
    simdgroup_multiply_accumulate(sgm2, sgm0, sgm1, sgm2);
    simdgroup_store(sgm2, buffer3 + (0u), (8u));
    simdgroup_float8x8 sgm3 = make_filled_simdgroup_matrix<float, 8, 8>(0.0);
}
