// The common formats decode straight into the image's buffer. Going through gdk-pixbuf costs a second
// full-size buffer, its clearing and a copy, which for a large picture is most of the time; a file these
// readers do not take up goes to gdk-pixbuf, one they have begun on never does.
#include "kesp/graphics/image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace kesp::Graphics
{
namespace
{
struct PngSource
{
    const uint8_t* data;
    size_t size;
    size_t offset;
};

void readPng(png_structp png, png_bytep out, png_size_t length)
{
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->offset)
        png_error(png, "truncated");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

void quietPngWarning(png_structp, png_const_charp) {}

// Errors go back through setjmp; libpng's own message would only clutter the output.
void quietPngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Only plain data lives in this frame across setjmp, so a longjmp back into it skips no destructor.
bool decodePngInto(png_structp png, png_infop info, PngSource& source, Image& image, std::vector<png_bytep>& rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, &source, readPng);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    if (height != rows.size() || !decodedSizeAllowed(width, height))
        return false;
    // The same reduction to 8-bit RGBA that gdk-pixbuf makes: 16-bit samples keep their high byte and no
    // gamma is applied.
    if (depth == 16)
        png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4)
        return false;
    uint8_t* pixels = image.allocate(int(width), int(height));
    if (!pixels)
        return false;
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels + size_t(y) * width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

uint32_t bigEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The bytes of image data (IDAT chunks) in the file as far as it goes; comments, text and any other
// chunk hold no pixels.
uint64_t pngImageDataBytes(const uint8_t* data, size_t length)
{
    uint64_t total = 0;
    for (size_t at = 8; length - at >= 8;)
    {
        const uint64_t chunk = bigEndian32(data + at);
        const bool imageData = std::memcmp(data + at + 4, "IDAT", 4) == 0;
        const uint64_t present = std::min<uint64_t>(chunk, length - at - 8);
        if (imageData)
            total += present;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0 || present < chunk)
            break;
        at += 8 + chunk;
        if (length - at < 4)
            break;
        at += 4;
    }
    return total;
}

// What a PNG header promises, judged before anything is allocated for it: the size against the limits,
// and the pixel data against the image data the file holds. Deflate expands at most 1032 times, and every
// row holds a filter byte and at least the pixels' bits, so a header that claims more than that names data
// that is not there.
DecodeResult judgePngHeader(const uint8_t* data, size_t length, png_uint_32& height)
{
    constexpr size_t headerEnd = 33;
    if (length < headerEnd || std::memcmp(data + 12, "IHDR", 4) != 0)
        return DecodeResult::notHandled;
    const png_uint_32 width = bigEndian32(data + 16);
    height = bigEndian32(data + 20);
    if (width == 0 || height == 0)
        return DecodeResult::failed;
    if (!decodedSizeAllowed(width, height))
        return DecodeResult::tooLarge;
    const unsigned depth = data[24];
    const unsigned colourType = data[25];
    const unsigned channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
    const uint64_t rowBytes = 1 + (uint64_t(width) * depth * channels + 7) / 8;
    constexpr uint64_t deflateExpansion = 1032;
    if (uint64_t(height) * rowBytes > deflateExpansion * pngImageDataBytes(data, length))
        return DecodeResult::failed;
    return DecodeResult::decoded;
}

// As for PNG: a baseline scan takes at least two bits for each 8 x 8 block it covers, a progressive one at
// least one; a component may be subsampled by up to 4 in each direction, so each byte of data stands for at
// most 8 * 64 * 16 pixels.
constexpr uint64_t jpegPixelsPerByte = 8 * 64 * 16;

// The bytes of entropy-coded data in a JPEG file: what follows each start of scan up to the next marker.
// Comments, application segments and tables hold no pixels.
uint64_t jpegScanBytes(const uint8_t* data, size_t length)
{
    uint64_t total = 0;
    size_t at = 2;
    while (at + 1 < length)
    {
        if (data[at] != 0xff)
        {
            ++at;
            continue;
        }
        const uint8_t marker = data[at + 1];
        if (marker == 0xff)
        {
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0xd9)
            break;
        // Markers without a segment: restarts, start of image, and the reserved TEM.
        if ((marker >= 0xd0 && marker <= 0xd8) || marker == 0x01)
            continue;
        if (at + 2 > length)
            break;
        at += (size_t(data[at]) << 8) | data[at + 1];
        if (marker != 0xda)
            continue;
        const size_t start = std::min(at, length);
        // The scan ends at a marker other than a stuffed zero or a restart.
        while (at + 1 < length && !(data[at] == 0xff && data[at + 1] != 0 && (data[at + 1] < 0xd0 || data[at + 1] > 0xd7)))
            ++at;
        total += std::min(at, length) - start;
    }
    return total;
}

struct JpegErrors
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // libjpeg pads a file that ends early with grey rows and only warns; other warnings (stray bytes
    // between segments) leave every pixel decoded.
    bool endedEarly;
};

// Once the header is read, this reader's answer is final: handing a file it has started on to gdk-pixbuf
// would decode it a second time beside the first one's buffer.
DecodeResult decodeJpegInto(jpeg_decompress_struct& jpeg, JpegErrors& errors, const uint8_t* data, size_t size, Image& image)
{
    // Plain data only, as the jump skips destructors.
    volatile bool headerRead = false;
    if (setjmp(errors.jump))
        return errors.endedEarly || headerRead ? DecodeResult::failed : DecodeResult::notHandled;
    jpeg_mem_src(&jpeg, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&jpeg, TRUE) != JPEG_HEADER_OK)
        return DecodeResult::notHandled;
    if (!decodedSizeAllowed(jpeg.image_width, jpeg.image_height))
        return DecodeResult::tooLarge;
    if (uint64_t(jpeg.image_width) * jpeg.image_height > jpegPixelsPerByte * jpegScanBytes(data, size))
        return DecodeResult::failed;
    // CMYK and other colour spaces are left to gdk-pixbuf.
    if (jpeg.jpeg_color_space != JCS_GRAYSCALE && jpeg.jpeg_color_space != JCS_YCbCr && jpeg.jpeg_color_space != JCS_RGB)
        return DecodeResult::notHandled;
    jpeg.out_color_space = JCS_EXT_RGBA;
    headerRead = true;
    jpeg_start_decompress(&jpeg);
    if (jpeg.output_components != 4)
        return DecodeResult::failed;
    uint8_t* pixels = image.allocate(int(jpeg.output_width), int(jpeg.output_height));
    if (!pixels)
        return DecodeResult::failed;
    const size_t stride = size_t(jpeg.output_width) * 4;
    // libjpeg fills what the data lacks with grey and only warns: that warning ends the decoding.
    while (jpeg.output_scanline < jpeg.output_height && !errors.endedEarly)
    {
        JSAMPROW row = pixels + size_t(jpeg.output_scanline) * stride;
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    if (errors.endedEarly)
        return DecodeResult::failed;
    jpeg_finish_decompress(&jpeg);
    return errors.endedEarly ? DecodeResult::failed : DecodeResult::decoded;
}
uint32_t littleEndian16(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8;
}

// A GIF, judged before gdk-pixbuf sees it: the screen and every frame within the bound, and the frames'
// pixels against their compressed data. An LZW code takes at least 3 bits and stands for at most 4096
// pixels, so each byte of data holds at most 10923 of them. Every other GIF is gdk-pixbuf's.
DecodeResult judgeGif(const uint8_t* data, size_t length)
{
    constexpr uint64_t pixelsPerByte = 10923;
    if (length < 13)
        return DecodeResult::notHandled;
    if (!decodedSizeAllowed(littleEndian16(data + 6), littleEndian16(data + 8)))
        return DecodeResult::tooLarge;
    size_t at = 13;
    if (data[10] & 0x80)
        at += 3 * (size_t(2) << (data[10] & 7));
    uint64_t framePixels = 0;
    uint64_t codedBytes = 0;
    // Sub-blocks up to their empty end; false when the file ends first.
    const auto skipBlocks = [&](uint64_t* counted)
    {
        while (at < length)
        {
            const size_t block = data[at++];
            if (block == 0)
                return true;
            const size_t present = std::min(block, length - at);
            if (counted)
                *counted += present;
            at += present;
        }
        return false;
    };
    while (at < length && data[at] != 0x3b)
    {
        const uint8_t introducer = data[at++];
        if (introducer == 0x21)
        {
            if (++at > length || !skipBlocks(nullptr))
                break;
        }
        else if (introducer == 0x2c)
        {
            if (length - at < 10)
                break;
            const uint32_t width = littleEndian16(data + at + 4);
            const uint32_t height = littleEndian16(data + at + 6);
            if (!decodedSizeAllowed(width, height))
                return DecodeResult::tooLarge;
            framePixels += uint64_t(width) * height;
            const uint8_t flags = data[at + 8];
            at += 9;
            if (flags & 0x80)
                at += 3 * (size_t(2) << (flags & 7));
            // The LZW code size, then the data.
            if (++at > length || !skipBlocks(&codedBytes))
                break;
        }
        else
            break;
    }
    if (framePixels > pixelsPerByte * codedBytes)
        return DecodeResult::failed;
    return DecodeResult::notHandled;
}
} // namespace

DecodeResult decodeCommonFormat(const uint8_t* data, int size, Image& image)
{
    const auto length = size_t(size);
    if (length >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        return judgeGif(data, length);
    if (length >= 8 && png_sig_cmp(data, 0, 8) == 0)
    {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietPngError, quietPngWarning);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        if (!info)
        {
            png_destroy_read_struct(&png, nullptr, nullptr);
            return DecodeResult::notHandled;
        }
        PngSource source{data, length, 0};
        png_uint_32 height = 0;
        std::vector<png_bytep> rows;
        // The header is read here to judge it and to size the row list outside the frame that may jump.
        DecodeResult result = judgePngHeader(data, length, height);
        if (result == DecodeResult::decoded)
        {
            rows.resize(height);
            // A PNG this reader has started on is not decoded a second time elsewhere.
            result = decodePngInto(png, info, source, image, rows) ? DecodeResult::decoded : DecodeResult::failed;
        }
        png_destroy_read_struct(&png, &info, nullptr);
        return result;
    }
    if (length >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
    {
        jpeg_decompress_struct jpeg{};
        JpegErrors errors{};
        jpeg.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = [](j_common_ptr common) {
            std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
        };
        errors.manager.emit_message = [](j_common_ptr common, int level) {
            if (level >= 0)
                return;
            auto* errors = reinterpret_cast<JpegErrors*>(common->err);
            ++errors->manager.num_warnings;
            // The data ran out, or a scan's data stopped short at a marker.
            errors->endedEarly = errors->endedEarly || errors->manager.msg_code == JWRN_JPEG_EOF ||
                                 errors->manager.msg_code == JWRN_HIT_MARKER;
        };
        jpeg_create_decompress(&jpeg);
        const auto result = decodeJpegInto(jpeg, errors, data, length, image);
        jpeg_destroy_decompress(&jpeg);
        return result;
    }
    return DecodeResult::notHandled;
}
} // namespace kesp::Graphics
