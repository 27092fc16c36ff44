#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require

layout(constant_id = 0) const bool override_enabled = true;
layout(constant_id = 1) const int override_tiles = -3;
layout(constant_id = 2) const uint override_lanes = 8u;
layout(constant_id = 3) const float override_scale = 1.5;
layout(constant_id = 4) const float16_t override_bias = 0.5hf;
layout(constant_id = 5) const float override_required = 0.0;

layout(std140, set = 0, binding = 16) uniform Uniforms
{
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
    buffer0[gid] = (override_enabled ? ((((float(override_tiles) * override_scale) + float(override_lanes)) + float(override_bias)) + override_required) : 0.0);
}
