#version 450

vec2 kespUnpackHalf2(uint bits)
{
    return unpackHalf2x16(bits);
}

float kespErf(float x)
{
    float a = abs(x);
    float t = 1.0 / (1.0 + 0.3275911 * a);
    float e = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
              + t * (-1.453152027 + t * 1.061405429)))) * exp(-a * a);
    return a == 0.0 ? x : (x < 0.0 ? -e : e);
}

vec2 kespErf(vec2 x)
{
    return vec2(kespErf(x.x), kespErf(x.y));
}

vec3 kespErf(vec3 x)
{
    return vec3(kespErf(x.x), kespErf(x.y), kespErf(x.z));
}

vec4 kespErf(vec4 x)
{
    return vec4(kespErf(x.x), kespErf(x.y), kespErf(x.z), kespErf(x.w));
}

float kespErfc(float x)
{
    float a = abs(x);
    float t = 1.0 / (1.0 + 0.3275911 * a);
    float e = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
              + t * (-1.453152027 + t * 1.061405429)))) * exp(-a * a);
    return a == 0.0 ? 1.0 : (x < 0.0 ? 2.0 - e : e);
}

vec2 kespErfc(vec2 x)
{
    return vec2(kespErfc(x.x), kespErfc(x.y));
}

vec3 kespErfc(vec3 x)
{
    return vec3(kespErfc(x.x), kespErfc(x.y), kespErfc(x.z));
}

vec4 kespErfc(vec4 x)
{
    return vec4(kespErfc(x.x), kespErfc(x.y), kespErfc(x.z), kespErfc(x.w));
}

float kespSaturatingTanh(float x)
{
    return x >= 10.0 ? 1.0 : (x <= -10.0 ? -1.0 : tanh(x));
}

vec2 kespSaturatingTanh(vec2 x)
{
    return vec2(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y));
}

vec3 kespSaturatingTanh(vec3 x)
{
    return vec3(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y),
                kespSaturatingTanh(x.z));
}

vec4 kespSaturatingTanh(vec4 x)
{
    return vec4(kespSaturatingTanh(x.x), kespSaturatingTanh(x.y),
                kespSaturatingTanh(x.z), kespSaturatingTanh(x.w));
}

float kespReadHalf(uint bits, uint parity)
{
    return unpackHalf2x16(bits >> (16u * parity)).x;
}

uint kespPackHalf2(vec2 values)
{
    return packHalf2x16(values);
}

vec2 kespUnpackBFloat16x2(uint bits)
{
    return vec2(uintBitsToFloat(bits << 16u),
                uintBitsToFloat(bits & 0xffff0000u));
}

float kespReadBFloat16(uint bits, uint parity)
{
    return uintBitsToFloat((bits >> (16u * parity)) << 16u);
}

uint kespPackBFloat16x2(vec2 values)
{
    uint low = floatBitsToUint(values.x);
    uint high = floatBitsToUint(values.y);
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

vec4 kespUnpackInt8x4(uint bits)
{
    return vec4(float((bits & 0xffu) ^ 0x80u) - 128.0,
                float(((bits >> 8u) & 0xffu) ^ 0x80u) - 128.0,
                float(((bits >> 16u) & 0xffu) ^ 0x80u) - 128.0,
                float(((bits >> 24u) & 0xffu) ^ 0x80u) - 128.0);
}

vec4 kespUnpackUInt8x4(uint bits)
{
    return vec4(float(bits & 0xffu),
                float((bits >> 8u) & 0xffu),
                float((bits >> 16u) & 0xffu),
                float((bits >> 24u) & 0xffu));
}

vec4 kespUnpackInt4x4(uint bits)
{
    return vec4(float((bits & 0xfu) ^ 0x8u) - 8.0,
                float(((bits >> 4u) & 0xfu) ^ 0x8u) - 8.0,
                float(((bits >> 8u) & 0xfu) ^ 0x8u) - 8.0,
                float(((bits >> 12u) & 0xfu) ^ 0x8u) - 8.0);
}

vec4 kespUnpackUInt4x4(uint bits)
{
    return vec4(float(bits & 0xfu),
                float((bits >> 4u) & 0xfu),
                float((bits >> 8u) & 0xfu),
                float((bits >> 12u) & 0xfu));
}

uint kespPackInt8x4(ivec4 values)
{
    return uint(values.x & 0xff) | (uint(values.y & 0xff) << 8u)
           | (uint(values.z & 0xff) << 16u)
           | (uint(values.w & 0xff) << 24u);
}

uint kespPackUInt8x4(uvec4 values)
{
    return (values.x & 0xffu) | ((values.y & 0xffu) << 8u)
           | ((values.z & 0xffu) << 16u)
           | ((values.w & 0xffu) << 24u);
}

float kespLog10(float x)
{
    return log2(x) * 0.30102999566;
}

vec2 kespLog10(vec2 x)
{
    return log2(x) * 0.30102999566;
}

vec3 kespLog10(vec3 x)
{
    return log2(x) * 0.30102999566;
}

vec4 kespLog10(vec4 x)
{
    return log2(x) * 0.30102999566;
}

float kespQuantizeToF16(float x)
{
    uint bits = floatBitsToUint(x);
    uint sign = bits & 0x80000000u;
    uint magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u)
        return uintBitsToFloat(sign | 0x7fc00000u | (magnitude & 0x7fe000u));
    if (magnitude >= 0x477ff000u)
        return uintBitsToFloat(sign | 0x7f800000u);
    if (magnitude >= 0x38800000u)
    {
        uint rounded = magnitude + 0xfffu + ((magnitude >> 13u) & 1u);
        return uintBitsToFloat(sign | (rounded & 0xffffe000u));
    }
    float steps = roundEven(uintBitsToFloat(magnitude) * 16777216.0);
    return uintBitsToFloat(sign | floatBitsToUint(steps * 5.9604644775390625e-8));
}

vec2 kespQuantizeToF16(vec2 x)
{
    return vec2(kespQuantizeToF16(x.x), kespQuantizeToF16(x.y));
}

vec3 kespQuantizeToF16(vec3 x)
{
    return vec3(kespQuantizeToF16(x.xy), kespQuantizeToF16(x.z));
}

vec4 kespQuantizeToF16(vec4 x)
{
    return vec4(kespQuantizeToF16(x.xy), kespQuantizeToF16(x.zw));
}

uint kespPackUnorm8x4(vec4 values)
{
    uvec4 bytes = uvec4(floor(0.5 + 255.0 * clamp(values, 0.0, 1.0)));
    return bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u);
}

uint kespPackSnorm8x4(vec4 values)
{
    ivec4 bytes = ivec4(floor(0.5 + 127.0 * clamp(values, -1.0, 1.0))) & 0xff;
    return uint(bytes.x) | (uint(bytes.y) << 8u) | (uint(bytes.z) << 16u)
           | (uint(bytes.w) << 24u);
}

uint kespPackUnorm16x2(vec2 values)
{
    uvec2 halves = uvec2(floor(0.5 + 65535.0 * clamp(values, 0.0, 1.0)));
    return halves.x | (halves.y << 16u);
}

uint kespPackSnorm16x2(vec2 values)
{
    ivec2 halves = ivec2(floor(0.5 + 32767.0 * clamp(values, -1.0, 1.0))) & 0xffff;
    return uint(halves.x) | (uint(halves.y) << 16u);
}

vec4 kespUnpackUnorm8x4(uint bits)
{
    return vec4(float(bits & 0xffu),
                float((bits >> 8u) & 0xffu),
                float((bits >> 16u) & 0xffu),
                float(bits >> 24u)) / 255.0;
}

vec4 kespUnpackSnorm8x4(uint bits)
{
    vec4 bytes = vec4(float((bits & 0xffu) ^ 0x80u) - 128.0,
                      float(((bits >> 8u) & 0xffu) ^ 0x80u) - 128.0,
                      float(((bits >> 16u) & 0xffu) ^ 0x80u) - 128.0,
                      float((bits >> 24u) ^ 0x80u) - 128.0);
    return max(bytes / 127.0, -1.0);
}

vec2 kespUnpackUnorm16x2(uint bits)
{
    return vec2(float(bits & 0xffffu), float(bits >> 16u))
           / 65535.0;
}

vec2 kespUnpackSnorm16x2(uint bits)
{
    vec2 halves = vec2(float((bits & 0xffffu) ^ 0x8000u) - 32768.0,
                       float((bits >> 16u) ^ 0x8000u) - 32768.0);
    return max(halves / 32767.0, -1.0);
}

uint kespCountOneBits(uint x)
{
    return uint(bitCount(x));
}

int kespCountOneBits(int x)
{
    return bitCount(x);
}

ivec2 kespCountOneBits(ivec2 x)
{
    return ivec2(kespCountOneBits(x.x), kespCountOneBits(x.y));
}

uint kespReverseBits(uint x)
{
    return bitfieldReverse(x);
}

int kespReverseBits(int x)
{
    return bitfieldReverse(x);
}

uvec3 kespReverseBits(uvec3 x)
{
    return uvec3(kespReverseBits(x.x), kespReverseBits(x.y), kespReverseBits(x.z));
}

uint kespCountLeadingZeros(uint x)
{
    return x == 0u ? 32u : uint(31 - findMSB(x));
}

int kespCountLeadingZeros(int x)
{
    return int(kespCountLeadingZeros(uint(x)));
}

uvec3 kespCountLeadingZeros(uvec3 x)
{
    return uvec3(kespCountLeadingZeros(x.x), kespCountLeadingZeros(x.y), kespCountLeadingZeros(x.z));
}

uint kespCountTrailingZeros(uint x)
{
    return x == 0u ? 32u : uint(findLSB(x));
}

int kespCountTrailingZeros(int x)
{
    return int(kespCountTrailingZeros(uint(x)));
}

uint kespFirstLeadingBit(uint x)
{
    return x == 0u ? 0xffffffffu : uint(findMSB(x));
}

int kespFirstLeadingBit(int x)
{
    return int(kespFirstLeadingBit(uint(x < 0 ? ~x : x)));
}

ivec2 kespFirstLeadingBit(ivec2 x)
{
    return ivec2(kespFirstLeadingBit(x.x), kespFirstLeadingBit(x.y));
}

uint kespFirstTrailingBit(uint x)
{
    return x == 0u ? 0xffffffffu : uint(findLSB(x));
}

int kespFirstTrailingBit(int x)
{
    return int(kespFirstTrailingBit(uint(x)));
}

uvec3 kespFirstTrailingBit(uvec3 x)
{
    return uvec3(kespFirstTrailingBit(x.x), kespFirstTrailingBit(x.y), kespFirstTrailingBit(x.z));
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

    return int(uint(x) << (32u - o - c)) >> (32u - c);
}

ivec2 kespExtractBits(ivec2 x, uint offset, uint count)
{
    return ivec2(kespExtractBits(x.x, offset, count), kespExtractBits(x.y, offset, count));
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
    return int(kespInsertBits(uint(x), uint(y), offset, count));
}

ivec2 kespInsertBits(ivec2 x, ivec2 y, uint offset, uint count)
{
    return ivec2(kespInsertBits(x.x, y.x, offset, count), kespInsertBits(x.y, y.y, offset, count));
}

layout(std140, set = 0, binding = 16) uniform Uniforms
{
    uint count;
} uniforms;

layout(std430, set = 0, binding = 0) readonly buffer Buffer0
{
    uint buffer0[];
};
layout(std430, set = 0, binding = 1) buffer Buffer1
{
    float buffer1[];
};

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

void main()
{
    uint gid = gl_GlobalInvocationID.x;
    if (gid >= uniforms.count)
        return;
    uint t0 = buffer0[gid];
    float t1 = (float(t0) * 0.001);
    vec2 t2 = vec2(t1, 0.5);
    vec4 t3 = vec4(t1, 0.25, -0.5, 1.0);
    uvec3 t4 = uvec3(t0, 0u, 2147483648u);
    ivec2 t5 = ivec2(int(t0), -7);
    float t6 = (2.0 + t1);
    buffer1[gid] = ((((((((float(((((((((((kespPackHalf2(t2) + kespPackBFloat16x2(t2)) + kespPackInt8x4(ivec4(1, -2, 3, -4))) + kespPackUInt8x4(uvec4(t0, t0, t0, t0))) + kespPackUnorm8x4(t3)) + kespPackSnorm8x4(t3)) + kespPackUnorm16x2(t2)) + kespPackSnorm16x2(t2)) + (((((((kespCountOneBits(t0) + kespReverseBits(t0)) + kespCountLeadingZeros(t0)) + kespCountTrailingZeros(t0)) + kespFirstLeadingBit(t0)) + kespFirstTrailingBit(t0)) + kespExtractBits(t0, 4u, 8u)) + kespInsertBits(t0, 5u, 28u, 8u))) + (floatBitsToUint(t1) + uint(uintBitsToFloat(t0)))) + (((kespReverseBits(t4) + kespCountLeadingZeros(t4)) + kespFirstTrailingBit(t4))).z)) + float(((((kespCountOneBits(t5) + kespExtractBits(t5, 1u, 3u)) + kespInsertBits(t5, t5, 2u, 2u)) + kespFirstLeadingBit(t5))).y)) + (((((((((((kespErf(t1) + kespErfc(t1)) + kespSaturatingTanh(t1)) + kespReadHalf(t0, 1u)) + kespReadBFloat16(t0, 0u)) + kespReadInt8(t0, 2u)) + kespReadUInt8(t0, 3u)) + kespLog10(t6)) + asinh(t1)) + acosh(t6)) + atanh((t1 * 0.5))) + kespQuantizeToF16(t1))) + ((((kespUnpackHalf2(t0) + kespUnpackBFloat16x2(t0)) + kespUnpackUnorm16x2(t0)) + kespUnpackSnorm16x2(t0))).x) + dot((((((((kespUnpackInt8x4(t0) + kespUnpackUInt8x4(t0)) + kespUnpackInt4x4(t0)) + kespUnpackUInt4x4(t0)) + kespUnpackUnorm8x4(t0)) + kespUnpackSnorm8x4(t0)) + kespErf(t3)) + fract(t3)), t3)) + clamp(t1, 0.0, 1.0)) + atan(t1, 1.0)) + inversesqrt((1.0 + t1))) + fma(t1, t1, t1));
    buffer1[(gid + 1u)] = (clamp(mix(vec3(t1, t1, t1), vec3(1.0, t1, 0.0), vec3(0.25)), vec3(0.0), vec3(1.0))).y;
}
