// The framework's one bitmap type: views render into it, encoded files decode into it, window and tray
// icons, cursors and drag images are made from it. Copies share one pixel buffer.
//
//   std::string error;
//   Image logo = Image::decode(bytes.data(), int(bytes.size()), &error);
//   if (!logo.isValid()) log(error);   // "unrecognized image format", "could not decode image", ...
#pragma once

#include "kesp/core/geometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace kesp::Graphics
{
// RGBA, 4 bytes a pixel in R, G, B, A order, alpha not premultiplied, rows without padding.
class Image
{
  public:
    struct Buffer
    {
        std::vector<uint8_t> bytes;
        // Raised by every allocate that hands the buffer out for writing; cursors compare it.
        uint64_t version = 0;
    };

    // At most this many pixels, so the byte count stays below 2^31.
    static constexpr int32_t maximumPixels = 0x1fffffff;
    // At most this many pixels from a decoded file (64 MiB of RGBA): more than a full-screen picture at
    // twice the scale of a large display, and a bound on what a file can make the decoders allocate.
    static constexpr int32_t maximumDecodedPixels = 1 << 24;

    Image() = default;
    // Throws std::invalid_argument with "Image: dimensions are negative or exceed the maximum buffer size"
    // or "Image: pixel buffer size does not match width * height * 4".
    Image(int width, int height, std::vector<uint8_t>&& bytes);

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    // The pixel bytes, or an empty vector when the image has no buffer.
    const std::vector<uint8_t>& getPixels() const;
    const std::shared_ptr<Buffer>& getBuffer() const { return pixels; }
    // False for empty images and for any size or byte count mismatch.
    bool isValid() const;

    // Prepares the image for writing width x height pixels and returns the first byte, or null when the
    // size is refused (the image then becomes empty). A buffer shared with another Image is never
    // written: this image gets a new zero-filled one.
    uint8_t* allocate(int width, int height);

    // Decodes any format gdk-pixbuf reads, one decoder per file. A raster picture over maximumDecodedPixels
    // is refused ("image is too large"), a vector one is drawn at the largest size within it that keeps its
    // proportions; a file whose data cannot hold the pixels its header names fails ("could not decode
    // image") before they are allocated, or at the first row it does not hold. On failure returns an empty
    // image and, when error is given, stores the reason there; on success error is left untouched.
    static Image decode(const uint8_t* data, int size, std::string* error);

  private:
    int32_t width = 0;
    int32_t height = 0;
    std::shared_ptr<Buffer> pixels;
};

// Converts a Cairo image surface (ARGB32 or RGB24, premultiplied, native-endian) into an Image.
// On failure returns an empty image and sets error ("image has zero dimensions", "image is too large").
Image imageFromCairoSurface(cairo_surface_t* surface, std::string& error);

// Draws a valid image stretched over the area, without smoothing; an invalid image draws nothing.
void drawImage(cairo_t* cr, const Image& image, const Geometry::Rectangle& area);

// A Cairo ARGB32 surface holding a premultiplied copy of a valid image; null for an invalid image.
// The caller destroys it.
cairo_surface_t* cairoSurfaceFromImage(const Image& image);
} // namespace kesp::Graphics
