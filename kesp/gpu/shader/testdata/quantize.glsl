#version 450

float kespQuantizeToF16(float x)
{
    uint bits = floatBitsToUint(x);
    uint sign = bits & 0x80000000u;
    uint magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return uintBitsToFloat(sign | 0x7fc00000u | (magnitude & 0x7fe000u));
    if (magnitude >= 0x477ff000u)
        return uintBitsToFloat(sign | 0x7f800000u);
    if (magnitude >= 0x38800000u)
    {
        uint rounded = magnitude + 0xfffu + ((magnitude >> 13u) & 1u);
        return uintBitsToFloat(sign | (rounded & 0xffffe000u));
    }
    float steps = roundEven(uintBitsToFloat(magnitude) * 16777216.0);
    return uintBitsToFloat(sign | floatBitsToUint(steps * 5.9604644775390625e-8));
}

vec2 kespQuantizeToF16(vec2 x)
{
    return vec2(kespQuantizeToF16(x.x), kespQuantizeToF16(x.y));
}

vec3 kespQuantizeToF16(vec3 x)
{
    return vec3(kespQuantizeToF16(x.xy), kespQuantizeToF16(x.z));
}

vec4 kespQuantizeToF16(vec4 x)
{
    return vec4(kespQuantizeToF16(x.xy), kespQuantizeToF16(x.zw));
}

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

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    if (gid >= uniforms.count)
        return;
    buffer1[gid] = kespQuantizeToF16(buffer0[gid]);
}
