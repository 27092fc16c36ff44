struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

StructuredBuffer<float> buffer0 : register(t0);
RWStructuredBuffer<float> buffer1 : register(u1);
RWStructuredBuffer<uint> buffer2 : register(u2);
RWStructuredBuffer<int> buffer3 : register(u3);

groupshared uint s0[64];
groupshared int s1[4];

float fn_weigh(float4 v12)
{
    return (dot(v12, v12) * buffer0[0u]);
}

void fn_mark(uint v13, float4 v14)
{
    buffer1[v13] = fn_weigh(v14);
}

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID, uint3 localThread : SV_GroupThreadID)
{
    uint gid = threadId.x;
    uint lid = localThread.x;
    s0[lid] = gid;
    s1[0u] = 0;
    GroupMemoryBarrierWithGroupSync();
    uint t0 = s0[((lid + 1u) % 64u)];
    uint v0;
    InterlockedAdd(buffer2[0u], t0, v0);
    uint v1;
    InterlockedAdd(buffer2[1u], 0u - (t0), v1);
    uint v2;
    InterlockedMax(buffer2[2u], t0, v2);
    uint v3;
    InterlockedMin(buffer2[3u], t0, v3);
    uint v4;
    InterlockedAnd(buffer2[4u], t0, v4);
    uint v5;
    InterlockedOr(buffer2[5u], t0, v5);
    uint v6;
    InterlockedXor(buffer2[6u], t0, v6);
    uint v7;
    InterlockedExchange(buffer2[7u], t0, v7);
    uint v8;
    InterlockedCompareExchange(buffer2[8u], 0u, 1u, v8);
    bool v9 = v8 == 0u;
    int v10;
    InterlockedAdd(buffer3[0u], -(3), v10);
    int v11;
    InterlockedAdd(s1[0u], 1, v11);
    uint t1 = (gid * 4u);
    float4 t2 = float4(buffer0[t1], buffer0[t1 + 1u], buffer0[t1 + 2u], buffer0[t1 + 3u]);
    fn_mark(gid, t2);
    float4 t3 = (t2 * ((float((buffer2[0u] + v8)) + float(s1[0u])) + (v9 ? 1.0 : 0.0)));
    buffer1[t1] = (t3).x;
    buffer1[t1 + 1u] = (t3).y;
    buffer1[t1 + 2u] = (t3).z;
    buffer1[t1 + 3u] = (t3).w;
    buffer1[t1] = (t2).x;
    buffer1[(t1 + 1u)] = (t2).y;
    buffer1[(t1 + 2u)] = (t2).z;
    buffer1[(t1 + 3u)] = (t2).w;
    float v15 = length(t2);
    buffer1[(gid + 1u)] = (v15 + (uniforms.count * 0.0));
}
