/*
 * Computes SHA-256 digests of bytes handed over in pieces of any size, and of files. Sha256::add
 * gathers bytes into 64-byte blocks and passes full ones to compressBlocks, a function pointer
 * shared by all Sha256 objects that leads either to portable code or to the processor's SHA
 * instructions. finish adds the padding and the message length, then reads the digest out of the
 * state. sha256File feeds a file through the same path chunk by chunk.
 */
#include "ostrel/packager/sha256/sha256.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define OSTREL_SHA256_X86 1
#endif

namespace Ostrel::Packager
{
namespace
{

// The portable code reads one constant per round; the SHA-extension code loads four neighbours at
// once, so they must stay contiguous and in round order.
constexpr std::array<uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> initialHash = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be from 1 to 31, as a shift by 32 is undefined for a 32-bit value. The callers here pass
// 2 to 25.
inline uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// Built byte by byte, so the result depends on neither the machine's byte order nor the pointer's
// alignment: 61 62 63 80 gives 0x61626380.
inline uint32_t loadBigEndian(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Takes count blocks of 64 bytes and carries the state from one to the next; a count of zero
// leaves it unchanged.
void compressPortable(uint32_t* state, const uint8_t* data, size_t count)
{
    uint32_t w[64];
    for (; count > 0; --count, data += 64)
    {
        for (int i = 0; i < 16; ++i)
            w[i] = loadBigEndian(data + 4 * i);
        // Extends the 16 message words to 64. Each new word needs earlier ones, the first being
        // made from words 0, 1, 9 and 14, so the loop must run upwards.
        for (int i = 16; i < 64; ++i)
        {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i)
        {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + roundConstants[size_t(i)] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // The variables move along by one place. Going from h back to a lets each take its
            // neighbour's old value; another order would overwrite values still needed.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, wrapping modulo 2^32 as
        // unsigned arithmetic does.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if OSTREL_SHA256_X86
// The processor's SHA extensions do four rounds per pair of instructions; the state is kept in the
// ABEF/CDGH register layout those instructions expect.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaExtensions(uint32_t* state, const uint8_t* data,
                                                                       size_t count)
{
    // Reverses the bytes inside each 32-bit lane, as loadBigEndian does for single words: result
    // byte 0 comes from input byte 3.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // From lowest to highest lane, the loads give a b c d and e f g h. The shuffles make them b a
    // d c and h g f e, and the last two steps combine these into state0 = f e b a and state1 = h g
    // d c.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; count > 0; --count, data += 64)
    {
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        // A ring of four vectors that holds the latest 16 schedule words; group g of four rounds
        // uses slot g % 4.
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g)
        {
            __m128i& current = w[g % 4];
            if (g < 4)
                current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                                           byteSwap);
            __m128i msg = _mm_add_epi32(
                current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&roundConstants[size_t(4 * g)])));
            // The instruction uses the two low words of msg, so the shuffle to 0x0E below brings
            // the upper two down for the second pair of rounds. The state halves swap roles
            // between the two calls and are back in place after the group.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14)
            {
                // Finishes the words of the next group. At g = 3 this makes words 16 to 19 in slot
                // 0, adding words 9 to 12 taken from slots 2 and 3; g = 14 makes the last group.
                __m128i& next = w[(g + 1) % 4];
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (g >= 1 && g <= 12)
            {
                // Starts the words that will be finished two groups later. It must come after the
                // step above, which still reads this slot's unchanged words.
                __m128i& previous = w[(g + 3) % 4];
                previous = _mm_sha256msg1_epu32(previous, current);
            }
        }
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }

    // Undoes the layout change made before the loop, so the stored state is again in a to h order
    // and finish can read it whichever function ran.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// Checks the three features that compressShaExtensions is built for, since running it without one
// of them could hit an illegal instruction. A processor without a needed CPUID leaf counts as not
// supporting them.
bool hasShaExtensions()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = (ebx >> 29) & 1;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx >> 9) & 1;
    const bool sse41 = (ecx >> 19) & 1;
    return sha && ssse3 && sse41;
}
#endif

using CompressFunction = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFunction chooseCompress()
{
#if OSTREL_SHA256_X86
    if (hasShaExtensions())
        return compressShaExtensions;
#endif
    return compressPortable;
}

CompressFunction compressBlocks = chooseCompress();

} // namespace

// Passing false runs the detection again rather than forcing the SHA instructions, so a processor
// without them stays on the portable code.
void detail::forcePortableSha256(bool portable)
{
    compressBlocks = portable ? compressPortable : chooseCompress();
}

Sha256::Sha256() : hash(initialHash) {}

// Counts message bits as well as compressing. finish calls compressBlocks directly, so padding is
// not counted.
void Sha256::compress(const uint8_t* blocks, size_t count)
{
    compressBlocks(hash.data(), blocks, count);
    bitLength += uint64_t(count) * 512;
}

// Between calls blockLength stays from 0 to 63. With 10 bytes waiting, adding 70 takes 54 to fill
// and compress the block and leaves 16 waiting.
void Sha256::add(const void* data, size_t size)
{
    auto bytes = static_cast<const uint8_t*>(data);
    if (blockLength > 0)
    {
        const size_t take = std::min<size_t>(size, 64 - blockLength);
        std::memcpy(block.data() + blockLength, bytes, take);
        blockLength += take;
        bytes += take;
        size -= take;
        if (blockLength < 64)
            return;
        compress(block.data(), 1);
        blockLength = 0;
    }
    // Whole blocks go straight from the caller's buffer.
    if (const size_t whole = size / 64; whole > 0)
    {
        compress(bytes, whole);
        bytes += whole * 64;
        size -= whole * 64;
    }
    // Fewer than 64 bytes are left, and the buffer is empty here: a block still partly filled has
    // returned above.
    std::memcpy(block.data(), bytes, size);
    blockLength = size;
}

std::array<uint8_t, 32> Sha256::finish()
{
    // Taken before the padding changes blockLength.
    const uint64_t totalBits = bitLength + blockLength * 8;
    block[blockLength++] = 0x80;
    // The length needs the last 8 bytes of a block. After 55 message bytes the 0x80 marker brings
    // blockLength to 56 and one block is enough; after 56 it is 57, so this block is filled with
    // zeros and the length goes into another.
    if (blockLength > 56)
    {
        std::memset(block.data() + blockLength, 0, 64 - blockLength);
        compressBlocks(hash.data(), block.data(), 1);
        blockLength = 0;
    }
    std::memset(block.data() + blockLength, 0, 56 - blockLength);
    // Highest byte first: the 24 bits of "abc" put 0x18 in byte 63 and zeros before it.
    for (int i = 0; i < 8; ++i)
        block[size_t(56 + i)] = uint8_t(totalBits >> (56 - 8 * i));
    compressBlocks(hash.data(), block.data(), 1);

    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < 8; ++i)
        for (size_t j = 0; j < 4; ++j)
            digest[4 * i + j] = uint8_t(hash[i] >> (24 - 8 * j));
    return digest;
}

std::string Sha256::toHex(const std::array<uint8_t, 32>& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (uint8_t byte : digest)
    {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::string sha256File(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        throw CatalogError("Cannot open file for hashing: " + file.string());
    // A folder opens for reading here but gives no bytes, which would pass as the empty file's digest.
    if (std::error_code ec; std::filesystem::is_directory(file, ec))
        throw CatalogError("Cannot hash a folder: " + file.string());

    constexpr size_t chunkSize = 65536;
    auto buffer = std::make_unique<char[]>(chunkSize);
    Sha256 sha;
    // A short last read puts the stream into a failed state but still reports its bytes, so they
    // are added before the loop tests the stream again. A file of 65537 bytes takes one read of
    // 65536 and one of 1.
    while (in)
    {
        in.read(buffer.get(), chunkSize);
        if (const auto got = in.gcount(); got > 0)
            sha.add(buffer.get(), size_t(got));
    }
    return Sha256::toHex(sha.finish());
}

} // namespace Ostrel::Packager
