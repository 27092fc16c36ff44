#include <metal_stdlib>
using namespace metal;

struct Tint
{
    packed_float3 rgb;
    float weight;
};

Tint kespMakeTint(float3 m0, float m1)
{
    Tint value = {};
    value.rgb = m0;
    value.weight = m1;
    return value;
}

struct Particle
{
    float mass;
    uchar kespPad0[12];
    packed_float3 velocity;
    uint id;
    Tint tint;
    float2x2 spin;
};

Particle kespMakeParticle(float m0, float3 m1, uint m2, Tint m3, float2x2 m4)
{
    Particle value = {};
    value.mass = m0;
    value.velocity = m1;
    value.id = m2;
    value.tint = m3;
    value.spin = m4;
    return value;
}

struct Uniforms
{
    uint count;
};

kernel void computeMain(device const Particle* buffer0 [[buffer(0)]],
    device Particle* buffer1 [[buffer(1)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]])
{
    if (gid >= uniforms.count)
        return;
    Particle v0 = buffer0[gid];
    float t0 = buffer0[gid].mass;
    float t1 = buffer0[gid].tint.weight;
    v0.mass = (t0 * t1);
    v0.tint = buffer0[gid].tint;
    float3 t2 = float3(buffer0[gid].velocity);
    float2x2 t3 = buffer0[gid].spin;
    buffer1[gid] = kespMakeParticle(v0.mass, t2, buffer0[gid].id, v0.tint, t3);
    buffer1[gid].velocity = float3((t3 * (t2).xy), t0);
    buffer1[gid].tint = kespMakeTint(t2, t1);
}
