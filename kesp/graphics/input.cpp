/*
 * Builds image cursors and decides when two cursors count as the same.
 */
#include "kesp/graphics/input.h"

namespace kesp::Graphics
{
MouseCursor::MouseCursor(Image image, Geometry::Point<float> hotSpot, float scale)
    : imagePart(std::make_shared<ImagePart>(ImagePart{std::move(image), hotSpot, scale, nullptr}))
{
}

bool operator==(const MouseCursor& a, const MouseCursor& b)
{
    if (a.kind != b.kind)
        return false;
    const auto& x = a.imagePart;
    const auto& y = b.imagePart;
    // An image cursor keeps the default arrow kind, so equal kinds do not yet tell it from the
    // plain arrow; an image part on one side only does.
    if (!x || !y)
        return !x && !y;
    if (x == y)
        return true;
    const auto& bufferX = x->image.getBuffer();
    const auto& bufferY = y->image.getBuffer();
    const bool sameBuffer = bufferX == bufferY && (!bufferX || bufferX->version == bufferY->version);
    return sameBuffer && x->image.getWidth() == y->image.getWidth() &&
           x->image.getHeight() == y->image.getHeight() && x->hotSpot == y->hotSpot && x->scale == y->scale;
}
} // namespace kesp::Graphics
