#version 450

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    float buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
{
    float buffer1[];
};

shared float groupScratch[64];

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    uint lid = gl_LocalInvocationID.x;
    uint tgid = gl_WorkGroupID.x;
    groupScratch[gl_LocalInvocationIndex] = buffer0[gid];
    memoryBarrierShared();
    barrier();
    for (uint gr0 = 32u; gr0 > 0u; gr0 >>= 1u)
    {
        if (gl_LocalInvocationIndex < gr0 && gl_LocalInvocationIndex + gr0 < 64u)
            groupScratch[gl_LocalInvocationIndex] = groupScratch[gl_LocalInvocationIndex] + groupScratch[gl_LocalInvocationIndex + gr0];
        memoryBarrierShared();
        barrier();
    }
    float v0 = groupScratch[0];
    memoryBarrierShared();
    barrier();
    if ((lid == 0u))
    {
        buffer1[tgid] = v0;
    }
}
