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

struct VertexIn
{
    float2 a0 : TEXCOORD0;
    float4 a1 : TEXCOORD1;
    uint a2 : TEXCOORD2;
};

struct VertexOut
{
    float4 position : SV_Position;
    float4 v0 : TEXCOORD0;
    noperspective float2 v1 : TEXCOORD1;
    nointerpolation float4 v2 : TEXCOORD2;
    centroid float2 v3 : TEXCOORD3;
    noperspective sample float v4 : TEXCOORD4;
    nointerpolation uint v5 : TEXCOORD5;
};

struct FragmentOut
{
    float4 color : SV_Target;
    float depth : SV_Depth;
};

struct Uniforms
{
    float2x3 u0;
    float4x4 u1;
    float u2;
    float u3;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

float4 fn_scale(float4 v0, float v1)
{
    return (v0 * v1);
}

VertexOut vertexMain(VertexIn input, uint vertexId : SV_VertexID)
{
    float4 t0 = mul(uniforms.u1, float4(input.a0, (float(vertexId) * 0.0), 1.0));
    VertexOut output;
    output.position = t0;
    output.v0 = input.a1;
    output.v1 = input.a0;
    output.v2 = t0;
    output.v3 = (t0).xy;
    output.v4 = (t0).z;
    output.v5 = input.a2;
    return output;
}

FragmentOut fragmentMain(VertexOut input, bool frontFacing : SV_IsFrontFace)
{
    const float a0[4] = {0.25, 0.5, 0.75, 1.0};
    float2 t0 = mul(uniforms.u0, float3(input.v1, 1.0));
    uint t1 = (input.v5 % 4u);
    float4 t2 = ((fn_scale((((uniforms.u3 > 0.5) && (all((t0 < float2(2.0, 2.0))) || any((!((input.v3 >= t0)))))) ? input.v0 : input.v2), (a0[t1] * float(kespRoundHalf((uniforms.u2 * 2.0))))) + (transpose(uniforms.u1)[t1] * 0.0)) + float4(input.v4, 0.0, 0.0, 0.0));
    float4 t3 = (frontFacing ? t2 : (t2 * 0.5));
    if ((t3).w < 0.5)
        discard;
    FragmentOut output;
    output.color = t3;
    output.depth = (float4(input.position.xyz, 1.0 / input.position.w)).z;
    return output;
}
