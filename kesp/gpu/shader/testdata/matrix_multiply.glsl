#version 450

float kespReadHalf(uint bits, uint parity)
{
    return unpackHalf2x16(bits >> (16u * parity)).x;
}

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    float buffer0[];
};
layout(std430, set = 0, binding = 1) readonly buffer Buffer1
{
    uint buffer1[];
};
layout(std430, set = 0, binding = 2) readonly buffer Buffer2
{
    float buffer2[];
};
layout(std430, set = 0, binding = 3) buffer Buffer3
{
    float buffer3[];
};

shared float sgmScratch[128];

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    uint sgmLane = gl_LocalInvocationIndex % 32u;
    uint sgmRow = sgmLane / 4u;
    uint sgmColumn = (sgmLane % 4u) * 2u;
    uint sgmBase = (gl_LocalInvocationIndex / 32u) * 128u;
    vec2 sgm0 = vec2(buffer0[(0u) + sgmRow * (8u) + sgmColumn], buffer0[(0u) + sgmRow * (8u) + sgmColumn + 1u]);
    vec2 sgm1 = vec2(kespReadHalf(buffer1[((0u) + sgmRow * (8u) + sgmColumn) / 2u], ((0u) + sgmRow * (8u) + sgmColumn) % 2u), kespReadHalf(buffer1[((0u) + sgmRow * (8u) + sgmColumn + 1u) / 2u], ((0u) + sgmRow * (8u) + sgmColumn + 1u) % 2u));
    vec2 sgm2 = vec2(buffer2[(0u) + sgmRow * (8u) + sgmColumn], buffer2[(0u) + sgmRow * (8u) + sgmColumn + 1u]);
    sgmScratch[sgmBase + sgmRow * 8u + sgmColumn] = sgm0.x;
    sgmScratch[sgmBase + sgmRow * 8u + sgmColumn + 1u] = sgm0.y;
    sgmScratch[sgmBase + 64u + sgmRow * 8u + sgmColumn] = sgm1.x;
    sgmScratch[sgmBase + 64u + sgmRow * 8u + sgmColumn + 1u] = sgm1.y;
    memoryBarrierShared();
    barrier();
    for (uint sgm2k = 0u; sgm2k < 8u; ++sgm2k)
    {
        float sgm2l = sgmScratch[sgmBase + sgmRow * 8u + sgm2k];
        sgm2.x += sgm2l * sgmScratch[sgmBase + 64u + sgm2k * 8u + sgmColumn];
        sgm2.y += sgm2l * sgmScratch[sgmBase + 64u + sgm2k * 8u + sgmColumn + 1u];
    }
    memoryBarrierShared();
    barrier();
    buffer3[(0u) + sgmRow * (8u) + sgmColumn] = sgm2.x;
    buffer3[(0u) + sgmRow * (8u) + sgmColumn + 1u] = sgm2.y;
    vec2 sgm3 = vec2(0.0, 0.0);
}
