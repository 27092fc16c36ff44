#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    float u0;
    float u1;
    vec3 u2;
    float pad0;
    float u3;
    vec2 u4;
    mat2x3 u5;
    uint u6;
    vec2 u7;
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) buffer Buffer0
{
    float buffer0[];
};

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    if (gid >= uniforms.count)
        return;
    if ((gid == 0u))
    {
        buffer0[0u] = uniforms.u0;
        buffer0[1u] = float(float16_t(uniforms.u1));
        buffer0[2u] = (uniforms.u2).x;
        buffer0[3u] = (uniforms.u2).y;
        buffer0[4u] = (uniforms.u2).z;
        buffer0[5u] = uniforms.u3;
        buffer0[6u] = float((f16vec2(uniforms.u4)).x);
        buffer0[7u] = float((f16vec2(uniforms.u4)).y);
        vec3 t0 = (uniforms.u5)[0u];
        buffer0[8u] = (t0).x;
        buffer0[9u] = (t0).y;
        buffer0[10u] = (t0).z;
        vec3 t1 = (uniforms.u5)[1u];
        buffer0[11u] = (t1).x;
        buffer0[12u] = (t1).y;
        buffer0[13u] = (t1).z;
        buffer0[14u] = float(uniforms.u6);
        buffer0[15u] = (uniforms.u7).x;
        buffer0[16u] = (uniforms.u7).y;
    }
}
