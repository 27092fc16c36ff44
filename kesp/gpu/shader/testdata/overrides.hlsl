#ifndef KESP_OVERRIDE_0
#define KESP_OVERRIDE_0 true
#endif
static const bool override_enabled = KESP_OVERRIDE_0;
#ifndef KESP_OVERRIDE_1
#define KESP_OVERRIDE_1 -3
#endif
static const int override_tiles = KESP_OVERRIDE_1;
#ifndef KESP_OVERRIDE_2
#define KESP_OVERRIDE_2 8u
#endif
static const uint override_lanes = KESP_OVERRIDE_2;
#ifndef KESP_OVERRIDE_3
#define KESP_OVERRIDE_3 1.5
#endif
static const float override_scale = KESP_OVERRIDE_3;
#ifndef KESP_OVERRIDE_4
#define KESP_OVERRIDE_4 0.5
#endif
static const float override_bias = KESP_OVERRIDE_4;
#ifndef KESP_OVERRIDE_5
#define KESP_OVERRIDE_5 0.0
#endif
static const float override_required = KESP_OVERRIDE_5;

struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

RWStructuredBuffer<float> buffer0 : register(u0);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    buffer0[gid] = (override_enabled ? ((((float(override_tiles) * override_scale) + float(override_lanes)) + float(override_bias)) + override_required) : 0.0);
}
