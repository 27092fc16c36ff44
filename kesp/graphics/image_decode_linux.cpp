// The common formats decode straight into the image's buffer. Going through gdk-pixbuf costs a second
// full-size buffer, its clearing and a copy, which for a large picture is most of the time; anything
// these readers refuse goes to gdk-pixbuf, which also words the failure.
#include "kesp/graphics/image_decode.h"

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
    if (height != rows.size() || width > png_uint_32(Image::maximumPixels))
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

// What a PNG header promises, judged before anything is allocated for it: the size against the image
// limits, and the pixel data against what the rest of the file can hold. Deflate expands at most 1032
// times, and every row holds a filter byte and at least the pixels' bits, so a header that claims more
// than that names data that is not there.
DecodeResult judgePngHeader(const uint8_t* data, size_t length, png_uint_32& height)
{
    constexpr size_t headerEnd = 33;
    if (length < headerEnd || std::memcmp(data + 12, "IHDR", 4) != 0)
        return DecodeResult::notHandled;
    const png_uint_32 width = bigEndian32(data + 16);
    height = bigEndian32(data + 20);
    if (width == 0 || height == 0)
        return DecodeResult::failed;
    if (!sizeWithinLimits(width, height))
        return DecodeResult::tooLarge;
    const unsigned depth = data[24];
    const unsigned colourType = data[25];
    const unsigned channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
    const uint64_t rowBytes = 1 + (uint64_t(width) * depth * channels + 7) / 8;
    constexpr uint64_t deflateExpansion = 1032;
    if (uint64_t(height) * rowBytes > deflateExpansion * (length - headerEnd))
        return DecodeResult::failed;
    return DecodeResult::decoded;
}

// As for PNG: a baseline scan takes at least two bits for each 8 x 8 block it covers, a progressive one at
// least one; a component may be subsampled by up to 4 in each direction, so each byte of data stands for at
// most 8 * 64 * 16 pixels.
constexpr uint64_t jpegPixelsPerByte = 8 * 64 * 16;

struct JpegErrors
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // libjpeg pads a file that ends early with grey rows and only warns.
    bool endedEarly;
};

DecodeResult decodeJpegInto(jpeg_decompress_struct& jpeg, JpegErrors& errors, const uint8_t* data, size_t size, Image& image)
{
    if (setjmp(errors.jump))
        return errors.endedEarly ? DecodeResult::failed : DecodeResult::notHandled;
    jpeg_mem_src(&jpeg, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&jpeg, TRUE) != JPEG_HEADER_OK)
        return DecodeResult::notHandled;
    if (!sizeWithinLimits(jpeg.image_width, jpeg.image_height))
        return DecodeResult::tooLarge;
    if (uint64_t(jpeg.image_width) * jpeg.image_height > jpegPixelsPerByte * size)
        return DecodeResult::failed;
    // CMYK and other colour spaces are left to gdk-pixbuf.
    if (jpeg.jpeg_color_space != JCS_GRAYSCALE && jpeg.jpeg_color_space != JCS_YCbCr && jpeg.jpeg_color_space != JCS_RGB)
        return DecodeResult::notHandled;
    jpeg.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&jpeg);
    uint8_t* pixels = image.allocate(int(jpeg.output_width), int(jpeg.output_height));
    if (!pixels || jpeg.output_components != 4)
        return DecodeResult::notHandled;
    const size_t stride = size_t(jpeg.output_width) * 4;
    while (jpeg.output_scanline < jpeg.output_height)
    {
        JSAMPROW row = pixels + size_t(jpeg.output_scanline) * stride;
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    if (errors.endedEarly)
        return DecodeResult::failed;
    // Other warnings (stray bytes, a damaged segment) are gdk-pixbuf's to judge.
    if (errors.manager.num_warnings > 0)
        return DecodeResult::notHandled;
    jpeg_finish_decompress(&jpeg);
    return DecodeResult::decoded;
}
} // namespace

DecodeResult decodeCommonFormat(const uint8_t* data, int size, Image& image)
{
    const auto length = size_t(size);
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
            result = decodePngInto(png, info, source, image, rows) ? DecodeResult::decoded : DecodeResult::notHandled;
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
            errors->endedEarly = errors->endedEarly || errors->manager.msg_code == JWRN_JPEG_EOF;
        };
        jpeg_create_decompress(&jpeg);
        const auto result = decodeJpegInto(jpeg, errors, data, length, image);
        jpeg_destroy_decompress(&jpeg);
        return result;
    }
    return DecodeResult::notHandled;
}
} // namespace kesp::Graphics
