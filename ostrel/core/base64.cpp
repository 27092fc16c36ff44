/*
 * Encodes bytes as Base64, taking three at a time as a 24-bit group cut into four 6-bit indexes,
 * then padding what is left.
 */
#include "ostrel/core/base64.h"

#include <cstdint>

namespace ostrel
{

std::string toBase64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        // The cast to uint8_t keeps bytes above 127 from sign-extending into the other bits.
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                              std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        encoded += alphabet[group >> 18];
        encoded += alphabet[(group >> 12) & 63];
        encoded += alphabet[(group >> 6) & 63];
        encoded += alphabet[group & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0)
    {
        // Absent bytes count as zero bits: "M" (77) gives indexes 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        encoded += alphabet[group >> 18];
        encoded += alphabet[(group >> 12) & 63];
        encoded += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        encoded += '=';
    }
    return encoded;
}

} // namespace ostrel
