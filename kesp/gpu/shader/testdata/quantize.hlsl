float kespQuantizeToF16(float x)
{
    return f16tof32(f32tof16(x));
}

float2 kespQuantizeToF16(float2 x)
{
    return f16tof32(f32tof16(x));
}

float3 kespQuantizeToF16(float3 x)
{
    return f16tof32(f32tof16(x));
}

float4 kespQuantizeToF16(float4 x)
{
    return f16tof32(f32tof16(x));
}

struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

StructuredBuffer<float> buffer0 : register(t0);
RWStructuredBuffer<float> buffer1 : register(u1);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    buffer1[gid] = kespQuantizeToF16(buffer0[gid]);
}
