#version 450

struct Tint
{
    vec3 rgb;
    float weight;
};

struct Particle
{
    float mass;
    vec3 velocity;
    uint id;
    Tint tint;
    mat2 spin;
};

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    Particle buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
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
    buffer1[gid] = Particle(v0.mass, t2, buffer0[gid].id, v0.tint, t3);
    buffer1[gid].velocity = vec3((t3 * (t2).xy), t0);
    buffer1[gid].tint = Tint(t2, t1);
}
