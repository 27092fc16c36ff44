#include <metal_stdlib>
using namespace metal;

struct VertexIn
{
    float2 a0 [[attribute(0)]];
    float4 a1 [[attribute(1)]];
    uint a2 [[attribute(2)]];
};

struct VertexOut
{
    float4 position [[position]];
    float4 v0;
    float2 v1 [[center_no_perspective]];
    float4 v2 [[flat]];
    float2 v3 [[centroid_perspective]];
    float v4 [[sample_no_perspective]];
    uint v5 [[flat]];
};

struct FragmentOut
{
    float4 color [[color(0)]];
    float depth [[depth(any)]];
};

struct Uniforms
{
    float4 u0[3];
    float4x4 u1;
    half u2;
    float u3;
};

float4 fn_scale(float4 v0, float v1)
{
    return (v0 * v1);
}

vertex VertexOut vertexMain(VertexIn input [[stage_in]], uint vertexId [[vertex_id]], constant Uniforms& uniforms [[buffer(16)]])
{
    float4 t0 = (uniforms.u1 * float4(input.a0, (float(vertexId) * 0.0), 1.0));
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

fragment FragmentOut fragmentMain(VertexOut input [[stage_in]],
    bool frontFacing [[front_facing]],
    constant Uniforms& uniforms [[buffer(16)]])
{
    const float a0[4] = {0.25, 0.5, 0.75, 1.0};
    float2 t0 = (float3x2(uniforms.u0[0].xy, uniforms.u0[1].xy, uniforms.u0[2].xy) * float3(input.v1, 1.0));
    uint t1 = (input.v5 % 4u);
    float4 t2 = ((fn_scale((((uniforms.u3 > 0.5) && (all((t0 < float2(2.0, 2.0))) || any((!((input.v3 >= t0)))))) ? input.v0 : input.v2), (a0[t1] * float((uniforms.u2 * 2.0h)))) + ((uniforms.u1)[t1] * 0.0)) + float4(input.v4, 0.0, 0.0, 0.0));
    float4 t3 = (frontFacing ? t2 : (t2 * 0.5));
    if ((t3).w < 0.5)
        discard_fragment();
    FragmentOut output;
    output.color = t3;
    output.depth = (input.position).z;
    return output;
}
