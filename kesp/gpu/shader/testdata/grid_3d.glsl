#version 450

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint width;
    uint height;
    uint depth;
} uniforms;

layout(std430, set = 0, binding = 0) buffer Buffer0
{
    uint buffer0[];
};

layout(local_size_x = 4, local_size_y = 4, local_size_z = 2) in;

void main()
{
    uvec3 gid = gl_GlobalInvocationID.xyz;
    uvec3 lid = gl_LocalInvocationID.xyz;
    uvec3 tgid = gl_WorkGroupID.xyz;
    if (gid.x >= uniforms.width || gid.y >= uniforms.height || gid.z >= uniforms.depth)
        return;
    buffer0[(gid.x + (uniforms.width * (gid.y + (uniforms.height * gid.z))))] = ((((((gl_NumWorkGroups).z + gl_LocalInvocationIndex) + 32u) + (lid).x) + tgid.y) << 1u);
}
