// The drawing interface handed to View::paint, with the path and font values it draws. The one
// implementation paints through Cairo, on screen and when a view tree is rendered into an Image.
//
//   void LoaderView::paint(Context& g) {
//       g.setColour({0.1f, 0.1f, 0.1f, 1});
//       g.fillRoundedRect(getLocalBounds(), 8);
//       g.drawText("Loading", {12, 20}, Font::makeNative(Font("DejaVu Sans", 13)));
//   }
#pragma once

#include "kesp/core/geometry.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace kesp::Graphics
{
struct Colour
{
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
};

// Copies share the recorded operations; they are replayed into a Cairo context when drawn.
class Path
{
  public:
    struct Native;

    Path();
    void moveTo(Geometry::Point<float> point);
    void lineTo(Geometry::Point<float> point);
    // The radius is clamped into [0, min(width, height) / 2].
    void addRoundedRect(const Geometry::Rectangle& rect, float radius);
    void replay(cairo_t* cr) const;

  private:
    std::shared_ptr<Native> native;
};

class Font
{
  public:
    struct Native;

    Font() = default;
    Font(std::string name, float size) : name(std::move(name)), size(size) {}

    const std::string& getName() const { return name; }
    float getSize() const { return size; }
    bool hasNative() const { return native != nullptr; }
    const std::shared_ptr<Native>& getNative() const { return native; }

    // A description with another name and this font's size, without a native font.
    Font withName(std::string newName) const { return Font(std::move(newName), size); }
    // A font backed by Pango; unknown names are substituted by fontconfig.
    static Font makeNative(const Font& description);

  private:
    std::string name = "Helvetica";
    // Points.
    float size = 12;
    std::shared_ptr<Native> native;
};

// The width of one line of text; 0 for empty text and for a font without a native part.
float getStringWidth(const std::string& text, const Font& font);

class Context
{
  public:
    virtual ~Context() = default;
    virtual void saveState() = 0;
    virtual void restoreState() = 0;
    virtual void translate(float x, float y) = 0;
    virtual void scale(float sx, float sy) = 0;
    virtual void rotate(float radians) = 0;
    virtual void setColour(Colour colour) = 0;
    virtual void fillRect(const Geometry::Rectangle& rect) = 0;
    virtual void fillRoundedRect(const Geometry::Rectangle& rect, float cornerRadius) = 0;
    virtual void setLineWidth(float width) = 0;
    virtual void strokeRect(const Geometry::Rectangle& rect) = 0;
    virtual void drawLine(Geometry::Point<float> from, Geometry::Point<float> to) = 0;
    virtual void fillPath(const Path& path) = 0;
    virtual void strokePath(const Path& path) = 0;
    // The point is the left end of the text's baseline. Draws nothing without a native font.
    virtual void drawText(const std::string& text, Geometry::Point<float> baseline, const Font& font) = 0;

    // Set while View::renderToImage paints, clear for on-screen drawing.
    bool isRenderingToImage() const { return renderingToImage; }

  protected:
    explicit Context(bool renderingToImage) : renderingToImage(renderingToImage) {}

  private:
    bool renderingToImage;
};

// Draws into a Cairo context it does not own. Everything a paint call changes (transform, clip, colour,
// line width) is undone when the CairoContext goes.
class CairoContext final : public Context
{
  public:
    explicit CairoContext(cairo_t* cr, bool renderingToImage = false);
    ~CairoContext() override;
    CairoContext(const CairoContext&) = delete;
    CairoContext& operator=(const CairoContext&) = delete;

    void saveState() override;
    void restoreState() override;
    void translate(float x, float y) override;
    void scale(float sx, float sy) override;
    void rotate(float radians) override;
    void setColour(Colour colour) override;
    void fillRect(const Geometry::Rectangle& rect) override;
    void fillRoundedRect(const Geometry::Rectangle& rect, float cornerRadius) override;
    void setLineWidth(float width) override;
    void strokeRect(const Geometry::Rectangle& rect) override;
    void drawLine(Geometry::Point<float> from, Geometry::Point<float> to) override;
    void fillPath(const Path& path) override;
    void strokePath(const Path& path) override;
    void drawText(const std::string& text, Geometry::Point<float> baseline, const Font& font) override;

    // The Cairo context itself, for views that paint pixels of their own (the GPU view).
    cairo_t* nativeContext() const { return cr; }

  private:
    cairo_t* cr;
    // Saves made through this context; unbalanced ones are undone at the end, and a restore without a
    // save is ignored, as Cairo would otherwise refuse every later drawing call on the context.
    int savedStates = 0;
    // Cairo keeps one source for fill and stroke; the colour is kept for text as well.
    Colour colour{1, 1, 1, 1};
};
} // namespace kesp::Graphics
