/*
 * Builds a gzip member in memory: a fixed ten-byte header, a raw deflate stream, then the checksum
 * and length of the input. The input is fed to zlib in slices, and each filled output buffer is
 * appended to the result before the next call.
 */
#include "kesp/core/compression.h"

#include <algorithm>

#include <zlib.h>

namespace kesp::Compression
{
namespace
{
int deflateLevel(Level level)
{
    switch (level)
    {
    case 0:
        return 0;
    case 1:
        return 1;
    case 3:
        return 9;
    default:
        return 6;
    }
}

// Least significant byte first, as the gzip trailer needs: 0x11223344 is appended as 44 33 22 11.
void appendLittleEndian32(Zu::Vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
} // namespace

Zu::Vector<std::uint8_t> gzip(Zu::Span<> bytes, Level level)
{
    constexpr std::uint64_t sliceSize = 1ULL << 30; // zlib counts input in 32-bit units.
    constexpr std::size_t bufferSize = 1 << 20;
    constexpr std::uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

    z_stream stream{};
    // Raw deflate (negative window bits): the gzip header and trailer are written here.
    if (deflateInit2(&stream, deflateLevel(level), Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};

    // The compressed data goes straight after the header, so no second copy of it is made.
    Zu::Vector<std::uint8_t> out(std::begin(header), std::end(header));
    Zu::Vector<std::uint8_t> buffer(bufferSize);
    std::uint64_t offset = 0;
    int result = Z_OK;
    uLong crc = crc32(0, nullptr, 0);
    do
    {
        // An input of 2.5 GiB is fed as 1, 1 and 0.5 GiB, and only the last slice asks zlib to
        // finish. Empty input makes one pass with a slice of 0, which still writes a valid end of
        // stream.
        const std::uint64_t slice = std::min(sliceSize, bytes.size() - offset);
        stream.next_in = const_cast<Bytef*>(bytes.data() + offset);
        stream.avail_in = static_cast<uInt>(slice);
        crc = crc32_z(crc, bytes.data() + offset, static_cast<z_size_t>(slice));
        offset += slice;
        const int flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        do
        {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&stream, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
        } while (result == Z_OK && (stream.avail_in > 0 || flush == Z_FINISH));
    } while (result == Z_OK && offset < bytes.size());
    deflateEnd(&stream);

    // Only Z_STREAM_END means that the stream is complete; any other result discards the partial
    // output.
    if (result != Z_STREAM_END || out.size() == sizeof header)
        return {};
    appendLittleEndian32(out, static_cast<std::uint32_t>(crc));
    // The cast keeps the length modulo 2^32, which is how gzip defines this field.
    appendLittleEndian32(out, static_cast<std::uint32_t>(bytes.size()));
    return out;
}
} // namespace kesp::Compression
