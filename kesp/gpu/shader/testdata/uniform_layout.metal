#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    float u0;
    uchar pad0[12];
    half u1;
    float3 u2;
    float u3;
    uchar pad1[12];
    half2 u4;
    float2x3 u5;
    uint u6;
    float2 u7;
    uint count;
};

kernel void computeMain(device float* buffer0 [[buffer(0)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]])
{
    if (gid >= uniforms.count)
        return;
    if ((gid == 0u))
    {
        buffer0[0u] = uniforms.u0;
        buffer0[1u] = float(uniforms.u1);
        buffer0[2u] = (uniforms.u2).x;
        buffer0[3u] = (uniforms.u2).y;
        buffer0[4u] = (uniforms.u2).z;
        buffer0[5u] = uniforms.u3;
        buffer0[6u] = float((uniforms.u4).x);
        buffer0[7u] = float((uniforms.u4).y);
        float3 t0 = (uniforms.u5)[0u];
        buffer0[8u] = (t0).x;
        buffer0[9u] = (t0).y;
        buffer0[10u] = (t0).z;
        float3 t1 = (uniforms.u5)[1u];
        buffer0[11u] = (t1).x;
        buffer0[12u] = (t1).y;
        buffer0[13u] = (t1).z;
        buffer0[14u] = float(uniforms.u6);
        buffer0[15u] = (uniforms.u7).x;
        buffer0[16u] = (uniforms.u7).y;
    }
}
