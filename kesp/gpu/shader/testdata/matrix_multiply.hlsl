float kespReadHalf(uint bits, uint parity)
{
    return f16tof32(bits >> (16u * parity));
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
StructuredBuffer<uint> buffer1 : register(t1);
StructuredBuffer<float> buffer2 : register(t2);
RWStructuredBuffer<float> buffer3 : register(u3);

groupshared float sgmScratch[128];

[numthreads(32, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID, uint groupLane : SV_GroupIndex)
{
    uint gid = threadId.x;
    uint sgmLane = groupLane % 32u;
    uint sgmRow = sgmLane / 4u;
    uint sgmColumn = (sgmLane % 4u) * 2u;
    uint sgmBase = (groupLane / 32u) * 128u;
    float2 sgm0 = float2(buffer0[(0u) + sgmRow * (8u) + sgmColumn], buffer0[(0u) + sgmRow * (8u) + sgmColumn + 1u]);
    float2 sgm1 = float2(kespReadHalf(buffer1[((0u) + sgmRow * (8u) + sgmColumn) / 2u], ((0u) + sgmRow * (8u) + sgmColumn) % 2u), kespReadHalf(buffer1[((0u) + sgmRow * (8u) + sgmColumn + 1u) / 2u], ((0u) + sgmRow * (8u) + sgmColumn + 1u) % 2u));
    float2 sgm2 = float2(buffer2[(0u) + sgmRow * (8u) + sgmColumn], buffer2[(0u) + sgmRow * (8u) + sgmColumn + 1u]);
    sgmScratch[sgmBase + sgmRow * 8u + sgmColumn] = sgm0.x;
    sgmScratch[sgmBase + sgmRow * 8u + sgmColumn + 1u] = sgm0.y;
    sgmScratch[sgmBase + 64u + sgmRow * 8u + sgmColumn] = sgm1.x;
    sgmScratch[sgmBase + 64u + sgmRow * 8u + sgmColumn + 1u] = sgm1.y;
    GroupMemoryBarrierWithGroupSync();
    for (uint sgm2k = 0u; sgm2k < 8u; ++sgm2k)
    {
        float sgm2l = sgmScratch[sgmBase + sgmRow * 8u + sgm2k];
        sgm2.x += sgm2l * sgmScratch[sgmBase + 64u + sgm2k * 8u + sgmColumn];
        sgm2.y += sgm2l * sgmScratch[sgmBase + 64u + sgm2k * 8u + sgmColumn + 1u];
    }
    GroupMemoryBarrierWithGroupSync();
    buffer3[(0u) + sgmRow * (8u) + sgmColumn] = sgm2.x;
    buffer3[(0u) + sgmRow * (8u) + sgmColumn + 1u] = sgm2.y;
    float2 sgm3 = float2(0.0, 0.0);
}
