#include <metal_stdlib>
using namespace metal;

struct Uniforms
{
    uint count;
};

float fn_weigh(float4 v12, device const float* buffer0)
{
    return (dot(v12, v12) * buffer0[0u]);
}

void fn_mark(uint v13, float4 v14, device const float* buffer0, device float* buffer1)
{
    buffer1[v13] = fn_weigh(v14, buffer0);
}

kernel void computeMain(device const float* buffer0 [[buffer(0)]],
    device float* buffer1 [[buffer(1)]],
    device atomic_uint* buffer2 [[buffer(2)]],
    device atomic_int* buffer3 [[buffer(3)]],
    constant Uniforms& uniforms [[buffer(16)]],
    uint gid [[thread_position_in_grid]],
    uint lid [[thread_position_in_threadgroup]])
{
    threadgroup uint s0[64];
    threadgroup atomic_int s1[4];
    s0[lid] = gid;
    atomic_store_explicit(&s1[0u], 0, memory_order_relaxed);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint t0 = s0[((lid + 1u) % 64u)];
    uint v0 = atomic_fetch_add_explicit(&buffer2[0u], t0, memory_order_relaxed);
    uint v1 = atomic_fetch_sub_explicit(&buffer2[1u], t0, memory_order_relaxed);
    uint v2 = atomic_fetch_max_explicit(&buffer2[2u], t0, memory_order_relaxed);
    uint v3 = atomic_fetch_min_explicit(&buffer2[3u], t0, memory_order_relaxed);
    uint v4 = atomic_fetch_and_explicit(&buffer2[4u], t0, memory_order_relaxed);
    uint v5 = atomic_fetch_or_explicit(&buffer2[5u], t0, memory_order_relaxed);
    uint v6 = atomic_fetch_xor_explicit(&buffer2[6u], t0, memory_order_relaxed);
    uint v7 = atomic_exchange_explicit(&buffer2[7u], t0, memory_order_relaxed);
    uint cx8 = 0u;
    bool v9 = atomic_compare_exchange_weak_explicit(&buffer2[8u], &cx8, 1u, memory_order_relaxed, memory_order_relaxed);
    uint v8 = cx8;
    int v10 = atomic_fetch_sub_explicit(&buffer3[0u], 3, memory_order_relaxed);
    int v11 = atomic_fetch_add_explicit(&s1[0u], 1, memory_order_relaxed);
    uint t1 = (gid * 4u);
    float4 t2 = float4(*((device const packed_float4*) (buffer0 + t1)));
    fn_mark(gid, t2, buffer0, buffer1);
    float4 t3 = (t2 * ((float((atomic_load_explicit(&buffer2[0u], memory_order_relaxed) + v8)) + float(atomic_load_explicit(&s1[0u], memory_order_relaxed))) + (v9 ? 1.0 : 0.0)));
    *((device float4*) (buffer1 + t1)) = t3;
    buffer1[t1] = (t2).x;
    buffer1[(t1 + 1u)] = (t2).y;
    buffer1[(t1 + 2u)] = (t2).z;
    buffer1[(t1 + 3u)] = (t2).w;
    float v15 = length(t2);
    buffer1[(gid + 1u)] = (v15 + (uniforms.count * 0.0));
}
