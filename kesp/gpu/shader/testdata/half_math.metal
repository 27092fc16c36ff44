#include <metal_stdlib>
using namespace metal;

float kespAsinh(float x)
{
    return copysign(asinh(abs(x)), x);
}

float2 kespAsinh(float2 x)
{
    return copysign(asinh(abs(x)), x);
}

float3 kespAsinh(float3 x)
{
    return copysign(asinh(abs(x)), x);
}

float4 kespAsinh(float4 x)
{
    return copysign(asinh(abs(x)), x);
}

half kespAsinh(half x)
{
    return copysign(asinh(abs(x)), x);
}

struct Uniforms
{
    half u0;
    uchar pad0[14];
    half2 u1;
    float4 u2[2];
    uint count;
};

kernel void computeMain(device const half* buffer0 [[buffer(0)]],
    device half* buffer1 [[buffer(1)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]])
{
    if (gid >= uniforms.count)
        return;
    half t0 = buffer0[gid];
    half t1 = ((t0 * uniforms.u0) + 0.5h);
    half2 t2 = (half2(t1, t0) + uniforms.u1);
    half2x2 t3 = (half3x2(t2, t2, half2(1.0h, 0.0h)) * half2x3(half3(uniforms.u2[0].xyz), half3(uniforms.u2[1].xyz)));
    buffer1[gid] = (floor(sqrt(abs((((t3 + t3))[(gid % 2u)]).x))) + kespAsinh(t1));
    buffer1[(gid + 1u)] = half(((float2x3(half2x3(half3(uniforms.u2[0].xyz), half3(uniforms.u2[1].xyz))))[1u]).y);
}
