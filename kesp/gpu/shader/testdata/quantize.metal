#include <metal_stdlib>
using namespace metal;

float kespQuantizeToF16(float x)
{
    return float(half(x));
}

float2 kespQuantizeToF16(float2 x)
{
    return float2(half2(x));
}

float3 kespQuantizeToF16(float3 x)
{
    return float3(half3(x));
}

float4 kespQuantizeToF16(float4 x)
{
    return float4(half4(x));
}

struct Uniforms
{
    uint count;
};

kernel void computeMain(device const float* buffer0 [[buffer(0)]],
    device float* buffer1 [[buffer(1)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]])
{
    if (gid >= uniforms.count)
        return;
    buffer1[gid] = kespQuantizeToF16(buffer0[gid]);
}
