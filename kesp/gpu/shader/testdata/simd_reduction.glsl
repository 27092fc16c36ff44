#version 450

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    uint buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
{
    uint buffer1[];
};

shared uint groupScratchU[64];

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    uint t0 = buffer0[gid];
    groupScratchU[gl_LocalInvocationIndex] = t0;
    memoryBarrierShared();
    barrier();
    for (uint gr0 = 16u; gr0 > 0u; gr0 >>= 1u)
    {
        if ((gl_LocalInvocationIndex % 32u) < gr0 && (gl_LocalInvocationIndex % 32u) + gr0 < 32u && gl_LocalInvocationIndex + gr0 < 64u)
            groupScratchU[gl_LocalInvocationIndex] = groupScratchU[gl_LocalInvocationIndex] + groupScratchU[gl_LocalInvocationIndex + gr0];
        memoryBarrierShared();
        barrier();
    }
    uint v0 = groupScratchU[(gl_LocalInvocationIndex / 32u) * 32u];
    memoryBarrierShared();
    barrier();
    groupScratchU[gl_LocalInvocationIndex] = t0;
    memoryBarrierShared();
    barrier();
    for (uint gr1 = 16u; gr1 > 0u; gr1 >>= 1u)
    {
        if ((gl_LocalInvocationIndex % 32u) < gr1 && (gl_LocalInvocationIndex % 32u) + gr1 < 32u && gl_LocalInvocationIndex + gr1 < 64u)
            groupScratchU[gl_LocalInvocationIndex] = max(groupScratchU[gl_LocalInvocationIndex], groupScratchU[gl_LocalInvocationIndex + gr1]);
        memoryBarrierShared();
        barrier();
    }
    uint v1 = groupScratchU[(gl_LocalInvocationIndex / 32u) * 32u];
    memoryBarrierShared();
    barrier();
    groupScratchU[gl_LocalInvocationIndex] = t0;
    memoryBarrierShared();
    barrier();
    for (uint gr2 = 32u; gr2 > 0u; gr2 >>= 1u)
    {
        if (gl_LocalInvocationIndex < gr2 && gl_LocalInvocationIndex + gr2 < 64u)
            groupScratchU[gl_LocalInvocationIndex] = min(groupScratchU[gl_LocalInvocationIndex], groupScratchU[gl_LocalInvocationIndex + gr2]);
        memoryBarrierShared();
        barrier();
    }
    uint v2 = groupScratchU[0];
    memoryBarrierShared();
    barrier();
    if (((gl_LocalInvocationIndex % 32u) == 0u))
    {
        uint t1 = ((gid / 32u) * 3u);
        buffer1[t1] = v0;
        buffer1[(t1 + 1u)] = v1;
        buffer1[(t1 + 2u)] = (v2 + ((gl_LocalInvocationIndex / 32u) * 0u));
    }
}
