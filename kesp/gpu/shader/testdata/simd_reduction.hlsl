struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

StructuredBuffer<uint> buffer0 : register(t0);
RWStructuredBuffer<uint> buffer1 : register(u1);

groupshared uint groupScratchU[64];

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID, uint groupLane : SV_GroupIndex)
{
    uint gid = threadId.x;
    uint t0 = buffer0[gid];
    groupScratchU[groupLane] = t0;
    GroupMemoryBarrierWithGroupSync();
    for (uint gr0 = 16u; gr0 > 0u; gr0 >>= 1u)
    {
        if ((groupLane % 32u) < gr0 && (groupLane % 32u) + gr0 < 32u && groupLane + gr0 < 64u)
            groupScratchU[groupLane] = groupScratchU[groupLane] + groupScratchU[groupLane + gr0];
        GroupMemoryBarrierWithGroupSync();
    }
    uint v0 = groupScratchU[(groupLane / 32u) * 32u];
    GroupMemoryBarrierWithGroupSync();
    groupScratchU[groupLane] = t0;
    GroupMemoryBarrierWithGroupSync();
    for (uint gr1 = 16u; gr1 > 0u; gr1 >>= 1u)
    {
        if ((groupLane % 32u) < gr1 && (groupLane % 32u) + gr1 < 32u && groupLane + gr1 < 64u)
            groupScratchU[groupLane] = max(groupScratchU[groupLane], groupScratchU[groupLane + gr1]);
        GroupMemoryBarrierWithGroupSync();
    }
    uint v1 = groupScratchU[(groupLane / 32u) * 32u];
    GroupMemoryBarrierWithGroupSync();
    groupScratchU[groupLane] = t0;
    GroupMemoryBarrierWithGroupSync();
    for (uint gr2 = 32u; gr2 > 0u; gr2 >>= 1u)
    {
        if (groupLane < gr2 && groupLane + gr2 < 64u)
            groupScratchU[groupLane] = min(groupScratchU[groupLane], groupScratchU[groupLane + gr2]);
        GroupMemoryBarrierWithGroupSync();
    }
    uint v2 = groupScratchU[0];
    GroupMemoryBarrierWithGroupSync();
    if (((groupLane % 32u) == 0u))
    {
        uint t1 = ((gid / 32u) * 3u);
        buffer1[t1] = v0;
        buffer1[(t1 + 1u)] = v1;
        buffer1[(t1 + 2u)] = (v2 + ((groupLane / 32u) * 0u));
    }
}
