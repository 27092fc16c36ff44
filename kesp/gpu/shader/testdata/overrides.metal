#include <metal_stdlib>
using namespace metal;

constant bool kespOverride0 [[function_constant(0)]];
constant bool override_enabled = is_function_constant_defined(kespOverride0) ? kespOverride0 : true;
constant int kespOverride1 [[function_constant(1)]];
constant int override_tiles = is_function_constant_defined(kespOverride1) ? kespOverride1 : -3;
constant uint kespOverride2 [[function_constant(2)]];
constant uint override_lanes = is_function_constant_defined(kespOverride2) ? kespOverride2 : 8u;
constant float kespOverride3 [[function_constant(3)]];
constant float override_scale = is_function_constant_defined(kespOverride3) ? kespOverride3 : 1.5;
constant half kespOverride4 [[function_constant(4)]];
constant half override_bias = is_function_constant_defined(kespOverride4) ? kespOverride4 : 0.5h;
constant float override_required [[function_constant(5)]];

struct Uniforms
{
    uint count;
};

kernel void computeMain(device float* buffer0 [[buffer(0)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]])
{
    if (gid >= uniforms.count)
        return;
    buffer0[gid] = (override_enabled ? ((((float(override_tiles) * override_scale) + float(override_lanes)) + float(override_bias)) + override_required) : 0.0);
}
