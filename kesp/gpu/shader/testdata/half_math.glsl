#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_16bit_storage : require

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    float u0;
    vec2 u1;
    mat2x3 u2;
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    float16_t buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
{
    float16_t buffer1[];
};

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    if (gid >= uniforms.count)
        return;
    float16_t t0 = buffer0[gid];
    float16_t t1 = ((t0 * float16_t(uniforms.u0)) + 0.5hf);
    f16vec2 t2 = (f16vec2(t1, t0) + f16vec2(uniforms.u1));
    f16mat2 t3 = (f16mat3x2(t2, t2, f16vec2(1.0hf, 0.0hf)) * f16mat2x3(uniforms.u2));
    buffer1[gid] = (floor(sqrt(abs((((t3 + t3))[(gid % 2u)]).x))) + asinh(t1));
    buffer1[(gid + 1u)] = float16_t(((mat2x3(f16mat2x3(uniforms.u2)))[1u]).y);
}
