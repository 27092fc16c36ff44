#version 450

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint width;
    uint height;
} uniforms;

layout(set = 0, binding = 8) uniform writeonly image2D texture0;
layout(set = 0, binding = 9, r32f) uniform image2D texture1;
layout(set = 0, binding = 10) uniform usampler2D texture2;
layout(set = 0, binding = 11) uniform writeonly image2DArray texture3;
layout(set = 0, binding = 12) uniform sampler2D texture4;

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

void main()
{
    uvec2 gid = gl_GlobalInvocationID.xy;
    if (gid.x >= uniforms.width || gid.y >= uniforms.height)
        return;
    vec4 t0 = imageLoad(texture1, ivec2(gid));
    imageStore(texture0, ivec2(gid.x, gid.y), (textureLod(texture4, (vec2(gid) / vec2(uvec2(imageSize(texture0).xy))), 0.0) + (t0 * float((((texelFetch(texture2, ivec2(gid), 0)).x + uint(imageSize(texture3).z)) + (uvec2(textureSize(texture2, 0).xy)).y)))));
    imageStore(texture1, ivec2(gid.x, gid.y), (t0 + vec4(1.0, 0.0, 0.0, 0.0)));
}
