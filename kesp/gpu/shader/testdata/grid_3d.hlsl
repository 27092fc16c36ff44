struct Uniforms
{
    uint width;
    uint height;
    uint depth;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

RWStructuredBuffer<uint> buffer0 : register(u0);

[numthreads(4, 4, 2)]
void computeMain(uint3 threadId : SV_DispatchThreadID, uint3 localThread : SV_GroupThreadID, uint3 groupIndex : SV_GroupID, uint groupLane : SV_GroupIndex)
{
    uint3 gid = threadId.xyz;
    uint3 lid = localThread.xyz;
    uint3 tgid = groupIndex.xyz;
    if (gid.x >= uniforms.width || gid.y >= uniforms.height || gid.z >= uniforms.depth)
        return;
    buffer0[(gid.x + (uniforms.width * (gid.y + (uniforms.height * gid.z))))] = ((((((uint3(((uniforms.width - 1u) / 4u + 1u), ((uniforms.height - 1u) / 4u + 1u), ((uniforms.depth - 1u) / 2u + 1u))).z + groupLane) + 32u) + (lid).x) + tgid.y) << 1u);
}
