uint3 kespStorageSize0(RWTexture2D<float4> t)
{
    uint width, height;
    t.GetDimensions(width, height);
    return uint3(width, height, 1u);
}

uint3 kespStorageSize2(Texture2D<uint4> t)
{
    uint width, height, levels;
    t.GetDimensions(0, width, height, levels);
    return uint3(width, height, 1u);
}

uint3 kespStorageSize3(RWTexture2DArray<float4> t)
{
    uint width, height, depth;
    t.GetDimensions(width, height, depth);
    return uint3(width, height, depth);
}

struct Uniforms
{
    uint width;
    uint height;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

RWTexture2D<float4> texture0 : register(u8);
RWTexture2D<float> texture1 : register(u9);
Texture2D<uint4> texture2 : register(t10);
RWTexture2DArray<float4> texture3 : register(u11);
Texture2D texture4 : register(t12);
SamplerState samplerConfig2 : register(s2);

[numthreads(8, 8, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint2 gid = threadId.xy;
    if (gid.x >= uniforms.width || gid.y >= uniforms.height)
        return;
    float4 t0 = float4(texture1[gid], 0.0, 0.0, 1.0);
    texture0[uint2(gid.x, gid.y)] = (texture4.SampleLevel(samplerConfig2, (float2(gid) / float2(kespStorageSize0(texture0).xy)), 0.0) + (t0 * float((((texture2.Load(int3(int2(gid), 0))).x + kespStorageSize3(texture3).z) + (kespStorageSize2(texture2).xy).y))));
    texture1[uint2(gid.x, gid.y)] = ((t0 + float4(1.0, 0.0, 0.0, 0.0))).x;
}
