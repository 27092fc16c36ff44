#include <metal_stdlib>
using namespace metal;

struct VertexIn
{
    float2 a0 [[attribute(0)]];
};

struct VertexOut
{
    float4 position [[position]];
    float2 v0;
};

vertex VertexOut vertexMain(VertexIn input [[stage_in]])
{
    VertexOut output;
    output.position = float4(input.a0, 0.0, 1.0);
    output.v0 = input.a0;
    return output;
}

fragment float4 fragmentMain(VertexOut input [[stage_in]],
    texture2d<float> texture0 [[texture(0)]],
    sampler sampler0 [[sampler(0)]],
    texturecube<float> texture1 [[texture(1)]],
    sampler sampler1 [[sampler(1)]],
    depth2d<float> texture2 [[texture(2)]],
    sampler sampler2 [[sampler(2)]],
    texture2d_array<float> texture3 [[texture(3)]],
    sampler sampler3 [[sampler(3)]],
    texture3d<float> texture4 [[texture(4)]],
    sampler sampler4 [[sampler(4)]],
    sampler sampler5 [[sampler(5)]],
    depth2d<float> texture6 [[texture(6)]],
    sampler sampler6 [[sampler(6)]],
    sampler sampler7 [[sampler(7)]],
    texture2d<float> texture8 [[texture(8)]],
    sampler sampler8 [[sampler(8)]])
{
    float3 t0 = float3(input.v0, 1.0);
    int2 t1 = int2((input.v0 * 16.0));
    return (((((((((((((((texture0.sample(sampler0, input.v0) + texture0.sample(sampler0, input.v0, level(2.0))) + texture0.sample(sampler0, input.v0, bias(0.5))) + texture0.sample(sampler0, input.v0, gradient2d(float2(0.1, 0.0), float2(0.0, 0.1)))) + texture0.gather(sampler0, input.v0, int2(0), component::y)) + texture8.sample(sampler7, input.v0, level(1.0))) + texture1.sample(sampler1, t0, level(0.0))) + texture1.sample(sampler1, t0)) + (texture2.gather_compare(sampler2, input.v0, 0.5) * ((texture2.sample_compare(sampler2, input.v0, 0.5)).x + texture6.sample_compare(sampler5, input.v0, 0.5, level(0))))) + texture3.sample(sampler3, input.v0, uint(rint(1.0)))) + texture3.sample(sampler3, input.v0, uint(2))) + texture4.sample(sampler4, t0, level(0.0))) + texture0.read(uint2(t1))) + texture0.read(uint2(t1), uint(0))) + texture3.read(uint2(t1), uint(1), uint(0))) * float((((uint2(texture0.get_width(0u), texture0.get_height(0u))).x + texture3.get_array_size()) + texture0.get_num_mip_levels())));
}
