struct Uniforms
{
    float u0;
    float u1;
    float3 u2;
    float pad0;
    float u3;
    float pad1;
    float2 u4;
    float3x2 u5;
    float pad2;
    uint u6;
    float pad3;
    float2 u7;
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
    if ((gid == 0u))
    {
        buffer0[0u] = uniforms.u0;
        buffer0[1u] = float(uniforms.u1);
        buffer0[2u] = (uniforms.u2).x;
        buffer0[3u] = (uniforms.u2).y;
        buffer0[4u] = (uniforms.u2).z;
        buffer0[5u] = uniforms.u3;
        buffer0[6u] = float((uniforms.u4).x);
        buffer0[7u] = float((uniforms.u4).y);
        float3 t0 = transpose(uniforms.u5)[0u];
        buffer0[8u] = (t0).x;
        buffer0[9u] = (t0).y;
        buffer0[10u] = (t0).z;
        float3 t1 = transpose(uniforms.u5)[1u];
        buffer0[11u] = (t1).x;
        buffer0[12u] = (t1).y;
        buffer0[13u] = (t1).z;
        buffer0[14u] = float(uniforms.u6);
        buffer0[15u] = (uniforms.u7).x;
        buffer0[16u] = (uniforms.u7).y;
    }
}
