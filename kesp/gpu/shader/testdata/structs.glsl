#version 450
#extension GL_EXT_scalar_block_layout : require

struct Tint
{
    vec3 rgb;
    float weight;
};

Tint kespMakeTint(vec3 m0, float m1)
{
    Tint value;
    value.rgb = m0;
    value.weight = m1;
    return value;
}

struct Particle
{
    float mass;
    uint kespPad0[3];
    vec3 velocity;
    uint id;
    Tint tint;
    mat2 spin;
};

Particle kespMakeParticle(float m0, vec3 m1, uint m2, Tint m3, mat2 m4)
{
    Particle value;
    value.mass = m0;
    value.velocity = m1;
    value.id = m2;
    value.tint = m3;
    value.spin = m4;
    return value;
}

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(scalar, set = 0, binding = 0) readonly buffer Buffer0
{
    Particle buffer0[];
};
layout(scalar, set = 0, binding = 1) buffer Buffer1
{
    Particle buffer1[];
};

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    if (gid >= uniforms.count)
        return;
    Particle v0 = buffer0[gid];
    float t0 = buffer0[gid].mass;
    float t1 = buffer0[gid].tint.weight;
    v0.mass = (t0 * t1);
    v0.tint = buffer0[gid].tint;
    vec3 t2 = buffer0[gid].velocity;
    mat2 t3 = buffer0[gid].spin;
    buffer1[gid] = kespMakeParticle(v0.mass, t2, buffer0[gid].id, v0.tint, t3);
    buffer1[gid].velocity = vec3((t3 * (t2).xy), t0);
    buffer1[gid].tint = kespMakeTint(t2, t1);
}
