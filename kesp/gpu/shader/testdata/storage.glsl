#version 450

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    float buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
{
    float buffer1[];
};
layout(std430, set = 0, binding = 2) buffer Buffer2
{
    uint buffer2[];
};
layout(std430, set = 0, binding = 3) buffer Buffer3
{
    int buffer3[];
};

shared uint s0[64];
shared int s1[4];

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

float fn_weigh(vec4 v12)
{
    return (dot(v12, v12) * buffer0[0u]);
}

void fn_mark(uint v13, vec4 v14)
{
    buffer1[v13] = fn_weigh(v14);
}

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    uint lid = gl_LocalInvocationID.x;
    s0[lid] = gid;
    s1[0u] = 0;
    memoryBarrierShared();
    barrier();
    uint t0 = s0[((lid + 1u) % 64u)];
    uint v0 = atomicAdd(buffer2[0u], t0);
    uint v1 = atomicAdd(buffer2[1u], 0u - (t0));
    uint v2 = atomicMax(buffer2[2u], t0);
    uint v3 = atomicMin(buffer2[3u], t0);
    uint v4 = atomicAnd(buffer2[4u], t0);
    uint v5 = atomicOr(buffer2[5u], t0);
    uint v6 = atomicXor(buffer2[6u], t0);
    uint v7 = atomicExchange(buffer2[7u], t0);
    uint v8 = atomicCompSwap(buffer2[8u], 0u, 1u);
    bool v9 = v8 == 0u;
    int v10 = atomicAdd(buffer3[0u], -(3));
    int v11 = atomicAdd(s1[0u], 1);
    uint t1 = (gid * 4u);
    vec4 t2 = vec4(buffer0[t1], buffer0[t1 + 1u], buffer0[t1 + 2u], buffer0[t1 + 3u]);
    fn_mark(gid, t2);
    vec4 t3 = (t2 * ((float((buffer2[0u] + v8)) + float(s1[0u])) + (v9 ? 1.0 : 0.0)));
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
