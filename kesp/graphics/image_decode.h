// Fast paths of Image::decode for PNG and JPEG. Internal to the graphics library.
#pragma once

#include "kesp/graphics/image.h"

namespace kesp::Graphics
{
enum class DecodeResult
{
    decoded,
    // The data is broken for certain (a JPEG that ends early, which gdk-pixbuf would pad and accept).
    failed,
    // Other data, or anything these readers refuse: the general way decides.
    notHandled,
};

// Decodes a PNG or JPEG file straight into image; the image is in no defined state unless decoded.
DecodeResult decodeCommonFormat(const uint8_t* data, int size, Image& image);
} // namespace kesp::Graphics
