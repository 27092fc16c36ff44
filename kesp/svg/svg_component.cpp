/*
 * Turns a parsed SVG document into drawable items and paints them. Setting a document copies the
 * tree and indexes its ids; a rebuild walks the tree with an inherited style and fills lists of
 * shapes, texts, images, groups and clip records, plus commands that refer to them by index;
 * painting replays the commands in order. The walk draws on shared allowances, and running out of
 * elements, path points or clip records sets a flag that ends it. Image records are kept across
 * rebuilds, since they belong to the document and not to one walk.
 */
#include "kesp/svg/svg_component.h"

#include "kesp/core/log.h"
#include "kesp/core/strings.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/svg/gpuwidgets/path_encoding.h"
#include "kesp/ui/component_host.h"
#include "kesp/ui/image_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kesp::SVG
{
namespace
{
// The result is x, y, width and height. Without points the infinite starting values would give a
// negative infinite size, so an empty outline returns a zero box, which callers treat as having no
// area.
Box pointBounds(const std::vector<GPUWidgets::Contour>& contours)
{
    float minX = std::numeric_limits<float>::infinity(), minY = minX;
    float maxX = -minX, maxY = -minX;
    bool any = false;
    for (const auto& contour : contours)
        for (const auto& p : contour.points) {
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
            any = true;
        }
    if (!any)
        return {0, 0, 0, 0};
    return {minX, minY, maxX - minX, maxY - minY};
}

int64_t pointCount(const GPUWidgets::Path& path)
{
    int64_t points = 0;
    for (const auto& contour : path.contours)
        points += int64_t(contour.points.size());
    return points;
}

// Boxes that do not meet give size 0 instead of a negative one: {0,0,10,10} with {20,0,5,5} starts
// at x=20 and its width of -10 becomes 0. Callers take a zero size to mean that nothing is
// visible.
Box intersect(const Box& a, const Box& b)
{
    const float x = std::max(a[0], b[0]), y = std::max(a[1], b[1]);
    return {x, y, std::max(0.0f, std::min(a[0] + a[2], b[0] + b[2]) - x),
            std::max(0.0f, std::min(a[1] + a[3], b[1] + b[3]) - y)};
}

Box toBox(const Geometry::Rectangle& r)
{
    return {r.x, r.y, r.width, r.height};
}

Geometry::Rectangle toRectangle(const Box& b)
{
    return {b[0], b[1], b[2], b[3]};
}

float clamp01(float value)
{
    return std::clamp(value, 0.0f, 1.0f); // NaN stays NaN; callers multiply it in and the colour is unusable
}

Colour withAlpha(Colour colour, float factor)
{
    colour[3] *= factor;
    return colour;
}

// The points a stroke outline will have: each vertex makes a quadrilateral and a join of at most the
// disc's points, and an open contour adds two caps.
int64_t strokePointEstimate(const GPUWidgets::Path& dashed, float width)
{
    const double halfWidth = width / 2.0;
    const double tolerance = std::max(double(dashed.tolerance), 0.000001);
    // With a half width of 5 and a tolerance of 0.05, acos(0.99) is about 0.1415, which gives 23
    // points per disc. A tolerance as large as the half width takes the minimum of 4, which also
    // keeps acos away from arguments below -1.
    const int64_t disc = tolerance >= halfWidth
                             ? 4
                             : GPUWidgets::clampedCount(std::ceil(3.14159265358979 / std::acos(1 - tolerance / halfWidth)), 4, 256);
    int64_t points = 0;
    // An open contour of two vertices with a disc of 23 counts 2 * (4 + 23) + 2 * 23 = 100 points.
    for (const auto& contour : dashed.contours)
        points += int64_t(contour.points.size()) * (4 + disc) + (contour.closed ? 0 : 2 * disc);
    return points;
}

// Against a reference of 200, "25%" gives 50 while "25" stays 25. The default replaces text that
// holds no number and is not scaled, so callers pass it in final units.
float percentOrNumber(const std::string& value, float reference, float defaultValue)
{
    const std::optional<float> number = leadingNumber(value);
    if (!number)
        return defaultValue;
    return isPercentage(value) ? *number * 0.01f * reference : *number;
}

// Four bytes from `at` on must exist. Each goes through uint8_t first, because a signed char above
// 0x7f would be sign-extended and spill ones into the higher bytes.
uint32_t bigEndian32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}
} // namespace

// The viewBox sides are divisors, so callers rule out zero sides first. For a viewBox of 100 by 50
// in a viewport of 200 by 200 the scales are 2 and 4: fitting takes 2 and leaves 100 free
// vertically, of which centring puts 50 above. Slicing takes 4, and the free width becomes -200,
// so centring shifts by -100.
GPUWidgets::Affine viewBoxMapping(const Box& viewBox, std::array<float, 2> viewport, const AspectRatio& aspect)
{
    float sx = viewport[0] / viewBox[2], sy = viewport[1] / viewBox[3];
    if (aspect.align) {
        const float s = aspect.slice ? std::max(sx, sy) : std::min(sx, sy);
        sx = sy = s;
    }
    const float freeX = viewport[0] - viewBox[2] * sx, freeY = viewport[1] - viewBox[3] * sy;
    const auto offset = [](int32_t align, float space) { return align == 1 ? space / 2 : align == 2 ? space : 0.0f; };
    // Subtracting the scaled viewBox origin makes the viewBox corner land exactly on the alignment
    // offset.
    return {sx, 0, 0, sy, offset(aspect.xAlign, freeX) - viewBox[0] * sx, offset(aspect.yAlign, freeY) - viewBox[1] * sy};
}

// Reads the size from the header bytes alone, so that an oversized image can be refused before
// anything is decoded. A format other than PNG or JPEG, or a broken header, gives no value.
std::optional<std::array<int64_t, 2>> declaredImageSize(const std::string& bytes)
{
    static const char png[] = "\x89PNG\r\n\x1a\n";
    // A PNG starts with 8 signature bytes, then the IHDR chunk's 4 length and 4 type bytes, so
    // width is at 16 and height at 20; 24 bytes cover both.
    if (bytes.size() >= 24 && bytes.compare(0, 8, png, 8) == 0 && bytes.compare(12, 4, "IHDR") == 0)
        return std::array<int64_t, 2>{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    if (bytes.size() < 4 || uint8_t(bytes[0]) != 0xff || uint8_t(bytes[1]) != 0xd8)
        return std::nullopt;
    // JPEG: walk the marker segments to the frame header.
    size_t at = 2;
    // Each step reads two marker bytes and two length bytes, hence the four bytes required here.
    while (at + 4 <= bytes.size()) {
        if (uint8_t(bytes[at]) != 0xff)
            return std::nullopt;
        const uint8_t marker = uint8_t(bytes[at + 1]);
        // A marker may be preceded by extra 0xff fill bytes, so the walk moves on by one byte and
        // looks again.
        if (marker == 0xff) {
            ++at;
            continue;
        }
        // End of image or start of scan: what follows is no longer a list of segments, so a frame
        // header that has not come by now is not found.
        if (marker == 0xd9 || marker == 0xda)
            return std::nullopt;
        // The length counts its own two bytes. Values below 2 are malformed and end the walk.
        const size_t length = size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
        if (length < 2)
            return std::nullopt;
        // The codes 0xc4, 0xc8 and 0xcc lie within the range of the frame markers but do not start
        // a frame.
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (at + 9 > bytes.size())
                return std::nullopt;
            // The frame header holds a precision byte at offset 4, then the height and after it
            // the width, so the two are swapped for the result.
            const int64_t height = int64_t(uint8_t(bytes[at + 5])) << 8 | uint8_t(bytes[at + 6]);
            const int64_t width = int64_t(uint8_t(bytes[at + 7])) << 8 | uint8_t(bytes[at + 8]);
            return std::array<int64_t, 2>{width, height};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

SVGComponent::SVGComponent() = default;

// Members go in reverse declaration order: image state, items (each shape, clip shape and layer leaving
// the component's lists), commands, the index, the document; then the Component part.
SVGComponent::~SVGComponent() = default;

void SVGComponent::setDocument(const SVGElement& root)
{
    // The id index and the image map hold pointers into this copy, so the caller's tree need not
    // outlive the call. The assignment makes the earlier pointers stale, and both maps are emptied
    // before they are used again.
    document = root;
    imageRecords.clear();
    imageIndexByElement.clear();
    imagePixels = 0;
    imageBudgetLogged = false;
    layerBudgetLogged = false;
    clipMaskMissingLogged = false;
    glyphBudgetLogged = false;
    textSizeLogged = false;
    elementsById.clear();
    elementsById.max_load_factor(1.0f);
    imageIndexByElement.max_load_factor(1.0f);
    indexElementIds(document);

    // No value means that the viewBox may supply the size: the attribute is absent or a
    // percentage. Text that holds no number counts as given and takes the fallback instead.
    const auto size = [&](const char* name, float fallback) -> std::optional<float> {
        const std::string& value = attribute(document, name);
        if (value.empty() || isPercentage(value))
            return std::nullopt;
        return leadingNumber(value).value_or(fallback);
    };
    const std::optional<float> width = size("width", 300), height = size("height", 150);
    documentWidth = width.value_or(300);
    documentHeight = height.value_or(150);
    aspect = parseAspectRatio(attribute(document, "preserveAspectRatio"));
    const std::vector<float> numbers = parseNumberList(attribute(document, "viewBox"));
    if (numbers.size() >= 4) {
        viewBox = {numbers[0], numbers[1], numbers[2], numbers[3]};
        // With viewBox "0 0 24 24" and no width, the document is 24 wide; with width="48" it stays
        // 48 and the viewBox only sets the coordinate system.
        if (!width)
            documentWidth = viewBox[2];
        if (!height)
            documentHeight = viewBox[3];
    } else {
        // Without a viewBox the declared size serves as one, so the drawing still scales with the
        // component's bounds.
        viewBox = {0, 0, documentWidth, documentHeight};
    }
}

void SVGComponent::indexElementIds(const SVGElement& root)
{
    // Pre-order with an explicit stack: children pushed last to first come off in document order.
    std::vector<const SVGElement*> pending{&root};
    while (!pending.empty()) {
        const SVGElement* element = pending.back();
        pending.pop_back();
        const std::string& id = attribute(*element, "id");
        // emplace keeps an existing entry, so of several elements with the same id the first in
        // document order is the one references find.
        if (!id.empty())
            elementsById.emplace(id, element);
        for (auto child = element->children.rbegin(); child != element->children.rend(); ++child)
            pending.push_back(&*child);
    }
}

void SVGComponent::rebuild()
{
    commands.clear();
    currentCommands = &commands;
    shapes.clear();
    groups.clear();
    clipRecords.clear();
    texts.clear();
    images.clear();
    // These counters start anew for each rebuild. The count of image pixels is left alone, because
    // the records it paid for survive until the next document.
    builtElements = 0;
    pathPoints = 0;
    layerPixels = 0;
    glyphWork = 0;
    glyphRasterPixels = 0;
    glyphsAsked.clear();
    glyphShelves = Text::ShelfPacker();
    glyphShelves.width = glyphAtlasWidth;
    // The packer's area is the pixel allowance cut into rows of the atlas width, so packing can
    // fail on wasted shelf space before the pixels themselves run out.
    glyphShelves.height = int(maxGlyphRasterPixels / glyphAtlasWidth);
    nesting = 0;
    opacityNesting = 0;
    exhausted = false;
    // Also catches NaN bounds and a component that has no document yet; the lists are already
    // empty, so nothing is painted.
    if (!(bounds.width > 0) || !(bounds.height > 0) || document.tag.empty())
        return;
    Style root;
    // A viewBox without area would divide by zero in the mapping, so the root transform keeps its
    // default.
    if (viewBox[2] > 0 && viewBox[3] > 0)
        root.transform = viewBoxMapping(viewBox, {bounds.width, bounds.height}, aspect);
    // Percentages refer to viewBox units, not component coordinates, because they are resolved
    // before the transform is applied.
    root.viewportSize = {viewBox[2], viewBox[3]};
    buildElement(document, root, 0);
}

// Charges the points in full or not at all. After one refusal the flag makes later, smaller
// requests fail too, so the drawing ends at one place in document order instead of skipping items
// here and there. Comparing with the remainder avoids an overflow of the sum.
bool SVGComponent::spendPoints(int64_t points)
{
    if (exhausted || points > maxPathPoints - pathPoints) {
        exhausted = true;
        return false;
    }
    pathPoints += points;
    return true;
}

void SVGComponent::buildElement(const SVGElement& element, const Style& parent, int32_t depth)
{
    // The nesting limit bounds the recursion and drops just this subtree, whereas exhaustion also
    // ends the siblings that follow.
    if (exhausted || nesting >= maxBuildNesting)
        return;
    // Counts visits, not distinct elements: content reached through several uses or pattern tiles
    // is paid for each time, which bounds documents whose references multiply.
    if (++builtElements > maxBuiltElements) {
        exhausted = true;
        return;
    }
    const StyleDeclarations declarations(element);
    if (Strings::toLowerCase(declarations["display"]) == "none")
        return;
    // Each element works on its own copy, so what it sets reaches its children but not its
    // siblings.
    Style style = parent;
    applyPresentationAttributes(style, element);
    // Opacity is read here because it is not inherited as a property: it applies once to the
    // element's whole result.
    float opacity = 1;
    const std::string& opacityText = declarations["opacity"];
    if (!opacityText.empty())
        opacity = std::clamp(leadingNumber(opacityText).value_or(1.0f), 0.0f, 1.0f);

    ++nesting;
    // A container below full opacity becomes a group, so that its overlapping children fade as one
    // picture. Shapes, texts and images take the factor into their own colour or opacity instead.
    // A use counts as a container even when it refers to a single shape.
    if (!isShapeTag(element.tag) && element.tag != "text" && element.tag != "image" && opacity < 1) {
        buildOpacityGroup(element, style, depth, opacity);
    } else {
        style.opacity *= opacity;
        buildContent(element, style, depth);
    }
    --nesting;
}

// Tags without a branch, such as defs, clipPath, pattern or a symbol met directly, draw nothing;
// their content shows only through references.
void SVGComponent::buildContent(const SVGElement& element, const Style& style, int32_t depth)
{
    const std::string& tag = element.tag;
    if (isShapeTag(tag)) {
        buildShape(element, style, depth);
    } else if (tag == "text") {
        buildText(element, style);
    } else if (tag == "image") {
        buildImage(element, style);
    } else if (tag == "g" || (tag == "svg" && &element == &document)) {
        // The outermost svg is treated like a plain group because the rebuild has already put its
        // viewBox mapping into the root transform; applying it here would scale twice.
        for (const SVGElement& child : element.children)
            buildElement(child, style, depth);
    } else if (tag == "svg") {
        Style inner = style;
        const float x = lengthAttribute(element, "x", style.viewportSize, LengthAxis::horizontal, 0);
        const float y = lengthAttribute(element, "y", style.viewportSize, LengthAxis::vertical, 0);
        // A translation by x and y inside the current user space: with a scale of 2 and x=10, the
        // content moves by 20 in component coordinates.
        inner.transform.e += inner.transform.a * x + inner.transform.c * y;
        inner.transform.f += inner.transform.b * x + inner.transform.d * y;
        buildViewport(element, element, std::move(inner), depth);
    } else if (tag == "use") {
        // Depth grows with each use and each pattern, not with ordinary nesting, so a chain of
        // references that leads back to itself stops at 8.
        if (depth >= 8)
            return;
        const auto target = elementsById.find(hrefTarget(element));
        if (target == elementsById.end())
            return;
        Style used = style;
        const float x = lengthAttribute(element, "x", style.viewportSize, LengthAxis::horizontal, 0);
        const float y = lengthAttribute(element, "y", style.viewportSize, LengthAxis::vertical, 0);
        used.transform.e += used.transform.a * x + used.transform.c * y;
        used.transform.f += used.transform.b * x + used.transform.d * y;
        const SVGElement& referenced = *target->second;
        // These two tags go straight to the viewport step rather than through buildElement, so the
        // nesting check, the presentation attributes and the nesting count are handled here. Width
        // and height are taken from the use element, while viewBox and children come from the
        // target.
        if (referenced.tag == "svg" || referenced.tag == "symbol") {
            if (exhausted || nesting >= maxBuildNesting)
                return;
            applyPresentationAttributes(used, referenced);
            ++nesting;
            buildViewport(referenced, element, std::move(used), depth + 1);
            --nesting;
        } else {
            buildElement(referenced, used, depth + 1);
        }
    }
}

// The target provides the viewBox and the children, and the size source provides width and height;
// for a nested svg both are the same element. The style is taken by value because its transform
// and viewport are changed for the children.
void SVGComponent::buildViewport(const SVGElement& target, const SVGElement& sizeSource, Style style, int32_t depth)
{
    const std::array<float, 2> parentViewport = style.viewportSize;
    const std::vector<float> box = parseNumberList(attribute(target, "viewBox"));
    // Without a complete viewBox nothing is scaled: the size only becomes the new reference for
    // percentages, with the parent's viewport as default.
    if (box.size() < 4) {
        style.viewportSize = {
            lengthAttribute(sizeSource, "width", parentViewport, LengthAxis::horizontal, parentViewport[0]),
            lengthAttribute(sizeSource, "height", parentViewport, LengthAxis::vertical, parentViewport[1])};
    } else {
        // Missing sizes default to the viewBox's own, which gives a scale of 1. A viewBox of 10 by
        // 10 shown at 40 by 20 with a uniform fit is scaled by 2.
        const float width = lengthAttribute(sizeSource, "width", parentViewport, LengthAxis::horizontal, box[2]);
        const float height = lengthAttribute(sizeSource, "height", parentViewport, LengthAxis::vertical, box[3]);
        if (box[2] > 0 && box[3] > 0)
            style.transform = multiply(style.transform,
                                       viewBoxMapping({box[0], box[1], box[2], box[3]}, {width, height},
                                                      parseAspectRatio(attribute(target, "preserveAspectRatio"))));
        // The children's coordinates are in viewBox units after the mapping, so their percentages
        // must refer to the viewBox and not to the outer size.
        style.viewportSize = {box[2], box[3]};
    }
    for (const SVGElement& child : target.children)
        buildElement(child, style, depth);
}

void SVGComponent::buildShape(const SVGElement& element, const Style& s, int32_t depth)
{
    if (!s.visible || !isUsableTransform(s.transform))
        return;
    // The mean scale of the transform, used to turn a tolerance in component coordinates into user
    // units: at scale 2 the fill's 0.05 becomes 0.025. The usability check above keeps it from
    // being zero.
    const float scale = std::sqrt(std::fabs(s.transform.a * s.transform.d - s.transform.b * s.transform.c));
    // Path data past what is left of the allowance is not even read: the shape could not be kept anyway.
    const int64_t pointsLeft = maxPathPoints - pathPoints;
    const GPUWidgets::Path fill =
        s.hasFill ? shapeGeometry(element, s.viewportSize, 0.05f / scale, pointsLeft) : GPUWidgets::Path();
    const GPUWidgets::Path stroke = s.hasStroke && s.strokeWidth > 0
                                        ? shapeGeometry(element, s.viewportSize, 0.005f / scale, pointsLeft)
                                        : GPUWidgets::Path();
    // The box is in user space and ignores the stroke width. It serves clips and gradients given
    // in bounding box units, and falls back to the stroke's geometry when there is no fill.
    const Box box = pointBounds(fill.contours.empty() ? stroke.contours : fill.contours);
    const ItemClip clip = resolveItemClip(s, box);
    // A clip without area hides the whole shape, so its fill and stroke are dropped before their
    // points are charged.
    if (clip.hasClipBounds && (!(clip.clipBounds[2] > 0) || !(clip.clipBounds[3] > 0)))
        return;

    if (!fill.contours.empty()) {
        // A missing or unknown reference ends at end(), and the shape is then filled with its
        // colour, since resolving the gradient also comes back empty.
        const auto referenced = s.fillReference.empty() ? elementsById.end() : elementsById.find(s.fillReference);
        if (referenced != elementsById.end() && referenced->second->tag == "pattern") {
            buildPatternFill(*referenced->second, fill, s, depth);
        } else if (spendPoints(pointCount(fill))) {
            // The alpha factors multiply: an opaque colour under an accumulated opacity of 0.5
            // with a fill opacity of 0.5 ends at 0.25.
            addShapeItem(fill.transformed(s.transform),
                         withAlpha(s.fillColour, s.opacity * clamp01(s.fillOpacity)), s.evenOdd ? 1 : 0, clip,
                         resolveGradient(s.fillReference, box, s.transform));
        }
    }
    if (!stroke.contours.empty()) {
        // Dashing comes before the estimate because each dash can become an open contour with caps
        // of its own, which raises the number of points far above that of the plain outline.
        const GPUWidgets::Path dashed = GPUWidgets::dashPath(stroke, {s.dashArray, s.dashOffset});
        // The charge uses the estimate and comes before the outline is made, so a stroke beyond
        // the allowance is not generated at all.
        if (!spendPoints(strokePointEstimate(dashed, s.strokeWidth)))
            return;
        // The outline is built in user space and transformed afterwards, so an uneven scale
        // stretches the stroke's width along with the shape.
        const GPUWidgets::Path outline =
            GPUWidgets::strokePath(dashed, {s.strokeWidth, s.lineCap, s.lineJoin, s.miterLimit}).transformed(s.transform);
        // Fill rule 0, not the shape's own: the pieces of a stroke overlap, and under even-odd
        // those overlaps would turn into holes.
        addShapeItem(outline, withAlpha(s.strokeColour, s.opacity * clamp01(s.strokeOpacity)), 0, clip,
                     resolveGradient(s.strokeReference, pointBounds(stroke.contours), s.transform));
    }
}

void SVGComponent::addShapeItem(const GPUWidgets::Path& devicePath, const Colour& colour, int32_t fillRule,
                                const ItemClip& clip, const UI::Gradient& gradient)
{
    auto item = std::make_unique<ShapeItem>();
    item->owner = this;
    // The list takes a raw pointer, so the item lives on the heap, where its address stays put
    // when the vector of owners grows.
    pathShapes.push_back(item.get());
    item->colour = colour;
    item->clip = clip;
    // Kept in the same atlas refill as its clip's coverage, which it is drawn under.
    if (clip.clipIndex >= 0)
        item->drawnUnder = &clipRecords[size_t(clip.clipIndex)]->shape;
    item->gradient = gradient;
    // Bounds are taken after the transform, because an enclosing opacity group later reads them to
    // size its layer in component coordinates.
    item->bounds = pointBounds(devicePath.contours);
    item->setPath(devicePath, uint32_t(fillRule));
    shapes.push_back(std::move(item));
    // Goes to the list being collected at the moment: the component's own or that of an opacity
    // group under construction.
    currentCommands->push_back({DrawCommand::shape, int32_t(shapes.size() - 1)});
}

// Reduces the chain of clips to one rectangle and at most one coverage mask. The box is the item's
// user space box, needed when a clip is defined relative to it.
ItemClip SVGComponent::resolveItemClip(const Style& style, const Box& box)
{
    ItemClip clip;
    for (const ClipReference& reference : style.clips) {
        // Pattern tiles hand over clips that already have an index; the others are resolved here
        // for each item, since the result may depend on the item's box.
        const int32_t index = reference.index >= 0
                                  ? reference.index
                                  : resolveClipReference(reference.id, reference.transform, reference.viewportSize, box);
        // A clip that cannot be resolved is passed over, which leaves the item unclipped by it
        // rather than hidden.
        if (index < 0 || size_t(index) >= clipRecords.size())
            continue;
        const ClipRecord& record = *clipRecords[size_t(index)];
        clip.clipBounds = clip.hasClipBounds ? intersect(clip.clipBounds, record.bounds) : record.bounds;
        clip.hasClipBounds = true;
        // A rectangular clip is fully expressed by the bounds. Of several others the last one in
        // the list supplies the mask, while the earlier ones still narrow the rectangle through
        // their bounds, so the order of the list matters.
        if (!record.isRectangle)
            clip.clipIndex = index;
    }
    return clip;
}

// ---- Paint servers, clips, patterns and groups ----

std::string SVGComponent::inheritedAttribute(const SVGElement& start, const std::string& name) const
{
    const SVGElement* element = &start;
    // An element's own value wins over that of the element it refers to. The limit of 8 ends
    // chains of references that form a loop.
    for (int examined = 0; element && examined < 8; ++examined) {
        const std::string& value = attribute(*element, name);
        if (!value.empty())
            return value;
        const auto next = elementsById.find(hrefTarget(*element));
        element = next == elementsById.end() ? nullptr : next->second;
    }
    return {};
}

// Returns a gradient without stops when the id is empty, unknown or names something else; painting
// takes that as a request for the plain colour.
UI::Gradient SVGComponent::resolveGradient(const std::string& id, const Box& box, const GPUWidgets::Affine& transform)
{
    UI::Gradient gradient;
    if (id.empty())
        return gradient;
    const auto found = elementsById.find(id);
    if (found == elementsById.end())
        return gradient;
    const SVGElement& element = *found->second;
    const bool radial = element.tag == "radialGradient";
    if (!radial && element.tag != "linearGradient")
        return gradient;

    std::vector<UI::GradientStop> stops;
    const SVGElement* source = &element;
    // Stops come as a whole set from the first gradient in the chain that has any; sets of
    // different gradients are not merged. The limit of 8 also ends a loop of references.
    for (int examined = 0; source && examined < 8 && stops.empty(); ++examined) {
        for (const SVGElement& child : source->children) {
            if (child.tag != "stop")
                continue;
            const StyleDeclarations declarations(child);
            const auto offsetAttribute = child.attributes.find("offset");
            // A missing offset counts as 0. "50%" and "0.5" both come out as 0.5.
            const std::string offsetText = offsetAttribute == child.attributes.end() ? "0" : offsetAttribute->second;
            float offset = leadingNumber(offsetText).value_or(0);
            if (!offsetText.empty() && offsetText.back() == '%')
                offset *= 0.01f;
            const std::string& colourText = declarations["stop-color"];
            ParsedColour colour = parseColour(colourText);
            // A stop without a colour, or with "none", becomes opaque black before the stop's
            // opacity is multiplied in.
            if (colourText.empty() || colour.none)
                colour.colour = {0, 0, 0, 1};
            const std::string& opacityText = declarations["stop-opacity"];
            if (!opacityText.empty())
                colour.colour[3] *= leadingNumber(opacityText).value_or(1.0f);
            stops.push_back({colour.colour[0], colour.colour[1], colour.colour[2], colour.colour[3], offset});
        }
        if (stops.empty()) {
            const auto next = elementsById.find(hrefTarget(*source));
            source = next == elementsById.end() ? nullptr : next->second;
        }
    }
    if (stops.empty())
        return gradient;

    const std::string spread = Strings::toLowerCase(inheritedAttribute(element, "spreadMethod"));
    const bool userSpace = inheritedAttribute(element, "gradientUnits") == "userSpaceOnUse";
    // In bounding box units the reference is 1, so "50%" and "0.5" mean the same. In user space
    // percentages refer to the document's viewBox: with a width of 200, "50%" is 100.
    float width = 1, height = 1, diagonal = 1;
    if (userSpace) {
        width = viewBox[2];
        height = viewBox[3];
        diagonal = std::sqrt((width * width + height * height) / 2);
    }
    const auto value = [&](const char* name, float reference, float defaultValue) {
        return percentOrNumber(inheritedAttribute(element, name), reference, defaultValue);
    };
    if (radial) {
        gradient.type = 1;
        // The defaults are scaled by the reference already, since a default is returned as it
        // stands: the centre lies halfway and the radius is half the diagonal measure.
        gradient.x0 = value("cx", width, 0.5f * width);
        gradient.y0 = value("cy", height, 0.5f * height);
        gradient.radius = value("r", diagonal, 0.5f * diagonal);
    } else {
        gradient.x0 = value("x1", width, 0);
        gradient.y0 = value("y1", height, 0);
        gradient.x1 = value("x2", width, width);
        gradient.y1 = value("y2", height, 0);
    }
    gradient.spreadMode = spread == "reflect" ? 1 : spread == "repeat" ? 2 : 0;
    GPUWidgets::Affine space = parseTransform(inheritedAttribute(element, "gradientTransform"));
    // Maps the unit square onto the item's box, after the gradient's own transform. For a box 100
    // wide at x=20, a coordinate of 0.5 lands at 70.
    if (!userSpace)
        space = multiply({box[2], 0, 0, box[3], box[0], box[1]}, space);
    // The shape's outline is already in component coordinates, so the matrix must carry gradient
    // space all the way there too.
    const GPUWidgets::Affine m = multiply(transform, space);
    gradient.matrix = {m.a, m.b, m.c, m.d};
    gradient.translation = {m.e, m.f};
    gradient.stops = std::move(stops);
    return gradient;
}

// The reference remains good while more records are added, because the vector holds owning
// pointers and the records themselves do not move.
ClipRecord& SVGComponent::newClipRecord()
{
    auto record = std::make_unique<ClipRecord>();
    record->shape.owner = this;
    pathShapes.push_back(&record->shape);
    clipRecords.push_back(std::move(record));
    return *clipRecords.back();
}

ClipRecord* SVGComponent::clipRecordForPath(GPUWidgets::Path&& devicePath, uint32_t fillRule)
{
    // The count is tested first, so no points are charged for a record that could not be kept.
    // Either limit ends the whole walk, since carrying on would draw items without their clip.
    if (clipRecords.size() >= size_t(maxClipRecords) || !spendPoints(pointCount(devicePath))) {
        exhausted = true;
        return nullptr;
    }
    ClipRecord& record = newClipRecord();
    // The test is made on the transformed path: a rectangle that is still aligned with the axes
    // needs just its bounds, and no space in the mask atlas.
    if (const auto rectangle = rectangleOfPath(devicePath.contours)) {
        record.isRectangle = true;
        record.bounds = toBox(*rectangle);
    } else {
        record.bounds = pointBounds(devicePath.contours);
        record.shape.meshMode = 1;
        record.shape.dirty = true;
        repaint();
        record.shape.setPath(devicePath, fillRule);
    }
    return &record;
}

// Gives the index of a clip record for this id and placement, reusing an earlier one where it can,
// or -1 when there is nothing to clip by.
int32_t SVGComponent::resolveClipReference(const std::string& id, const GPUWidgets::Affine& transform,
                                           std::array<float, 2> viewport, const Box& box)
{
    const auto found = id.empty() ? elementsById.end() : elementsById.find(id);
    const SVGElement* clipPath = found != elementsById.end() && found->second->tag == "clipPath" ? found->second : nullptr;
    const bool boxUnits = clipPath && isObjectBoundingBoxClip(*clipPath);
    // Units relative to the box have no meaning for a box without area. Text is resolved with a
    // zero box, so clips of this kind do not affect it.
    if (boxUnits && (!(box[2] > 0) || !(box[3] > 0)))
        return -1;
    // User space clips ignore the box, so the key holds zeros and items of different sizes share
    // one record.
    const Box keyBox = boxUnits ? box : Box{0, 0, 0, 0};
    for (size_t i = 0; i < clipRecords.size(); ++i) {
        const ClipRecord& record = *clipRecords[i];
        if (record.id == id && record.transform == transform && record.box == keyBox && record.viewport == viewport)
            return int32_t(i);
    }
    // Tested after the lookup, so records made before the allowance ran out can still be found.
    if (!clipPath || !isUsableTransform(transform) || exhausted)
        return -1;

    // For a box 50 wide at x=10, the unit range 0 to 1 maps to 10 to 60.
    const GPUWidgets::Affine geometryMatrix =
        boxUnits ? GPUWidgets::Affine{box[2], 0, 0, box[3], box[0], box[1]} : GPUWidgets::Affine{};
    // Within the unit square 100% is 1, so percentages are resolved against a viewport of 1 by 1.
    const std::array<float, 2> percentViewport = boxUnits ? std::array<float, 2>{1, 1} : viewport;
    // Corrects for the outer transform only; collecting divides further by the scale of the box
    // and of each child. At an outer scale of 2 and a box of 100 by 100, a curve is flattened to
    // 0.025 / 100.
    const float tolerance = 0.05f / std::sqrt(std::fabs(transform.a * transform.d - transform.b * transform.c));
    GPUWidgets::Path collected(0.05f);
    const SVGElement* contributor = nullptr;
    int32_t contributors = 0;
    int64_t collectedPoints = 0;
    for (const SVGElement& child : clipPath->children) {
        // The limit is what remains after earlier children, because nothing collected here has
        // been charged yet; the charge follows when the record is made.
        const size_t added = collectClipGeometry(child, elementsById, geometryMatrix, percentViewport, collected, 0,
                                                 tolerance, maxPathPoints - pathPoints - collectedPoints);
        if (added > 0) {
            contributor = &child;
            ++contributors;
        }
        // Checked per child: many uses of one large path would otherwise collect far past the allowance.
        collectedPoints += int64_t(added);
        if (collectedPoints > maxPathPoints - pathPoints) {
            exhausted = true;
            return -1;
        }
    }
    uint32_t rule = 0;
    // The merged path is filled with one rule, so a child's own clip-rule is used only if that
    // child is the sole contributor. Several contributors are filled with rule 0, which unites
    // overlapping outlines.
    if (contributors == 1) {
        std::string clipRule = StyleDeclarations(*contributor)["clip-rule"];
        if (clipRule.empty())
            clipRule = attribute(*clipPath, "clip-rule");
        rule = clipRule == "evenodd" ? 1 : 0;
    }
    ClipRecord* record = clipRecordForPath(collected.transformed(transform), rule);
    if (!record)
        return -1;
    // These four values are the key that the search above compares; without them each item would
    // get a new record for the same clip.
    record->id = id;
    record->transform = transform;
    record->box = keyBox;
    record->viewport = viewport;
    return int32_t(clipRecords.size() - 1);
}

// Fills a shape by drawing the pattern's children once per tile, each time clipped to the tile and
// to the shape. All of it runs through the ordinary element walk and its allowances.
void SVGComponent::buildPatternFill(const SVGElement& pattern, const GPUWidgets::Path& fill, const Style& s,
                                    int32_t depth)
{
    if (depth >= 8 || fill.contours.empty() || exhausted || nesting >= maxBuildNesting)
        return;
    const Box box = pointBounds(fill.contours);
    // In bounding box units "25%" and "0.25" are the same fraction of the shape's box.
    const auto patternNumber = [&](const char* name) {
        const std::string& text = attribute(pattern, name);
        const float value = leadingNumber(text).value_or(0);
        return isPercentage(text) ? value * 0.01f : value;
    };
    float x, y, w, h;
    if (attribute(pattern, "patternUnits") == "userSpaceOnUse") {
        x = lengthAttribute(pattern, "x", s.viewportSize, LengthAxis::horizontal, 0);
        y = lengthAttribute(pattern, "y", s.viewportSize, LengthAxis::vertical, 0);
        w = lengthAttribute(pattern, "width", s.viewportSize, LengthAxis::horizontal, 0);
        h = lengthAttribute(pattern, "height", s.viewportSize, LengthAxis::vertical, 0);
    } else {
        // For a box 100 wide at x=20, a pattern x of 0.1 and width of 0.25 give a first tile at 30
        // that is 25 wide.
        x = box[0] + box[2] * patternNumber("x");
        y = box[1] + box[3] * patternNumber("y");
        w = box[2] * patternNumber("width");
        h = box[3] * patternNumber("height");
    }
    // The tile size is a divisor below, so zero, negative and NaN sizes leave here.
    if (!(w > 0) || !(h > 0))
        return;

    GPUWidgets::Affine content;
    const std::vector<float> patternBox = parseNumberList(attribute(pattern, "viewBox"));
    // A viewBox takes precedence over patternContentUnits, which is looked at only when there is
    // none.
    if (patternBox.size() >= 4) {
        if (patternBox[2] > 0 && patternBox[3] > 0)
            content = viewBoxMapping({patternBox[0], patternBox[1], patternBox[2], patternBox[3]}, {w, h},
                                     parseAspectRatio(attribute(pattern, "preserveAspectRatio")));
    } else if (attribute(pattern, "patternContentUnits") == "objectBoundingBox") {
        // Scale without the box's origin, because each tile adds its own translation later.
        content = {box[2], 0, 0, box[3], 0, 0};
    }
    const GPUWidgets::Affine patternTransform = parseTransform(attribute(pattern, "patternTransform"));
    if (!isUsableTransform(patternTransform))
        return;
    const GPUWidgets::Affine m = multiply(s.transform, patternTransform);

    // Tile ranges in double, each axis refused above 256 before the product can overflow.
    const Geometry::Rectangle covered =
        GPUWidgets::minOfTransformedRect(GPUWidgets::invertAffine(patternTransform), toRectangle(box));
    // The shape's box is taken back into pattern space, so a rotated pattern still covers it. With
    // x=0, w=25 and a covered range of 10 to 90, the columns run from 0 up to but not including 4.
    const double i0 = std::floor((double(covered.x) - x) / w), i1 = std::ceil((double(covered.x) + covered.width - x) / w);
    const double j0 = std::floor((double(covered.y) - y) / h), j1 = std::ceil((double(covered.y) + covered.height - y) / h);
    const double columns = i1 - i0, rows = j1 - j0;
    // The product is limited as well: 20 by 20 tiles make 400, and such a pattern draws nothing.
    if (!std::isfinite(columns) || !std::isfinite(rows) || columns > 256 || rows > 256 || columns * rows > 256)
        return;

    // The shape's own outline becomes a clip record, with its fill rule, and is shared by all
    // tiles.
    const ClipRecord* shapeClip = clipRecordForPath(fill.transformed(s.transform), s.evenOdd ? 1 : 0);
    if (!shapeClip)
        return;
    // A new record is appended at the end, so its index is read here, before the tiles add theirs.
    const int32_t shapeClipIndex = int32_t(clipRecords.size() - 1);
    for (double j = j0; j < j1; ++j) {
        for (double i = i0; i < i1; ++i) {
            const Box tile{float(x + i * w), float(y + j * h), w, h};
            GPUWidgets::Path tilePath(0.05f);
            tilePath.addRect(toRectangle(tile));
            // Each tile takes a clip record and its points, so a run of small tiles can also end
            // at those limits.
            if (!clipRecordForPath(tilePath.transformed(m), 0))
                return;
            const int32_t tileClipIndex = int32_t(clipRecords.size() - 1);
            // A fresh style: the content does not inherit the filled shape's colours or stroke.
            // Viewport, opacity and clips are the parts carried over.
            Style inner;
            inner.viewportSize = s.viewportSize;
            inner.opacity = s.opacity * clamp01(s.fillOpacity);
            // Read from the right: content units are scaled first, then moved to the tile, then go
            // through the pattern's transform and the shape's.
            inner.transform = multiply(multiply(m, {1, 0, 0, 1, tile[0], tile[1]}), content);
            inner.clips = s.clips;
            // The tile comes before the shape on purpose, since the last clip that is not a
            // rectangle provides the mask. An upright tile is fully covered by the bounds, so the
            // shape's outline keeps the mask.
            inner.clips.push_back({{}, {}, {0, 0}, tileClipIndex});
            inner.clips.push_back({{}, {}, {0, 0}, shapeClipIndex});
            ++nesting;
            // The greater depth stops a pattern whose content is filled with the pattern itself.
            for (const SVGElement& child : pattern.children)
                buildElement(child, inner, depth + 1);
            --nesting;
            if (exhausted)
                return;
        }
    }
}

// Builds the content into a command list of its own, then chooses between a layer of the group's
// own, the shared texture, and no layer at all with the opacity spread over the items.
void SVGComponent::buildOpacityGroup(const SVGElement& element, const Style& style, int32_t depth, float opacity)
{
    std::vector<DrawCommand> local;
    std::vector<DrawCommand>* const outer = currentCommands;
    // The items still go into the component's lists; only the commands are diverted. The outer
    // list is put back before the early return below, so an empty group leaves no trace.
    currentCommands = &local;
    ++opacityNesting;
    buildContent(element, style, depth);
    --opacityNesting;
    currentCommands = outer;
    if (local.empty())
        return;

    float left = std::numeric_limits<float>::infinity(), top = left, right = -left, bottom = -left;
    const auto include = [&](float x, float y, float width, float height) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + width);
        bottom = std::max(bottom, y + height);
    };
    bool wholeComponent = false;
    for (const DrawCommand& command : local) {
        if (command.kind == DrawCommand::shape) {
            const Box& b = shapes[size_t(command.index)]->bounds;
            // Shapes get one unit of room on each side for their soft edges: {10, 10, 20, 20}
            // counts as {9, 9, 22, 22}.
            include(b[0] - 1, b[1] - 1, b[2] + 2, b[3] + 2);
        } else if (command.kind == DrawCommand::group) {
            const GroupItem& nested = *groups[size_t(command.index)];
            include(nested.origin[0], nested.origin[1], nested.size[0], nested.size[1]);
        } else if (command.kind == DrawCommand::image) {
            const Box& b = images[size_t(command.index)].destination;
            include(b[0], b[1], b[2], b[3]);
        } else {
            // Text items store no extent, so one text makes the group cover the whole component.
            wholeComponent = true;
        }
    }
    if (wholeComponent) {
        left = top = 0;
        right = bounds.width;
        bottom = bounds.height;
    }
    // The area is cut to the component; a group entirely outside it ends with size 0 instead of a
    // negative one.
    const float x = std::max(0.0f, left), y = std::max(0.0f, top);
    const std::array<float, 2> origin{x, y};
    const std::array<float, 2> size{std::max(0.0f, std::min(bounds.width, right) - x),
                                    std::max(0.0f, std::min(bounds.height, bottom) - y)};

    // Every layer of its own keeps its texture, so those of one document share one allowance of pixels.
    const double scale = host() ? std::max(double(host()->backingScale()), 1.0) : 1.0;
    // Rounded up per side as whole pixels: 100.2 units at a scale of 2 are 200.4 and count as 201.
    const double pixels = std::ceil(double(size[0]) * scale) * std::ceil(double(size[1]) * scale);
    // The longest run of shared-texture groups nested below this one. A group with its own layer
    // passes the number on unchanged, and a shared one adds 1.
    int32_t innerChain = 0;
    for (const DrawCommand& command : local)
        if (command.kind == DrawCommand::group)
            innerChain = std::max(innerChain, groups[size_t(command.index)]->sharedChain);
    // A group alone, drawn once, looks the same through the shared texture; groups around or inside it
    // keep their layers, so no chain of shared groups grows by it.
    const bool alone = drawnOnce && opacityNesting == 0 &&
                       std::none_of(local.begin(), local.end(), [](const DrawCommand& c) { return c.kind == DrawCommand::group; });
    const bool ownLayer = !alone && pixels <= double(maxLayerPixels - layerPixels);
    if (!ownLayer) {
        const double area = std::ceil(double(bounds.width) * scale) * std::ceil(double(bounds.height) * scale);
        // The chain may be as long as whole-component areas fit the allowance, but at least 1 and
        // at most the fixed maximum: an allowance of 4.7 areas gives up to 4.
        const int32_t chainLimit =
            int32_t(std::clamp(std::floor(double(maxLayerPixels) / std::max(area, 1.0)), 1.0, double(maxSharedGroupChain)));
        if (innerChain + 1 > chainLimit) {
            if (!std::exchange(layerBudgetLogged, true))
                kesp::log("kesp: an SVG document nests more opacity groups than its layer allowance; the deepest draw without a layer");
            // The cheaper result: each item fades by itself, so overlapping children show through
            // one another. Their commands then join the outer list at the same place in the
            // drawing order.
            fadeCommands(local, std::max(0.0f, opacity));
            currentCommands->insert(currentCommands->end(), local.begin(), local.end());
            return;
        }
    } else {
        // Only groups with a layer of their own are charged, as the others keep no texture.
        layerPixels += int64_t(pixels);
    }

    auto owned = std::make_unique<GroupItem>();
    GroupItem& group = *owned;
    group.owner = this;
    layers.push_back(&group);
    groups.push_back(std::move(owned));
    const int32_t index = int32_t(groups.size() - 1);
    // The local list is moved away here, so everything that inspects it must come before this
    // line.
    group.commands = std::move(local);
    group.opacity = std::max(0.0f, opacity);
    group.paintedWhenDrawn = !ownLayer;
    group.sharedChain = innerChain + (ownLayer ? 0 : 1);
    markLayersDirty();
    if (UI::ComponentHost* view = host())
        view->requestRedraw();
    // Exact float comparison on purpose: NaN counts as changed.
    if (!(group.origin[0] == origin[0] && group.origin[1] == origin[1] && group.size[0] == size[0] &&
          group.size[1] == size[1])) {
        group.origin = origin;
        group.size = size;
        group.dirty = true;
        group.valid = false;
        repaint();
    }
    // The callback looks the group up by index and is owned by that group, so it goes away with it
    // when the lists are cleared.
    group.onPaint = [this, index](UI::Graphics& g) { paintCommands(g, groups[size_t(index)]->commands); };
    currentCommands->push_back({DrawCommand::group, index});
}

// Multiplies the factor into each listed item directly. A nested group takes it on its own opacity
// and its commands are not entered, since its content would otherwise fade twice.
void SVGComponent::fadeCommands(const std::vector<DrawCommand>& list, float opacity)
{
    for (const DrawCommand& command : list) {
        const size_t i = size_t(command.index);
        switch (command.kind) {
        case DrawCommand::shape:
            shapes[i]->colour[3] *= opacity;
            break;
        case DrawCommand::text:
            texts[i].colour[3] *= opacity;
            break;
        case DrawCommand::image:
            images[i].opacity *= opacity;
            break;
        case DrawCommand::group:
            groups[i]->opacity *= opacity;
            break;
        }
    }
}

// ---- Text and images ----

void SVGComponent::buildText(const SVGElement& element, const Style& s)
{
    if (!s.visible || element.text.empty())
        return;
    // Text grows by the mean scale of the transform: size 16 under a scale of 2 gives 32, while a
    // pure rotation leaves 16.
    const float pixelSize = std::sqrt(std::fabs(s.transform.a * s.transform.d - s.transform.b * s.transform.c)) * s.fontSize;
    if (!(pixelSize > 0))
        return;
    // Drawn at another size it would be another drawing: left out, and said so.
    if (!(pixelSize <= maxTextPixelSize)) {
        if (!std::exchange(textSizeLogged, true))
            kesp::log("kesp: an SVG document has text too large to draw; that text is left out");
        return;
    }
    const float x = lengthAttribute(element, "x", s.viewportSize, LengthAxis::horizontal, 0);
    const float y = lengthAttribute(element, "y", s.viewportSize, LengthAxis::vertical, 0);
    TextItem item;
    item.text = element.text;
    // The transform reaches the text through this start point and the size above; the font is
    // given neither a rotation nor a skew.
    const GPUWidgets::Point position = s.transform.apply({x, y});
    // Transforms of huge numbers can carry the run past every float; it would reach the glyph grid as NaN.
    if (!std::isfinite(position.x) || !std::isfinite(position.y))
        return;
    item.position = {position.x, position.y};
    // Text without a fill is kept with a transparent colour.
    item.colour = s.hasFill ? withAlpha(s.fillColour, s.opacity * clamp01(s.fillOpacity)) : Colour{0, 0, 0, 0};
    const std::string& anchor = attribute(element, "text-anchor");
    item.anchor = anchor == "middle" ? 1 : anchor == "end" ? 2 : 0;
    item.font.family = s.fontFamily;
    item.font.size = pixelSize;
    item.font.flags = uint8_t((s.bold ? Text::FontSpec::bold : 0) | (s.italic ? Text::FontSpec::italic : 0));
    item.font.weight = 0;
    item.font.allowSyntheticOblique = true;
    item.clip = resolveItemClip(s, {0, 0, 0, 0});
    if (item.clip.hasClipBounds && (!(item.clip.clipBounds[2] > 0) || !(item.clip.clipBounds[3] > 0)))
        return;
    // Must come before the item is stored, because it may shorten the text or limit the number of
    // glyphs in place.
    if (!spendGlyphWork(item)) {
        if (!std::exchange(glyphBudgetLogged, true))
            kesp::log("kesp: an SVG document asks for more glyphs than it may draw; each text is drawn up to its "
                      "first glyph past the allowance, and the rest of that text is left out");
        if (item.text.empty() || item.drawnGlyphs == 0)
            return;
    }
    texts.push_back(std::move(item));
    currentCommands->push_back({DrawCommand::text, int32_t(texts.size() - 1)});
}

bool SVGComponent::spendGlyphWork(TextItem& item)
{
    // Two allowances. Atlas pixels of the glyph bitmaps the run makes, kept under the largest glyph atlas
    // so one document never has it cleared over and over. Work in pixels: each new font size below the
    // raster size (a face to open, which is slow: 1/256 of the allowance), and for each glyph the pixels
    // its quad covers within the component, wherever the run puts it: marks of no advance stacked on one
    // spot cost every time, glyphs past the edges nothing. Past either, what comes first in the text draws.
    UI::ComponentHost* view = host();
    const double scale = view ? std::max(double(view->backingScale()), 1.0) : 1.0;
    // The size in physical pixels, which decides whether glyphs have bitmaps of their own or
    // enlarged ones of the raster size.
    const double em = double(item.font.size) * scale;
    const double rasterLimit = double(Text::GlyphCache::maximumRasterPixels);
    const double rasterEm = std::ceil(std::min(em, rasterLimit));
    // One round of the FNV-1a hash: xor, then multiply by its prime. The order of the values mixed
    // in therefore matters to the key.
    const auto mix = [](uint64_t hash, uint64_t value) { return (hash ^ value) * 0x100000001b3ull; };
    uint64_t family = 0xcbf29ce484222325ull;
    for (char c : item.font.family)
        family = mix(family, uint8_t(c));
    family = mix(family, item.font.flags);
    uint32_t sizeBits = 0;
    // The exact bits are hashed, so sizes that differ in the last digit count as different faces.
    std::memcpy(&sizeBits, &item.font.size, sizeof sizeBits);
    const uint64_t face = mix(family, sizeBits);
    // Every size above the raster size draws the bitmaps of the raster size, scaled up.
    const uint64_t rasterFace = em > rasterLimit ? mix(family, 0xffffffffull) : face;

    // Keys and costs are gathered locally and added to the document's totals at the end, so a run
    // refused before its layout charges nothing.
    std::unordered_set<uint64_t> added;
    int64_t work = 0, raster = 0;
    // A size is charged once per document walk: a face already asked for is free, and larger sizes
    // share the raster face.
    if (em <= rasterLimit && !glyphsAsked.contains(face) && added.insert(face).second)
        work += maxGlyphWork / 256;
    if (work > maxGlyphWork - glyphWork) {
        item.text.clear();
        return false;
    }
    // Laying the run out rasterises each of its new glyphs once: before that, each character not met
    // before in this face may be a new bitmap of up to an em square. The run is cut before the first
    // character past the atlas allowance, so the layout never makes those. One hash per UTF-8 sequence.
    const int64_t bitmapBound = int64_t(std::max(rasterEm * rasterEm, 64.0));
    // With 10000 atlas pixels left and an em of 40, each new character may need 1600, so 6 new
    // ones are allowed.
    const int64_t newAllowed = (maxGlyphRasterPixels - glyphRasterPixels) / bitmapBound;
    int64_t characters = 0, newCharacters = 0;
    bool cut = false;
    for (size_t start = 0; start < item.text.size();) {
        size_t end = start + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so a two-byte character such as
        // "é" counts once.
        while (end < item.text.size() && (uint8_t(item.text[end]) & 0xC0) == 0x80)
            ++end;
        uint64_t character = 0;
        for (size_t i = start; i < end; ++i)
            character = character << 8 | uint8_t(item.text[i]) | 0x100000000ull;
        const uint64_t key = mix(rasterFace, character);
        if (!glyphsAsked.contains(key) && !added.contains(key)) {
            // Only characters new to this face use up a place, so "aaaa" takes one. The cut falls
            // at the start of a sequence and leaves no broken character behind.
            if (newCharacters == newAllowed) {
                item.text.resize(start);
                cut = true;
                break;
            }
            added.insert(key);
            ++newCharacters;
        }
        ++characters;
        start = end;
    }

    const double area = double(bounds.width) * double(bounds.height) * scale * scale;
    if (!view) {
        // Nothing draws without a host to lay the run out: each character counts as an em square in view.
        const double each = std::max(std::min(em * em, area), 1.0);
        // With 10000 units of work left and 400 per character, 25 characters remain of a text of
        // 30.
        const int64_t allowed = int64_t(std::min(double(maxGlyphWork - glyphWork - work) / each, double(characters)));
        if (allowed < characters) {
            size_t start = 0;
            // Counts lead bytes and stops at the first one past the allowed number, so the cut
            // again falls between characters.
            for (int64_t kept = 0; start < item.text.size(); ++start)
                if ((uint8_t(item.text[start]) & 0xC0) != 0x80 && kept++ == allowed)
                    break;
            item.text.resize(start);
            cut = true;
        }
        work += int64_t(double(std::min(allowed, characters)) * each);
        raster += newCharacters * bitmapBound;
        glyphWork += work;
        glyphRasterPixels += raster;
        glyphsAsked.insert(added.begin(), added.end());
        return !cut;
    }
    // The cut above may have left nothing, and then no layout is needed.
    if (item.text.empty())
        return false;

    view->ensureGlyphRenderer();
    Text::GlyphRenderer& renderer = *view->glyphRenderer;
    const int length = int(std::min(item.text.size(), size_t(std::numeric_limits<int>::max())));
    float x = item.position[0];
    if (item.anchor != 0) {
        // Anchoring needs the length of the run before its start is known, hence a first layout
        // that only measures. Painting repeats the same steps, so the glyphs charged here sit
        // where they will be drawn.
        const float advance = renderer.layoutText(item.text.data(), length, item.colour, item.font, false, {0, 0}, nullptr);
        x -= item.anchor == 1 ? advance / 2 : advance;
    }
    std::vector<Text::GlyphPlacement> placements;
    renderer.layoutText(item.text.data(), length, item.colour, item.font, true, {x, item.position[1]}, &placements);
    // Shaping hands glyphs back in visual order: the cut is made in text order, as the drawing makes it.
    std::stable_sort(placements.begin(), placements.end(),
                     [](const Text::GlyphPlacement& a, const Text::GlyphPlacement& b) { return a.byteOffset < b.byteOffset; });
    // Work is counted inside the component and the item's clip rectangle; glyphs outside cost
    // none, though their bitmaps still take atlas room.
    Box visible{0, 0, bounds.width, bounds.height};
    if (item.clip.hasClipBounds)
        visible = intersect(visible, item.clip.clipBounds);
    // Glyphs drawn larger than the raster size are their raster bitmaps scaled by this much.
    const double enlargement = std::max(1.0, em / rasterLimit);
    // New bitmaps are packed as the glyph cache packs them, on shelves of one height each, into an atlas
    // of the allowance's size: a run of many heights fills it long before its pixels would.
    // Packs a bitmap the cache will hold, once per key; false when it does not fit.
    const auto charge = [&](uint64_t key, const Text::GlyphPlacement& p) {
        // A bitmap already asked for, by this run or an earlier text, takes no further room.
        if (glyphsAsked.contains(key) || added.contains(key))
            return true;
        const double width = std::ceil(double(p.quadWidth) * scale / enlargement);
        const double height = std::ceil(double(p.quadHeight) * scale / enlargement);
        // Blank glyphs such as spaces have no bitmap to pack.
        if (!(width >= 1 && height >= 1))
            return true;
        const int64_t bitmap = int64_t(width * height);
        // Packing comes last in the condition because it changes the shelves: a bitmap refused for
        // its size or its pixels must not take a place.
        if (width > rasterLimit * 2 || height > rasterLimit * 2 || bitmap > maxGlyphRasterPixels - glyphRasterPixels - raster ||
            !glyphShelves.pack(int(width), int(height)))
            return false;
        added.insert(key);
        raster += bitmap;
        return true;
    };
    const auto bitmapKey = [&](const Text::GlyphPlacement& p, int phase) {
        // The phase is part of the key, so one glyph at two quarter-pixel offsets counts as two
        // bitmaps.
        return mix(mix(mix(rasterFace, p.key.bits()), uint64_t(phase)), 0x9e3779b97f4a7c15ull);
    };
    for (size_t i = 0; i < placements.size(); ++i) {
        const Text::GlyphPlacement& p = placements[i];
        const Box quad = intersect(visible, {p.quadX, p.quadY, p.quadWidth, p.quadHeight});
        const double covered = double(quad[2]) * double(quad[3]) * scale * scale;
        // The layout made the bitmap of phase 0; drawing makes that of the quarter-pixel phase the glyph
        // really lands on, at the size the cache makes it.
        const double pen = double(p.penX) * scale;
        // A pen at 10.3 has a fraction of 0.3, which rounds to quarter 1. At 10.9 it rounds to 4,
        // which wraps to phase 0.
        const int quarter = std::isfinite(pen) ? int(std::lround((pen - std::floor(pen)) * 4)) % 4 : 0;
        const int phase = em > rasterLimit ? 0 : quarter;
        // Work is tested first, so a glyph over that allowance does not charge its bitmaps here.
        // Phase 0 is charged in either case, and another phase comes on top of it.
        const bool fits = covered <= double(maxGlyphWork - glyphWork - work) && charge(bitmapKey(p, 0), p) &&
                          (phase == 0 || charge(bitmapKey(p, phase), p));
        if (!fits) {
            // The placements are in text order here, so the index is also the number of glyphs
            // that may be drawn.
            item.drawnGlyphs = int32_t(i);
            cut = true;
            // The glyphs left out were laid out all the same: their bitmaps of phase 0 take room too.
            for (size_t j = i; j < placements.size(); ++j)
                charge(bitmapKey(placements[j], 0), placements[j]);
            break;
        }
        work += int64_t(covered);
    }
    // Charged even after a cut, because the glyphs before it will be drawn and the layout has
    // already made the bitmaps.
    glyphWork += work;
    glyphRasterPixels += raster;
    glyphsAsked.insert(added.begin(), added.end());
    return !cut;
}

// Fills the record with encoded bytes and a size, or leaves it as it was for any image it cannot
// accept. Nothing is decoded here; that waits until the image is painted.
void SVGComponent::readImage(const SVGElement& element, ImageRecord& record)
{
    // The plain attribute wins over the older xlink form when both are present.
    std::string reference = attribute(element, "href");
    if (reference.empty())
        reference = attribute(element, "xlink:href");
    const size_t comma = reference.find(',');
    // Only data URIs are read, so a document cannot make the component open a file or an address.
    if (!reference.starts_with("data:") || comma == std::string::npos)
        return;
    // The five characters of "data:" are skipped: in "data:image/png;base64,AAAA" the comma is at
    // 21 and the header is the 16 characters between. Lower case makes the tests below independent
    // of spelling.
    const std::string header = Strings::toLowerCase(std::string_view(reference).substr(5, comma - 5));
    if (!header.starts_with("image/") || header.find(";base64") == std::string::npos)
        return;
    std::string payload;
    payload.reserve(reference.size() - comma);
    // Long base64 text is often broken over lines, so white space is removed before its length is
    // checked.
    for (size_t i = comma + 1; i < reference.size(); ++i)
        if (!isWhitespace(reference[i]))
            payload.push_back(reference[i]);
    // Restores padding that was left off: 6 characters get two equals signs to make 8.
    while (payload.size() % 4 != 0)
        payload.push_back('=');
    std::optional<std::string> bytes = Strings::fromBase64(payload);
    if (!bytes || bytes->empty())
        return;
    // Only PNG and JPEG, and only sizes the header admits: the decoder would allocate what it declares.
    const auto declared = declaredImageSize(*bytes);
    // Each side is tested before the product, so the 64-bit multiplication works on bounded,
    // positive numbers.
    if (!declared || (*declared)[0] < 1 || (*declared)[1] < 1 || (*declared)[0] > maxImageSide ||
        (*declared)[1] > maxImageSide || (*declared)[0] * (*declared)[1] > maxImagePixels)
        return;
    const int64_t pixels = (*declared)[0] * (*declared)[1];
    // One allowance for all images of the document. An image too large for the rest is left out,
    // while a smaller one after it may still fit.
    if (pixels > maxDocumentImagePixels - imagePixels) {
        if (!std::exchange(imageBudgetLogged, true))
            kesp::log("kesp: an SVG document embeds more image pixels than it may decode; the rest of its images are left out");
        return;
    }
    imagePixels += pixels;
    record.encoded = std::move(*bytes);
    record.pixelSize = {int32_t((*declared)[0]), int32_t((*declared)[1])};
}

// Runs at paint time, when a host is there to hold the texture. A record that cannot be uploaded
// is left without one, and its items then draw nothing.
void SVGComponent::uploadImage(ImageRecord& record)
{
    UI::ComponentHost* view = host();
    if (!view)
        return;
    if (!record.encoded.empty()) {
        record.image = Graphics::Image::decode(reinterpret_cast<const uint8_t*>(record.encoded.data()),
                                               int(record.encoded.size()), nullptr);
        // Released whether or not the decoding worked, so broken data is not decoded again at each
        // paint.
        record.encoded = std::string();
        // The items were placed for the size the header declared; an image of another size is left out.
        if (record.image.getWidth() != record.pixelSize[0] || record.image.getHeight() != record.pixelSize[1])
            record.image = Graphics::Image();
    }
    const int64_t width = record.image.getWidth(), height = record.image.getHeight();
    // Four bytes per pixel for 536870911 pixels are 2147483644 bytes, just within a signed 32-bit
    // size. The division tests this without computing an overflowing product.
    const bool sizeFits = width > 0 && height > 0 && height <= 536870911 / width;
    if (!sizeFits || record.image.getPixels().size() != size_t(width * height * 4))
        return;
    record.texture = view->imageTextures.acquire(record.image);
    // The GPU has the pixels now; without a texture the upload is tried again at the next paint.
    if (record.texture)
        record.image = Graphics::Image();
}

void SVGComponent::buildImage(const SVGElement& element, const Style& s)
{
    if (!s.visible || !(s.opacity > 0))
        return;
    ImageRecord* record = nullptr;
    // Keyed by the element's address in the component's own tree, so an image shown through
    // several uses, or built again after a resize, is read once. Refused images are remembered in
    // the same way.
    if (const auto known = imageIndexByElement.find(&element); known != imageIndexByElement.end()) {
        record = imageRecords[size_t(known->second)].get();
    } else {
        // Held by pointer, because image items keep the record's address while further records are
        // added.
        imageRecords.push_back(std::make_unique<ImageRecord>());
        record = imageRecords.back().get();
        readImage(element, *record);
        imageIndexByElement.emplace(&element, int32_t(imageRecords.size() - 1));
    }
    const float pixelWidth = float(record->pixelSize[0]), pixelHeight = float(record->pixelSize[1]);
    // The size remains unset when reading refused the image, so there is nothing to place.
    if (record->pixelSize[0] < 1 || record->pixelSize[1] < 1)
        return;
    const float x = lengthAttribute(element, "x", s.viewportSize, LengthAxis::horizontal, 0);
    const float y = lengthAttribute(element, "y", s.viewportSize, LengthAxis::vertical, 0);
    const float width = lengthAttribute(element, "width", s.viewportSize, LengthAxis::horizontal, pixelWidth);
    const float height = lengthAttribute(element, "height", s.viewportSize, LengthAxis::vertical, pixelHeight);
    if (!(width > 0) || !(height > 0))
        return;
    // Maps image pixels onto the width and height given, with the image itself playing the part of
    // a viewBox.
    GPUWidgets::Affine placement = viewBoxMapping({0, 0, pixelWidth, pixelHeight}, {width, height},
                                                  parseAspectRatio(attribute(element, "preserveAspectRatio")));
    // Added directly to the translation, since x and y are in user units and must not be scaled by
    // the pixel mapping.
    placement.e += x;
    placement.f += y;
    const GPUWidgets::Affine d = multiply(s.transform, placement);
    if (!isUsableTransform(d))
        return;
    const Box viewportBox = toBox(GPUWidgets::minOfTransformedRect(s.transform, {x, y, width, height}));
    const Box imageBox = toBox(GPUWidgets::minOfTransformedRect(d, {0, 0, pixelWidth, pixelHeight}));
    // With slicing the image is larger than its viewport, and this intersection crops it. With
    // fitting the image is the smaller one and decides.
    const Box destination = intersect(viewportBox, imageBox);
    if (!(destination[2] > 0) || !(destination[3] > 0))
        return;
    ImageItem item;
    item.record = record;
    item.clip = resolveItemClip(s, {x, y, width, height});
    if (item.clip.hasClipBounds && (!(item.clip.clipBounds[2] > 0) || !(item.clip.clipBounds[3] > 0)))
        return;
    item.destination = destination;
    // The inverse mapping carries the crop over to the image: 100 by 100 pixels at scale 2,
    // cropped to y from 50 to 150, give a source starting at y=25 that is 50 high. The usability
    // check above guarantees that the inverse exists.
    item.source = toBox(GPUWidgets::minOfTransformedRect(GPUWidgets::invertAffine(d), toRectangle(destination)));
    item.opacity = s.opacity;
    images.push_back(item);
    currentCommands->push_back({DrawCommand::image, int32_t(images.size() - 1)});
}

// ---- Painting ----

void SVGComponent::paint(UI::Graphics& g)
{
    paintCommands(g, commands);
}

// Groups have no clip here; the items inside them carry their own and apply them while the group's
// content is painted.
const ItemClip* SVGComponent::clipOf(const DrawCommand& command) const
{
    switch (command.kind) {
    case DrawCommand::shape:
        return &shapes[size_t(command.index)]->clip;
    case DrawCommand::text:
        return &texts[size_t(command.index)].clip;
    case DrawCommand::image:
        return &images[size_t(command.index)].clip;
    default:
        return nullptr;
    }
}

// Used for the component itself and for the content of each group, so clips behave alike in both.
void SVGComponent::paintCommands(UI::Graphics& g, const std::vector<DrawCommand>& list)
{
    for (const DrawCommand& command : list) {
        const ItemClip* clip = clipOf(command);
        // Items without a clip skip the saving and restoring of the graphics state.
        if (!clip || (clip->clipIndex < 0 && !clip->hasClipBounds)) {
            paintCommand(g, command);
            continue;
        }
        // Only clips that are not rectangles have a mask; the others are handled by the clip
        // rectangle alone.
        const UI::PathShape* mask = clip->clipIndex >= 0 ? &clipRecords[size_t(clip->clipIndex)]->shape : nullptr;
        // Without its coverage (the mask atlas was full, or the clip has no area) the item would fill the
        // clip's whole bounding box: it is left out instead.
        if (mask && (!mask->ready || !mask->mesh.empty() || !(mask->bounds[2] > 0) || !(mask->bounds[3] > 0))) {
            if (mask->allocationFailed && !std::exchange(clipMaskMissingLogged, true))
                kesp::log("kesp: an SVG document has more clip masks than the mask atlas holds; clipped items are left out");
            continue;
        }
        // A shape's own coverage and its clip's must be in the same refill of the atlas: the clip's copy there.
        int32_t refill = mask ? mask->atlasRefill : 0;
        std::array<float, 4> maskUV = mask ? mask->uv : std::array<float, 4>{};
        if (mask && command.kind == DrawCommand::shape) {
            const ShapeItem& item = *shapes[size_t(command.index)];
            // Applies to a shape drawn from atlas coverage. If it was placed in a later or earlier
            // filling than the mask, the mask's copy in the shape's filling is used, and without
            // such a copy the shape is left out.
            if (item.ready && item.mesh.empty() && item.atlasRefill != refill) {
                const auto copy = mask->uvInRefill(item.atlasRefill);
                if (!copy)
                    continue;
                refill = item.atlasRefill;
                maskUV = *copy;
            }
        }
        // The saved state confines the clip rectangles and the mask to this one command.
        g.saveState();
        if (clip->hasClipBounds)
            g.clipToRect(toRectangle(clip->clipBounds));
        if (mask) {
            // The mask's texture coordinates describe exactly this rectangle, so drawing is held
            // to it in addition to the intersection of all clips.
            g.clipToRect({mask->bounds[0], mask->bounds[1], mask->bounds[2], mask->bounds[3]});
            g.setClipMask(mask->bounds, maskUV, refill);
        }
        paintCommand(g, command);
        g.restoreState();
    }
}

void SVGComponent::paintCommand(UI::Graphics& g, const DrawCommand& command)
{
    switch (command.kind) {
    case DrawCommand::shape: {
        const ShapeItem& item = *shapes[size_t(command.index)];
        g.setFillColour(item.colour);
        // The fill kind is set for each shape, because a gradient from an earlier command could
        // still be in force.
        if (item.gradient.stops.empty())
            g.setSolidFill();
        else
            g.setFillGradient(item.gradient);
        g.drawShape(item);
        break;
    }
    case DrawCommand::text: {
        const TextItem& item = texts[size_t(command.index)];
        g.setFont(item.font);
        float x = item.position[0];
        // Repeats the measuring done when the text was charged, on the same text, so the run
        // starts at the same x.
        if (item.anchor != 0 && g.glyphRenderer) {
            const float advance = g.glyphRenderer->layoutText(item.text.data(), int(item.text.size()), item.colour,
                                                              item.font, false, {0, 0}, nullptr);
            x -= item.anchor == 1 ? advance / 2 : advance;
        }
        g.setFillColour(item.colour);
        // The last argument limits drawing to the glyphs that fit the allowance when the text was
        // built.
        g.drawText(item.text.data(), int32_t(item.text.size()), {x, item.position[1]}, item.drawnGlyphs);
        break;
    }
    case DrawCommand::image: {
        const ImageItem& item = images[size_t(command.index)];
        ImageRecord& record = *item.record;
        // The first paint that reaches the image uploads it. Items that share the record share its
        // texture.
        if (!record.texture)
            uploadImage(record);
        if (record.texture)
            g.drawImage(record.texture, toRectangle(item.source), toRectangle(item.destination), {}, {0, 0, 0, 0},
                        item.opacity);
        break;
    }
    case DrawCommand::group:
        // Hands the group over as a layer; its callback paints its commands through the routine
        // above.
        g.drawLayer(*groups[size_t(command.index)]);
        break;
    }
}
} // namespace kesp::SVG
