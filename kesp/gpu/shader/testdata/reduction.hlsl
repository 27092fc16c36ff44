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

groupshared float groupScratch[64];

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID, uint3 localThread : SV_GroupThreadID, uint3 groupIndex : SV_GroupID, uint groupLane : SV_GroupIndex)
{
    uint gid = threadId.x;
    uint lid = localThread.x;
    uint tgid = groupIndex.x;
    groupScratch[groupLane] = buffer0[gid];
    GroupMemoryBarrierWithGroupSync();
    for (uint gr0 = 32u; gr0 > 0u; gr0 >>= 1u)
    {
        if (groupLane < gr0 && groupLane + gr0 < 64u)
            groupScratch[groupLane] = groupScratch[groupLane] + groupScratch[groupLane + gr0];
        GroupMemoryBarrierWithGroupSync();
    }
    float v0 = groupScratch[0];
    GroupMemoryBarrierWithGroupSync();
    if ((lid == 0u))
    {
        buffer1[tgid] = v0;
    }
}
