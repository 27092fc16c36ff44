#include <metal_stdlib>
using namespace metal;

struct VertexIn
{
    float2 a0 [[attribute(0)]];
    float2 a1 [[attribute(1)]];
};

struct VertexOut
{
    float4 position [[position]];
    float2 v0;
};

struct Uniforms
{
    float4 u0;
};

vertex VertexOut vertexMain(VertexIn input [[stage_in]])
{
    VertexOut output;
    output.position = float4(input.a0, 0.0, 1.0);
    output.v0 = input.a1;
    return output;
}

fragment float4 fragmentMain(VertexOut input [[stage_in]],
    constant Uniforms& uniforms [[buffer(16)]],
    texture2d<float> texture0 [[texture(0)]],
    sampler sampler0 [[sampler(0)]])
{
    return (texture0.sample(sampler0, input.v0) * uniforms.u0);
}
