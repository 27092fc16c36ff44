struct Tint
{
    float3 rgb;
    float weight;
};

Tint kespMakeTint(float3 m0, float m1)
{
    Tint value;
    value.rgb = m0;
    value.weight = m1;
    return value;
}

struct Particle
{
    float mass;
    float3 velocity;
    uint id;
    Tint tint;
    float2x2 spin;
};

Particle kespMakeParticle(float m0, float3 m1, uint m2, Tint m3, float2x2 m4)
{
    Particle value;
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

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

ByteAddressBuffer buffer0 : register(t0);
RWByteAddressBuffer buffer1 : register(u1);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    Particle v0 = kespMakeParticle(asfloat(buffer0.Load((gid) * 64u)), asfloat(buffer0.Load3((gid) * 64u + 16u)), buffer0.Load((gid) * 64u + 28u), kespMakeTint(asfloat(buffer0.Load3((gid) * 64u + 32u)), asfloat(buffer0.Load((gid) * 64u + 44u))), transpose(float2x2(asfloat(buffer0.Load2((gid) * 64u + 48u)), asfloat(buffer0.Load2((gid) * 64u + 56u)))));
    float t0 = asfloat(buffer0.Load((gid) * 64u));
    float t1 = asfloat(buffer0.Load((gid) * 64u + 44u));
    v0.mass = (t0 * t1);
    v0.tint = kespMakeTint(asfloat(buffer0.Load3((gid) * 64u + 32u)), asfloat(buffer0.Load((gid) * 64u + 44u)));
    float3 t2 = asfloat(buffer0.Load3((gid) * 64u + 16u));
    float2x2 t3 = transpose(float2x2(asfloat(buffer0.Load2((gid) * 64u + 48u)), asfloat(buffer0.Load2((gid) * 64u + 56u))));
    Particle t4 = kespMakeParticle(v0.mass, t2, buffer0.Load((gid) * 64u + 28u), v0.tint, t3);
    buffer1.Store((gid) * 64u, asuint(t4.mass));
    buffer1.Store((gid) * 64u + 16u, asuint((t4.velocity).x));
    buffer1.Store((gid) * 64u + 20u, asuint((t4.velocity).y));
    buffer1.Store((gid) * 64u + 24u, asuint((t4.velocity).z));
    buffer1.Store((gid) * 64u + 28u, asuint(t4.id));
    buffer1.Store((gid) * 64u + 32u, asuint((t4.tint.rgb).x));
    buffer1.Store((gid) * 64u + 36u, asuint((t4.tint.rgb).y));
    buffer1.Store((gid) * 64u + 40u, asuint((t4.tint.rgb).z));
    buffer1.Store((gid) * 64u + 44u, asuint(t4.tint.weight));
    buffer1.Store((gid) * 64u + 48u, asuint(transpose(t4.spin)[0].x));
    buffer1.Store((gid) * 64u + 52u, asuint(transpose(t4.spin)[0].y));
    buffer1.Store((gid) * 64u + 56u, asuint(transpose(t4.spin)[1].x));
    buffer1.Store((gid) * 64u + 60u, asuint(transpose(t4.spin)[1].y));
    float3 t5 = float3(mul(t3, (t2).xy), t0);
    buffer1.Store((gid) * 64u + 16u, asuint((t5).x));
    buffer1.Store((gid) * 64u + 20u, asuint((t5).y));
    buffer1.Store((gid) * 64u + 24u, asuint((t5).z));
    Tint t6 = kespMakeTint(t2, t1);
    buffer1.Store((gid) * 64u + 32u, asuint((t6.rgb).x));
    buffer1.Store((gid) * 64u + 36u, asuint((t6.rgb).y));
    buffer1.Store((gid) * 64u + 40u, asuint((t6.rgb).z));
    buffer1.Store((gid) * 64u + 44u, asuint(t6.weight));
}
