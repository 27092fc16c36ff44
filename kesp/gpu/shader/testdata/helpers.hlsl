float2 kespUnpackHalf2(uint bits)
{
    return float2(f16tof32(bits), f16tof32(bits >> 16));
}

float kespErf(float x)
{
    float a = abs(x);
    float t = 1.0 / (1.0 + 0.3275911 * a);
    float e = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
              + t * (-1.453152027 + t * 1.061405429)))) * exp(-a * a);
    return a == 0.0 ? x : (x < 0.0 ? -e : e);
}

float2 kespErf(float2 x)
{
    return float2(kespErf(x.x), kespErf(x.y));
}

float3 kespErf(float3 x)
{
    return float3(kespErf(x.x), kespErf(x.y), kespErf(x.z));
}

float4 kespErf(float4 x)
{
    return float4(kespErf(x.x), kespErf(x.y), kespErf(x.z), kespErf(x.w));
}

float kespErfc(float x)
{
    float a = abs(x);
    float t = 1.0 / (1.0 + 0.3275911 * a);
    float e = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
              + t * (-1.453152027 + t * 1.061405429)))) * exp(-a * a);
    return a == 0.0 ? 1.0 : (x < 0.0 ? 2.0 - e : e);
}

float2 kespErfc(float2 x)
{
    return float2(kespErfc(x.x), kespErfc(x.y));
}

float3 kespErfc(float3 x)
{
    return float3(kespErfc(x.x), kespErfc(x.y), kespErfc(x.z));
}

float4 kespErfc(float4 x)
{
    return float4(kespErfc(x.x), kespErfc(x.y), kespErfc(x.z), kespErfc(x.w));
}

float kespSaturatingTanh(float x)
{
    return x >= 10.0 ? 1.0 : (x <= -10.0 ? -1.0 : tanh(x));
}

float2 kespSaturatingTanh(float2 x)
{
    return float2(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y));
}

float3 kespSaturatingTanh(float3 x)
{
    return float3(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y),
                  kespSaturatingTanh(x.z));
}

float4 kespSaturatingTanh(float4 x)
{
    return float4(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y),
                  kespSaturatingTanh(x.z), kespSaturatingTanh(x.w));
}

float kespReadHalf(uint bits, uint parity)
{
    return f16tof32(bits >> (16u * parity));
}

uint kespPackHalf2(float2 values)
{
    return f32tof16(values.x) | (f32tof16(values.y) << 16u);
}

float2 kespUnpackBFloat16x2(uint bits)
{
    return float2(asfloat(bits << 16u),
                  asfloat(bits & 0xffff0000u));
}

float kespReadBFloat16(uint bits, uint parity)
{
    return asfloat((bits >> (16u * parity)) << 16u);
}

uint kespPackBFloat16x2(float2 values)
{
    uint low = asuint(values.x);
    uint high = asuint(values.y);
    bool lowIsNaN = (low & 0x7fffffffu) > 0x7f800000u;
    bool highIsNaN = (high & 0x7fffffffu) > 0x7f800000u;
    low = lowIsNaN ? (low | 0x400000u)
                   : (low + 0x7fffu + ((low >> 16u) & 1u));
    high = highIsNaN ? (high | 0x400000u)
                     : (high + 0x7fffu + ((high >> 16u) & 1u));
    return (low >> 16u) | (high & 0xffff0000u);
}

float kespReadInt8(uint bits, uint byteIndex)
{
    uint value = (bits >> (8u * byteIndex)) & 0xffu;
    return float(value ^ 0x80u) - 128.0;
}

float kespReadUInt8(uint bits, uint byteIndex)
{
    return float((bits >> (8u * byteIndex)) & 0xffu);
}

float4 kespUnpackInt8x4(uint bits)
{
    return float4(float((bits & 0xffu) ^ 0x80u) - 128.0,
                  float(((bits >> 8u) & 0xffu) ^ 0x80u) - 128.0,
                  float(((bits >> 16u) & 0xffu) ^ 0x80u) - 128.0,
                  float(((bits >> 24u) & 0xffu) ^ 0x80u) - 128.0);
}

float4 kespUnpackUInt8x4(uint bits)
{
    return float4(float(bits & 0xffu),
                  float((bits >> 8u) & 0xffu),
                  float((bits >> 16u) & 0xffu),
                  float((bits >> 24u) & 0xffu));
}

float4 kespUnpackInt4x4(uint bits)
{
    return float4(float((bits & 0xfu) ^ 0x8u) - 8.0,
                  float(((bits >> 4u) & 0xfu) ^ 0x8u) - 8.0,
                  float(((bits >> 8u) & 0xfu) ^ 0x8u) - 8.0,
                  float(((bits >> 12u) & 0xfu) ^ 0x8u) - 8.0);
}

float4 kespUnpackUInt4x4(uint bits)
{
    return float4(float(bits & 0xfu),
                  float((bits >> 4u) & 0xfu),
                  float((bits >> 8u) & 0xfu),
                  float((bits >> 12u) & 0xfu));
}

uint kespPackInt8x4(int4 values)
{
    return uint(values.x & 0xff) | (uint(values.y & 0xff) << 8u)
           | (uint(values.z & 0xff) << 16u)
           | (uint(values.w & 0xff) << 24u);
}

uint kespPackUInt8x4(uint4 values)
{
    return (values.x & 0xffu) | ((values.y & 0xffu) << 8u)
           | ((values.z & 0xffu) << 16u)
           | ((values.w & 0xffu) << 24u);
}

float kespAsinh(float x)
{
    float a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float2 kespAsinh(float2 x)
{
    float2 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float3 kespAsinh(float3 x)
{
    float3 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float4 kespAsinh(float4 x)
{
    float4 a = abs(x);
    return asfloat(asuint(log(a + sqrt(a * a + 1.0))) | (asuint(x) & 0x80000000u));
}

float kespAcosh(float x)
{
    return log(x + sqrt(x * x - 1.0));
}

float2 kespAcosh(float2 x)
{
    return log(x + sqrt(x * x - 1.0));
}

float3 kespAcosh(float3 x)
{
    return log(x + sqrt(x * x - 1.0));
}

float4 kespAcosh(float4 x)
{
    return log(x + sqrt(x * x - 1.0));
}

float kespAtanh(float x)
{
    return 0.5 * log((1.0 + x) / (1.0 - x));
}

float2 kespAtanh(float2 x)
{
    return 0.5 * log((1.0 + x) / (1.0 - x));
}

float3 kespAtanh(float3 x)
{
    return 0.5 * log((1.0 + x) / (1.0 - x));
}

float4 kespAtanh(float4 x)
{
    return 0.5 * log((1.0 + x) / (1.0 - x));
}

float kespQuantizeToF16(float x)
{
    return f16tof32(f32tof16(x));
}

float2 kespQuantizeToF16(float2 x)
{
    return f16tof32(f32tof16(x));
}

float3 kespQuantizeToF16(float3 x)
{
    return f16tof32(f32tof16(x));
}

float4 kespQuantizeToF16(float4 x)
{
    return f16tof32(f32tof16(x));
}

uint kespPackUnorm8x4(float4 values)
{
    uint4 bytes = uint4(floor(0.5 + 255.0 * saturate(values)));
    return bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u);
}

uint kespPackSnorm8x4(float4 values)
{
    int4 bytes = int4(floor(0.5 + 127.0 * clamp(values, -1.0, 1.0))) & 0xff;
    return uint(bytes.x) | (uint(bytes.y) << 8u) | (uint(bytes.z) << 16u)
           | (uint(bytes.w) << 24u);
}

uint kespPackUnorm16x2(float2 values)
{
    uint2 halves = uint2(floor(0.5 + 65535.0 * saturate(values)));
    return halves.x | (halves.y << 16u);
}

uint kespPackSnorm16x2(float2 values)
{
    int2 halves = int2(floor(0.5 + 32767.0 * clamp(values, -1.0, 1.0))) & 0xffff;
    return uint(halves.x) | (uint(halves.y) << 16u);
}

float4 kespUnpackUnorm8x4(uint bits)
{
    return float4(float(bits & 0xffu),
                  float((bits >> 8u) & 0xffu),
                  float((bits >> 16u) & 0xffu),
                  float(bits >> 24u)) / 255.0;
}

float4 kespUnpackSnorm8x4(uint bits)
{
    float4 bytes = float4(float((bits & 0xffu) ^ 0x80u) - 128.0,
                          float(((bits >> 8u) & 0xffu) ^ 0x80u) - 128.0,
                          float(((bits >> 16u) & 0xffu) ^ 0x80u) - 128.0,
                          float((bits >> 24u) ^ 0x80u) - 128.0);
    return max(bytes / 127.0, -1.0);
}

float2 kespUnpackUnorm16x2(uint bits)
{
    return float2(float(bits & 0xffffu), float(bits >> 16u))
           / 65535.0;
}

float2 kespUnpackSnorm16x2(uint bits)
{
    float2 halves = float2(float((bits & 0xffffu) ^ 0x8000u) - 32768.0,
                           float((bits >> 16u) ^ 0x8000u) - 32768.0);
    return max(halves / 32767.0, -1.0);
}

uint kespCountOneBits(uint x)
{
    return countbits(x);
}

int kespCountOneBits(int x)
{
    return int(countbits(asuint(x)));
}

int2 kespCountOneBits(int2 x)
{
    return int2(kespCountOneBits(x.x), kespCountOneBits(x.y));
}

uint kespReverseBits(uint x)
{
    return reversebits(x);
}

int kespReverseBits(int x)
{
    return asint(reversebits(asuint(x)));
}

uint3 kespReverseBits(uint3 x)
{
    return uint3(kespReverseBits(x.x), kespReverseBits(x.y), kespReverseBits(x.z));
}

uint kespCountLeadingZeros(uint x)
{
    return x == 0u ? 32u : 31u - firstbithigh(x);
}

int kespCountLeadingZeros(int x)
{
    return int(kespCountLeadingZeros(asuint(x)));
}

uint3 kespCountLeadingZeros(uint3 x)
{
    return uint3(kespCountLeadingZeros(x.x), kespCountLeadingZeros(x.y), kespCountLeadingZeros(x.z));
}

uint kespCountTrailingZeros(uint x)
{
    return x == 0u ? 32u : firstbitlow(x);
}

int kespCountTrailingZeros(int x)
{
    return int(kespCountTrailingZeros(asuint(x)));
}

uint kespFirstLeadingBit(uint x)
{
    return x == 0u ? 0xffffffffu : firstbithigh(x);
}

int kespFirstLeadingBit(int x)
{
    return asint(kespFirstLeadingBit(asuint(x < 0 ? ~x : x)));
}

int2 kespFirstLeadingBit(int2 x)
{
    return int2(kespFirstLeadingBit(x.x), kespFirstLeadingBit(x.y));
}

uint kespFirstTrailingBit(uint x)
{
    return x == 0u ? 0xffffffffu : firstbitlow(x);
}

int kespFirstTrailingBit(int x)
{
    return asint(kespFirstTrailingBit(asuint(x)));
}

uint3 kespFirstTrailingBit(uint3 x)
{
    return uint3(kespFirstTrailingBit(x.x), kespFirstTrailingBit(x.y), kespFirstTrailingBit(x.z));
}

uint kespExtractBits(uint x, uint offset, uint count)
{
    uint o = min(offset, 32u);
    uint c = min(count, 32u - o);

    if (c == 0u)
        return 0u;

    return (x >> o) & (0xffffffffu >> (32u - c));
}

int kespExtractBits(int x, uint offset, uint count)
{
    uint o = min(offset, 32u);
    uint c = min(count, 32u - o);

    if (c == 0u)
        return 0;

    return asint(asuint(x) << (32u - o - c)) >> (32u - c);
}

int2 kespExtractBits(int2 x, uint offset, uint count)
{
    return int2(kespExtractBits(x.x, offset, count), kespExtractBits(x.y, offset, count));
}

uint kespInsertBits(uint x, uint y, uint offset, uint count)
{
    uint o = min(offset, 32u);
    uint c = min(count, 32u - o);

    if (c == 0u)
        return x;

    uint mask = (0xffffffffu >> (32u - c)) << o;
    return (x & ~mask) | ((y << o) & mask);
}

int kespInsertBits(int x, int y, uint offset, uint count)
{
    return asint(kespInsertBits(asuint(x), asuint(y), offset, count));
}

int2 kespInsertBits(int2 x, int2 y, uint offset, uint count)
{
    return int2(kespInsertBits(x.x, y.x, offset, count), kespInsertBits(x.y, y.y, offset, count));
}

struct Uniforms
{
    uint count;
};

cbuffer UniformsCB : register(b0)
{
    Uniforms uniforms;
};

StructuredBuffer<uint> buffer0 : register(t0);
RWStructuredBuffer<float> buffer1 : register(u1);

[numthreads(64, 1, 1)]
void computeMain(uint3 threadId : SV_DispatchThreadID)
{
    uint gid = threadId.x;
    if (gid >= uniforms.count)
        return;
    uint t0 = buffer0[gid];
    float t1 = (float(t0) * 0.001);
    float2 t2 = float2(t1, 0.5);
    float4 t3 = float4(t1, 0.25, -0.5, 1.0);
    uint3 t4 = uint3(t0, 0u, 2147483648u);
    int2 t5 = int2(int(t0), -7);
    float t6 = (2.0 + t1);
    buffer1[gid] = ((((((((float(((((((((((kespPackHalf2(t2) + kespPackBFloat16x2(t2)) + kespPackInt8x4(int4(1, -2, 3, -4))) + kespPackUInt8x4(uint4(t0, t0, t0, t0))) + kespPackUnorm8x4(t3)) + kespPackSnorm8x4(t3)) + kespPackUnorm16x2(t2)) + kespPackSnorm16x2(t2)) + (((((((kespCountOneBits(t0) + kespReverseBits(t0)) + kespCountLeadingZeros(t0)) + kespCountTrailingZeros(t0)) + kespFirstLeadingBit(t0)) + kespFirstTrailingBit(t0)) + kespExtractBits(t0, 4u, 8u)) + kespInsertBits(t0, 5u, 28u, 8u))) + (asuint(t1) + uint(asfloat(t0)))) + (((kespReverseBits(t4) + kespCountLeadingZeros(t4)) + kespFirstTrailingBit(t4))).z)) + float(((((kespCountOneBits(t5) + kespExtractBits(t5, 1u, 3u)) + kespInsertBits(t5, t5, 2u, 2u)) + kespFirstLeadingBit(t5))).y)) + (((((((((((kespErf(t1) + kespErfc(t1)) + kespSaturatingTanh(t1)) + kespReadHalf(t0, 1u)) + kespReadBFloat16(t0, 0u)) + kespReadInt8(t0, 2u)) + kespReadUInt8(t0, 3u)) + log10(t6)) + kespAsinh(t1)) + kespAcosh(t6)) + kespAtanh((t1 * 0.5))) + kespQuantizeToF16(t1))) + ((((kespUnpackHalf2(t0) + kespUnpackBFloat16x2(t0)) + kespUnpackUnorm16x2(t0)) + kespUnpackSnorm16x2(t0))).x) + dot((((((((kespUnpackInt8x4(t0) + kespUnpackUInt8x4(t0)) + kespUnpackInt4x4(t0)) + kespUnpackUInt4x4(t0)) + kespUnpackUnorm8x4(t0)) + kespUnpackSnorm8x4(t0)) + kespErf(t3)) + frac(t3)), t3)) + clamp(t1, 0.0, 1.0)) + atan2(t1, 1.0)) + rsqrt((1.0 + t1))) + mad(t1, t1, t1));
    buffer1[(gid + 1u)] = (clamp(lerp(float3(t1, t1, t1), float3(1.0, t1, 0.0), 0.25), 0.0, 1.0)).y;
}
