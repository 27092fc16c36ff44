// Fast paths of Image::decode for PNG and JPEG. Internal to the graphics library.
#pragma once

#include "kesp/graphics/image.h"

namespace kesp::Graphics
{
enum class DecodeResult
{
    decoded,
    // The data is broken for certain (a JPEG that ends early, which gdk-pixbuf would pad and accept, or a
    // header that promises more pixels than the rest of the file can hold).
    failed,
    // The header's size is over what a decoded file may have.
    tooLarge,
    // Other data, or anything these readers refuse: the general way decides.
    notHandled,
};

// Whether an image of width x height pixels is within Image's limits: each side at most 2^31 - 1, the
// product at most Image::maximumPixels. Decoders ask before allocating anything for a header's size.
bool sizeWithinLimits(uint64_t width, uint64_t height);

// Whether a decoded file of width x height pixels is allowed: within the limits above and at most
// Image::maximumDecodedPixels.
bool decodedSizeAllowed(uint64_t width, uint64_t height);

// Decodes a PNG or JPEG file straight into image; the image is in no defined state unless decoded. A GIF
// is only judged (failed or tooLarge when its data cannot hold what it names, notHandled otherwise).
DecodeResult decodeCommonFormat(const uint8_t* data, int size, Image& image);
} // namespace kesp::Graphics
