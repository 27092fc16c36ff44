/*
 * Holds pixels as packed RGBA bytes with alpha not premultiplied, and converts them to and from
 * gdk-pixbuf and cairo. Image::decode tries the built-in decoders first and hands only what they
 * do not handle to a GdkPixbufLoader, whose result is copied by imageFromPixbuf. Cairo surfaces
 * hold premultiplied 32-bit words, so each crossing multiplies or divides by alpha. Size limits
 * are checked before buffers are allocated, with a separate, additional bound for decoded files.
 * Copies may share one pixel buffer, which allocate replaces rather than overwrites.
 */
#include "kesp/graphics/image.h"

#include "kesp/graphics/image_decode.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kesp::Graphics
{
namespace
{
// The signs are tested first, because a negative int would become a huge value in the cast.
bool sizeAllowed(int width, int height)
{
    return width >= 0 && height >= 0 && sizeWithinLimits(uint64_t(width), uint64_t(height));
}

// Widening the first factor makes the whole product 64-bit: 40000 x 40000 x 4 is 6,400,000,000,
// too large for 32 bits.
int64_t byteCount(int width, int height) { return int64_t(width) * height * 4; }

// Callers of decode may pass no error string, so a null pointer just drops the reason.
void fail(std::string* error, const char* reason)
{
    if (error)
        *error = reason;
}

// Checks shared by every conversion from a platform bitmap.
bool dimensionsUsable(int width, int height, std::string& error)
{
    // Also catches negative sizes, which are reported with the same message.
    if (width <= 0 || height <= 0)
    {
        error = "image has zero dimensions";
        return false;
    }
    if (!sizeAllowed(width, height))
    {
        error = "image is too large";
        return false;
    }
    return true;
}

Image imageFromPixbuf(GdkPixbuf* pixbuf, std::string& error)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (!dimensionsUsable(width, height, error))
        return {};
    // gdk-pixbuf hands out 8-bit RGB or RGBA, alpha not premultiplied, whatever the file held.
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // The stride may be larger than the pixels need, as rows can be padded: three RGB pixels take
    // 9 bytes but may occupy 12. Rows are therefore located by stride below, not by width.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != (alpha ? 4 : 3) || stride < width * channels)
    {
        error = "could not decode image";
        return {};
    }
    const uint8_t* source = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<uint8_t> bytes(size_t(byteCount(width, height)));
    for (int y = 0; y < height; ++y)
    {
        const uint8_t* row = source + size_t(y) * size_t(stride);
        uint8_t* out = bytes.data() + size_t(y) * size_t(width) * 4;
        // RGBA rows already have the layout of Image and are copied whole; RGB rows are widened
        // with an alpha of 255.
        if (alpha)
        {
            std::memcpy(out, row, size_t(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x, row += 3, out += 4)
        {
            out[0] = row[0];
            out[1] = row[1];
            out[2] = row[2];
            out[3] = 255;
        }
    }
    return Image(width, height, std::move(bytes));
}

// Needs a non-zero alpha. Adding half of alpha rounds to nearest: channel 64 at alpha 128 gives
// (16320 + 64) / 128 = 128. The cap covers a channel larger than its alpha.
uint8_t unpremultiply(uint32_t channel, uint32_t alpha)
{
    return uint8_t(std::min<uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}
// A loader tells its size before it allocates anything for it; a refused size becomes 0 x 0, which every
// gdk-pixbuf loader takes as the sign to stop. A vector picture is drawn at the size asked instead, so one
// that names a huge size is drawn within the bound rather than refused.
void refuseOversizedImage(GdkPixbufLoader* loader, int width, int height, gpointer tooLarge)
{
    if (width < 0 || height < 0 || decodedSizeAllowed(uint64_t(width), uint64_t(height)))
        return;
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    if (format && gdk_pixbuf_format_is_scalable(format) && width > 0 && height > 0)
    {
        // The square root spreads the reduction over both sides and keeps the proportions. A
        // picture with four times the allowed pixels gets 0.5, so half the width and half the
        // height.
        const double scale = std::sqrt(double(Image::maximumDecodedPixels) / (double(width) * double(height)));
        const int fittedWidth = std::max(1, int(std::floor(width * scale)));
        const int fittedHeight = std::max(1, int(std::floor(height * scale)));
        // Rounding down keeps the product within the bound, but raising a side to 1 can break it
        // again. A picture one pixel high and four times too wide is only halved in width, still
        // exceeds the bound and is refused.
        if (decodedSizeAllowed(uint64_t(fittedWidth), uint64_t(fittedHeight)))
        {
            gdk_pixbuf_loader_set_size(loader, fittedWidth, fittedHeight);
            return;
        }
    }
    *static_cast<bool*>(tooLarge) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The size an XPM names in its first string ("<width> <height> ..."), or nothing for any other data. Its
// loader reads the whole text and allocates the picture before it tells the size, so it is judged here.
std::optional<std::pair<uint64_t, uint64_t>> xpmSize(const uint8_t* data, int size)
{
    // The view carries the length, since the data need not end in a zero byte.
    const std::string_view text(reinterpret_cast<const char*>(data), size_t(size));
    if (!text.starts_with("/* XPM */"))
        return std::nullopt;
    const auto quote = text.find('"');
    if (quote == std::string_view::npos)
        return std::nullopt;
    uint64_t sides[2] = {0, 0};
    size_t at = quote + 1;
    // Reads two numbers separated by blanks: "16 8 2 1" gives 16 and 8, and the rest is not looked
    // at. The limit of 12 digits also keeps the sum far from overflowing 64 bits.
    for (auto& side : sides)
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        const size_t start = at;
        // Digits past 12 already name more than any bound.
        while (at < text.size() && at - start < 12 && text[at] >= '0' && text[at] <= '9')
            side = side * 10 + uint64_t(text[at++] - '0');
        // Without a number there is no size to judge, and decode leaves the data to the loader.
        if (at == start)
            return std::nullopt;
    }
    return std::make_pair(sides[0], sides[1]);
}
} // namespace

// The stricter test for files being decoded: the general limits must hold as well as the decoded
// pixel bound.
bool decodedSizeAllowed(uint64_t width, uint64_t height)
{
    return sizeWithinLimits(width, height) && (width == 0 || height <= uint64_t(Image::maximumDecodedPixels) / width);
}

bool sizeWithinLimits(uint64_t width, uint64_t height)
{
    constexpr uint64_t side = 0x7fffffff;
    if (width > side || height > side)
        return false;
    // Dividing avoids a product that might overflow, and rounding down does not change the answer.
    // With a bound of 10 and a width of 3, heights up to 3 pass and 4 fails. A zero width is let
    // through before the division.
    return width == 0 || height <= uint64_t(Image::maximumPixels) / width;
}

// Takes over the bytes and throws when they do not fit the size. A size of zero with no bytes is
// accepted here, but isValid reports false for it.
Image::Image(int width_, int height_, std::vector<uint8_t>&& bytes)
    : width(width_), height(height_), pixels(std::make_shared<Buffer>(Buffer{std::move(bytes), 0}))
{
    if (!sizeAllowed(width, height))
        throw std::invalid_argument("Image: dimensions are negative or exceed the maximum buffer size");
    if (int64_t(pixels->bytes.size()) != byteCount(width, height))
        throw std::invalid_argument("Image: pixel buffer size does not match width * height * 4");
}

const std::vector<uint8_t>& Image::getPixels() const
{
    // An image without a buffer still has to return a reference, so all such images share this one
    // empty vector.
    static const std::vector<uint8_t> none;
    return pixels ? pixels->bytes : none;
}

bool Image::isValid() const
{
    if (!sizeAllowed(width, height))
        return false;
    const int64_t count = byteCount(width, height);
    return count > 0 && int64_t(getPixels().size()) == count;
}

// Returns writable pixels for the new size. A refused or empty size clears the image and returns
// null, so the old picture does not survive a failed call.
uint8_t* Image::allocate(int newWidth, int newHeight)
{
    if (!sizeAllowed(newWidth, newHeight) || byteCount(newWidth, newHeight) <= 0)
    {
        width = height = 0;
        pixels.reset();
        return nullptr;
    }
    width = newWidth;
    height = newHeight;
    const auto count = size_t(byteCount(width, height));
    // A buffer shared with another image is left to it, and this one gets a new zeroed buffer. A
    // buffer held alone is reused, and its old bytes may remain, so callers must write every pixel
    // they rely on.
    if (!pixels || pixels.use_count() > 1)
        pixels = std::make_shared<Buffer>(Buffer{std::vector<uint8_t>(count), 0});
    else
        pixels->bytes.resize(count);
    // Goes up on each successful call, so a reused buffer can be told from its earlier contents.
    ++pixels->version;
    return pixels->bytes.data();
}

Image Image::decode(const uint8_t* data, int size, std::string* error)
{
    if (!data || size <= 0)
    {
        fail(error, "empty image data");
        return {};
    }
    {
        Image fast;
        // Only notHandled goes on to the loader. A recognised format that failed or was too large
        // is final and is not tried a second time.
        switch (decodeCommonFormat(data, size, fast))
        {
        case DecodeResult::decoded: return fast;
        case DecodeResult::failed: fail(error, "could not decode image"); return {};
        case DecodeResult::tooLarge: fail(error, "image is too large"); return {};
        case DecodeResult::notHandled: break;
        }
    }
    // Must come before any byte reaches the loader, because the size callback would be too late
    // for this format.
    if (const auto named = xpmSize(data, size); named && !decodedSizeAllowed(named->first, named->second))
    {
        fail(error, "image is too large");
        return {};
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Some decoders accept a file that ends early and leave the missing rows blank; only the rows they
    // reported as decoded tell.
    int decodedRows = 0;
    g_signal_connect(loader, "area-updated", G_CALLBACK(+[](GdkPixbufLoader*, int, int y, int, int h, gpointer rows) {
                         auto* count = static_cast<int*>(rows);
                         *count = std::max(*count, y + h);
                     }),
                     &decodedRows);
    bool tooLarge = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(refuseOversizedImage), &tooLarge);
    GError* problem = nullptr;
    // Looks at problem through a reference, so it has to be called before each g_clear_error.
    auto isUnknownType = [&problem] {
        return problem && problem->domain == GDK_PIXBUF_ERROR && problem->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    };
    const bool written = gdk_pixbuf_loader_write(loader, data, gsize(size), &problem);
    bool unknownType = isUnknownType();
    // The error must be null again before it is passed to the close call.
    g_clear_error(&problem);
    // Closing is needed even after a failed write; the format is often only recognised here.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &problem : nullptr);
    unknownType = unknownType || isUnknownType();
    g_clear_error(&problem);
    // The pixbuf belongs to the loader, so the loader is released only after the pixels have been
    // copied.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    Image result;
    // Tested first because refusing a size also makes the loader fail, and the later branches
    // would then report a less exact reason.
    if (tooLarge)
        fail(error, "image is too large");
    else if (!pixbuf)
        fail(error, unknownType ? "unrecognized image format" : "could not decode image");
    else if (decodedRows < gdk_pixbuf_get_height(pixbuf))
        fail(error, "could not decode image");
    else
    {
        // imageFromPixbuf needs a string to write to, while the caller's may be null.
        std::string reason;
        result = imageFromPixbuf(pixbuf, reason);
        if (!result.isValid())
            fail(error, reason.c_str());
    }
    g_object_unref(loader);
    return result;
}

Image imageFromCairoSurface(cairo_surface_t* surface, std::string& error)
{
    // Only image surfaces have pixels that can be read directly. A null surface or one in an error
    // state ends here too, with an error text and an invalid image.
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
    {
        error = "image has zero dimensions";
        return {};
    }
    // Finishes pending drawing, which must be done before the bytes are read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    if (!dimensionsUsable(width, height, error))
        return {};
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const uint8_t* source = cairo_image_surface_get_data(surface);
    std::vector<uint8_t> bytes(size_t(byteCount(width, height)));
    for (int y = 0; y < height; ++y)
    {
        // Pixels are read as whole 32-bit words, so the shifts below hold for either byte order.
        const auto* row = reinterpret_cast<const uint32_t*>(source + size_t(y) * size_t(stride));
        uint8_t* out = bytes.data() + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x, out += 4)
        {
            const uint32_t pixel = row[x];
            // The top byte of an RGB24 pixel is undefined, so the pixel is taken as opaque
            // instead.
            const uint32_t a = format == CAIRO_FORMAT_RGB24 ? 255 : pixel >> 24;
            uint32_t rgb[3] = {(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff};
            // Transparent pixels keep their zero colour and opaque ones are already plain.
            for (int c = 0; c < 3; ++c)
                out[c] = a == 0 || a == 255 ? uint8_t(rgb[c]) : unpremultiply(rgb[c], a);
            out[3] = uint8_t(a);
        }
    }
    return Image(width, height, std::move(bytes));
}

// The caller owns the returned surface and must destroy it. An invalid image or a failed
// allocation gives null.
cairo_surface_t* cairoSurfaceFromImage(const Image& image)
{
    if (!image.isValid())
        return nullptr;
    const int width = image.getWidth();
    const int height = image.getHeight();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    const int stride = cairo_image_surface_get_stride(surface);
    uint8_t* target = cairo_image_surface_get_data(surface);
    const uint8_t* in = image.getPixels().data();
    for (int y = 0; y < height; ++y)
    {
        auto* row = reinterpret_cast<uint32_t*>(target + size_t(y) * size_t(stride));
        for (int x = 0; x < width; ++x, in += 4)
        {
            const uint32_t a = in[3];
            // Rounds to nearest: 128 at alpha 128 gives (16384 + 127) / 255 = 64, which
            // unpremultiply turns back into 128. At alpha 255 the channel is unchanged.
            auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
            row[x] = a << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
        }
    }
    // Tells cairo that the pixels were changed behind its back, so it does not use stale cached
    // contents.
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Stretches the whole image over area and blends it onto what is there. An invalid image draws
// nothing.
void drawImage(cairo_t* cr, const Image& image, const Geometry::Rectangle& area)
{
    cairo_surface_t* surface = cairoSurfaceFromImage(image);
    if (!surface)
        return;
    cairo_save(cr);
    cairo_translate(cr, area.x, area.y);
    // From here one unit is one image pixel: a picture 4 pixels wide in an area 10 wide is scaled
    // by 2.5.
    cairo_scale(cr, area.width / image.getWidth(), area.height / image.getHeight());
    cairo_set_source_surface(cr, surface, 0, 0);
    // Pixels stay sharp and the edges do not fade into the transparent outside.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    // The current path is not part of what cairo_save keeps, so a path left by the caller would
    // otherwise be filled as well.
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, image.getWidth(), image.getHeight());
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}
} // namespace kesp::Graphics
