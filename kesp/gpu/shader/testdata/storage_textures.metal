#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint width;
    uint height;
};

kernel void computeMain(texture2d<float, access::write> texture0 [[texture(0)]],
    texture2d<float, access::read_write> texture1 [[texture(1)]],
    texture2d<uint, access::read> texture2 [[texture(2)]],
    texture2d_array<float, access::write> texture3 [[texture(3)]],
    texture2d<float> texture4 [[texture(4)]],
    sampler sampler4 [[sampler(4)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint2 gid [[thread_position_in_grid]])
{
    if (gid.x >= uniforms.width || gid.y >= uniforms.height)
        return;
    float4 t0 = texture1.read(gid);
    texture0.write((texture4.sample(sampler4, (float2(gid) / float2(uint2(texture0.get_width(), texture0.get_height()))), level(0.0)) + (t0 * float((((texture2.read(gid, uint(0))).x + texture3.get_array_size()) + (uint2(texture2.get_width(), texture2.get_height())).y)))), uint2(gid.x, gid.y));
    texture1.write((t0 + float4(1.0, 0.0, 0.0, 0.0)), uint2(gid.x, gid.y));
    texture1.fence();
}
