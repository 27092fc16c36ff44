uint kespHalfBits(float x)
{
    uint bits = asuint(x);
    uint sign = bits & 0x80000000u;
    uint magnitude = bits ^ sign;
    uint special = 0x7c00u + 0x200u * (uint) (magnitude > 0x7f800000u);
    uint subnormal = asuint(asfloat(magnitude) + 0.5) - 0x3f000000u;
    uint normal = (magnitude + 0xc8000fffu + ((magnitude >> 13u) & 1u)) >> 13u;
    uint finite = normal + (subnormal - normal) * (uint) (magnitude < 0x38800000u);
    uint result = finite + (special - finite) * (uint) (magnitude >= 0x47800000u);
    return result | (sign >> 16u);
}

float kespRoundHalf(float x)
{
    return f16tof32(kespHalfBits(x));
}

uint2 kespHalfBits(float2 x)
{
    uint2 bits = asuint(x);
    uint2 sign = bits & 0x80000000u;
    uint2 magnitude = bits ^ sign;
    uint2 special = 0x7c00u + 0x200u * (uint2) (magnitude > 0x7f800000u);
    uint2 subnormal = asuint(asfloat(magnitude) + 0.5) - 0x3f000000u;
    uint2 normal = (magnitude + 0xc8000fffu + ((magnitude >> 13u) & 1u)) >> 13u;
    uint2 finite = normal + (subnormal - normal) * (uint2) (magnitude < 0x38800000u);
    uint2 result = finite + (special - finite) * (uint2) (magnitude >= 0x47800000u);
    return result | (sign >> 16u);
}

float2 kespRoundHalf(float2 x)
{
    return f16tof32(kespHalfBits(x));
}

float2x2 kespRoundHalf2x2(float2x2 x)
{
    return float2x2(kespRoundHalf(x[0]), kespRoundHalf(x[1]));
}

float kespAsinh(float x)
{
    float a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float2 kespAsinh(float2 x)
{
    float2 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float3 kespAsinh(float3 x)
{
    float3 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float4 kespAsinh(float4 x)
{
    float4 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

struct Uniforms
{
    float u0;
    float pad0;
    float2 u1;
    float3x2 u2;
    float pad1;
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

StructuredBuffer<uint> buffer0 : register(t0);
RWStructuredBuffer<uint> buffer1 : register(u1);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    float t0 = f16tof32(buffer0[(gid) >> 1u] >> (((gid) & 1u) << 4u));
    float t1 = kespRoundHalf((kespRoundHalf((t0 * uniforms.u0)) + 0.5));
    float2 t2 = kespRoundHalf((float2(t1, t0) + uniforms.u1));
    float2x2 t3 = kespRoundHalf2x2(mul(transpose(float3x2(t2, t2, float2(1.0, 0.0))), uniforms.u2));
    InterlockedAnd(buffer1[(gid) >> 1u], ~(0xffffu << (((gid) & 1u) << 4u)));
    InterlockedOr(buffer1[(gid) >> 1u], f32tof16(kespRoundHalf((floor(kespRoundHalf(sqrt(abs((transpose(kespRoundHalf2x2((t3 + t3)))[(gid % 2u)]).x)))) + kespRoundHalf(kespAsinh(t1))))) << (((gid) & 1u) << 4u));
    InterlockedAnd(buffer1[((gid + 1u)) >> 1u], ~(0xffffu << ((((gid + 1u)) & 1u) << 4u)));
    InterlockedOr(buffer1[((gid + 1u)) >> 1u], f32tof16(kespRoundHalf(float((transpose(float2x3(uniforms.u2))[1u]).y))) << ((((gid + 1u)) & 1u) << 4u));
}
