// A component that shows one parsed SVG document. It keeps no node tree: each layout walks the document
// once and flattens it into filled path shapes, text runs, image draws and opacity groups, plus one list
// of draw commands in paint order; painting only replays that list. Documents may come from anywhere, so
// one rebuild builds a bounded amount (elements, clip records, path points, nesting) and then silently
// stops. Message thread only.
//
//   kesp::SVG::SVGComponent icon;
//   icon.setDocument(*kesp::SVG::parse(text.data(), text.size()));
//   parent.addChild(icon);
//   icon.setBounds({0, 0, 64, 64});     // resized() rebuilds at the new size
#pragma once

#include "kesp/graphics/image.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/gpu/text/glyph_source.h"
#include "kesp/svg/shapes.h"
#include "kesp/svg/style.h"
#include "kesp/ui/component.h"
#include "kesp/ui/graphics.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kesp::UI
{
class ImageTexture;
}

namespace kesp::SVG
{
using Box = std::array<float, 4>; // x, y, width, height

struct DrawCommand
{
    enum Kind : int32_t
    {
        shape = 0,
        text = 1,
        image = 2,
        group = 3,
    };
    int32_t kind = shape;
    int32_t index = 0; // into shapes, texts, images or groups
};

struct ItemClip
{
    int32_t clipIndex = -1; // the clip record whose shape masks the item
    Box clipBounds{};       // every applying clip's bounds intersected, component coordinates
    bool hasClipBounds = false;
};

struct ShapeItem : UI::PathShape
{
    Colour colour{0, 0, 0, 1}; // straight alpha; multiplies the gradient when there is one
    ItemClip clip;
    UI::Gradient gradient; // in effect only with stops
    Box bounds{};          // of the device-space points
};

struct ClipRecord
{
    std::string id; // empty for pattern tiles and pattern shapes
    GPUWidgets::Affine transform;
    Box box{};
    std::array<float, 2> viewport{};
    UI::PathShape shape; // empty for a rectangle
    bool isRectangle = false;
    Box bounds{};
};

struct GroupItem : UI::Layer
{
    std::vector<DrawCommand> commands;
    // The longest chain of groups painted when drawn, this one included, down through its commands: the
    // host holds one shared texture per link.
    int32_t sharedChain = 0;
};

struct TextItem
{
    std::string text;
    std::array<float, 2> position{}; // the run's anchor point
    Colour colour{0, 0, 0, 0};
    int32_t anchor = 0; // 0 start, 1 middle, 2 end
    Text::FontSpec font;
    ItemClip clip;
    // Laid out whole, drawn up to this many glyphs in text order: later ones were past the glyph allowances.
    int32_t drawnGlyphs = -1; // all
};

struct ImageRecord
{
    // The image file as embedded; decoded at the first paint that can upload it, so only one image's
    // pixels are ever held at a time.
    std::string encoded;
    Graphics::Image image; // decoded but not yet uploaded
    std::shared_ptr<UI::ImageTexture> texture;
    std::array<int32_t, 2> pixelSize{}; // as the file's header declares
};

struct ImageItem
{
    ImageRecord* record = nullptr;
    Box source{};      // image pixels
    Box destination{}; // component coordinates
    float opacity = 1;
    ItemClip clip;
};

// What one rebuild builds at most; past a limit the rest of the document is left out.
constexpr int32_t maxBuiltElements = 100000;
constexpr int32_t maxClipRecords = 10000;
constexpr int64_t maxPathPoints = 1000000;
// `buildElement` levels: tree levels plus use and pattern indirections.
constexpr int32_t maxBuildNesting = 256;
// Embedded images larger than this are refused before they are decoded.
constexpr int32_t maxImageSide = 16384;
constexpr int64_t maxImagePixels = int64_t(1) << 26;
// Decoded pixels of all the images of one document (one image of the largest size); images past it are
// left out.
constexpr int64_t maxDocumentImagePixels = int64_t(1) << 26;
// Glyphs larger than the glyph cache's raster size are its bitmaps scaled up; past this size their quads
// reach coordinates the GPU cannot place precisely, and such text is left out.
constexpr float maxTextPixelSize = 65536;
// What one rebuild may ask of the glyph renderer: atlas pixels of the glyph bitmaps its runs make (under the
// largest glyph atlas), and work in pixels (new font sizes, and the pixels each glyph's quad covers within
// the component). A run is drawn up to its first glyph past either, in text order; a later run still
// draws what fits what is left.
constexpr int64_t maxGlyphRasterPixels = int64_t(12) << 20;
constexpr int32_t glyphAtlasWidth = 4096; // the glyph cache's largest atlas
constexpr int64_t maxGlyphWork = int64_t(1) << 28;
// Texture pixels of all the opacity groups of one rebuild that keep a layer of their own; past it a group
// is painted when drawn, into a texture the host shares among such groups. Chains of those nest at most
// as deep as this allowance holds textures of the component's size (at least one, at most
// `maxSharedGroupChain`); a deeper group draws its opacity into each of its items.
constexpr int64_t maxLayerPixels = int64_t(16) << 20;
constexpr int32_t maxSharedGroupChain = 4;

// Maps a view box into a viewport of the given size with an aspect rule.
GPUWidgets::Affine viewBoxMapping(const Box& viewBox, std::array<float, 2> viewport, const AspectRatio& aspect);

// The width and height a PNG or JPEG header declares; none for other bytes or a header cut short.
std::optional<std::array<int64_t, 2>> declaredImageSize(const std::string& bytes);

class SVGComponent : public UI::Component
{
  public:
    SVGComponent();
    ~SVGComponent() override;

    // Takes a copy of the document; builds nothing until the next rebuild.
    void setDocument(const SVGElement& root);
    // Throws away every item and walks the document again at the current size.
    void rebuild();

    void paint(UI::Graphics& g) override;
    void resized() override { rebuild(); }

    // Set by a caller that draws the document once, into an image: no layer is kept for a later frame, so
    // an opacity group holding no group and inside none is painted when drawn, into the texture the host
    // shares among such groups, and keeps no texture of its own.
    bool drawnOnce = false;
    SVGElement document;
    Box viewBox{};
    AspectRatio aspect;
    float documentWidth = 0;
    float documentHeight = 0;
    ElementIndex elementsById;
    std::vector<DrawCommand> commands;
    std::vector<DrawCommand>* currentCommands = &commands;
    std::vector<std::unique_ptr<ShapeItem>> shapes;
    std::vector<std::unique_ptr<GroupItem>> groups;
    std::vector<std::unique_ptr<ClipRecord>> clipRecords;
    std::vector<TextItem> texts;
    std::vector<ImageItem> images;
    std::vector<std::unique_ptr<ImageRecord>> imageRecords;
    std::unordered_map<const SVGElement*, int32_t> imageIndexByElement;

  private:
    void buildElement(const SVGElement& element, const Style& parent, int32_t depth);
    void buildContent(const SVGElement& element, const Style& style, int32_t depth);
    void buildViewport(const SVGElement& target, const SVGElement& sizeSource, Style style, int32_t depth);
    void buildShape(const SVGElement& element, const Style& style, int32_t depth);
    void addShapeItem(const GPUWidgets::Path& devicePath, const Colour& colour, int32_t fillRule, const ItemClip& clip,
                      const UI::Gradient& gradient);
    ItemClip resolveItemClip(const Style& style, const Box& box);
    void indexElementIds(const SVGElement& root);

    UI::Gradient resolveGradient(const std::string& id, const Box& box, const GPUWidgets::Affine& transform);
    std::string inheritedAttribute(const SVGElement& element, const std::string& name) const;
    int32_t resolveClipReference(const std::string& id, const GPUWidgets::Affine& transform,
                                 std::array<float, 2> viewport, const Box& box);
    ClipRecord& newClipRecord();
    // A clip record holding the device path, as a rectangle when it is one; null past the budget.
    ClipRecord* clipRecordForPath(GPUWidgets::Path&& devicePath, uint32_t fillRule);
    void buildPatternFill(const SVGElement& pattern, const GPUWidgets::Path& fill, const Style& style, int32_t depth);
    void buildOpacityGroup(const SVGElement& element, const Style& style, int32_t depth, float opacity);
    // Scales the alpha of what the commands draw: a group's opacity for a group without a layer.
    void fadeCommands(const std::vector<DrawCommand>& list, float opacity);

    void buildText(const SVGElement& element, const Style& style);
    // Counts the run's new glyph bitmaps and the pixels its glyphs cover against this rebuild's glyph
    // allowances, laying it out with the host's glyph renderer. Past either the run is cut in text order
    // (its text shortened before layout, or `drawnGlyphs` set after) and false is returned.
    bool spendGlyphWork(TextItem& item);
    void buildImage(const SVGElement& element, const Style& style);
    void readImage(const SVGElement& element, ImageRecord& record);
    void uploadImage(ImageRecord& record);

    void paintCommands(UI::Graphics& g, const std::vector<DrawCommand>& list);
    void paintCommand(UI::Graphics& g, const DrawCommand& command);
    const ItemClip* clipOf(const DrawCommand& command) const;

    // Takes points from this rebuild's allowance; false (and nothing more is built) once it is spent.
    bool spendPoints(int64_t points);

    int64_t imagePixels = 0; // declared pixels of the images accepted since the document was set
    bool imageBudgetLogged = false;
    int64_t layerPixels = 0;
    int64_t glyphWork = 0;
    int64_t glyphRasterPixels = 0;
    // Hashes of (family, size, style), of their characters and of the glyph bitmaps (glyph and phase) asked.
    std::unordered_set<uint64_t> glyphsAsked;
    Text::ShelfPacker glyphShelves; // the glyph bitmaps asked, packed as the glyph cache packs them
    bool glyphBudgetLogged = false;
    bool textSizeLogged = false;
    bool layerBudgetLogged = false;
    bool clipMaskMissingLogged = false;
    int32_t builtElements = 0;
    int64_t pathPoints = 0;
    int32_t nesting = 0;
    int32_t opacityNesting = 0; // opacity groups around the one being built
    bool exhausted = false;
};
} // namespace kesp::SVG
