// The two GPU views under the loader's overlay: the glow view's halo of two spotlights circling the
// product mark, and the logo view's mark filled with scrolling glyphs, lit by the pointer-stirred field,
// with the install progress rising in it as a wavy waterline. Both draw one full-view quad with a
// program of the shader language and animate from construction; without a GPU device neither animates,
// and the logo view paints the still mark from the embedded logo instead.
//
//   LoaderLogoView logo;
//   logo.setBounds({0, 0, 420, 420});   // an 86 x 86 field
//   logo.progressTarget = 0.25f;        // set by the root view from the overlay
//
// Message thread only.
#pragma once

#include "kesp/gpu/gpu_view.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/texture.h"
#include "ostrel/shell/glyph_field.h"
#include "ostrel/shell/loader_still_mark.h"

#include <array>
#include <optional>

namespace Ostrel
{
// (61, 241, 166) / 255 and the glyphs' resting colour.
inline constexpr std::array<float, 3> loaderPrimary{61.0f / 255, 241.0f / 255, 166.0f / 255};
inline constexpr std::array<float, 3> loaderSecondary{0.35f, 0.62f, 0.5f};

// The mark's signed distance in design units (negative inside) at uv, for a view of the given aspect,
// breathing with pulse (0..1); returns float2(distance, width of one pixel in design units).
kesp::GPU::Expr markDistance(GlyphShader::Math& m, kesp::GPU::Expr uv, kesp::GPU::Expr aspect,
                             kesp::GPU::Expr pulse);

class LoaderGlowShader : public kesp::GPU::ShaderProgram
{
public:
    LoaderGlowShader();
    void visitParameters(kesp::GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    kesp::GPU::UniformParameter time, aspect, primary, headA, headB;
};

class LoaderGlyphShader : public kesp::GPU::ShaderProgram
{
public:
    LoaderGlyphShader();
    void visitParameters(kesp::GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    kesp::GPU::UniformParameter time, progress, simResolution, primary, secondary;
    kesp::GPU::TextureParameter simTexture, glyphTexture;
};

class LoaderGlowView : public kesp::GPU::GPUView
{
public:
    LoaderGlowView();
    ~LoaderGlowView() override;

    void render(kesp::GPU::Frame& frame) override;
    void update(kesp::Threads::FrameTime time) override;

    LoaderGlowShader shader;
    double startTime = -1;
    float elapsed = 0;
};

class LoaderLogoView : public kesp::GPU::GPUView
{
public:
    LoaderLogoView();
    ~LoaderLogoView() override;

    // Without a GPU device: the still mark.
    void paint(kesp::Graphics::Context& context) override;
    void resized() override;
    void render(kesp::GPU::Frame& frame) override;
    void update(kesp::Threads::FrameTime time) override;

    kesp::GPU::Texture atlas;
    LoaderGlyphShader shader;
    std::optional<kesp::GPU::Texture> fieldTexture;
    GlyphField field;
    double startTime = -1;
    float elapsed = 0;
    float progressTarget = 0;
    float progress = 0;
    PointerStroke stroke;
    // Where the pointer is in view coordinates; none outside a shown window. Tests drive it.
    std::function<std::optional<kesp::Geometry::Point<float>>()> pointerPosition;
    // Drawn in place of the animated mark where no GPU device is.
    std::optional<StillMark> stillMark;
};

// The atlas texture from "ostrel-glyphs-sdf.png" of the group, or one all-zero pixel when the resource is
// missing or does not decode.
kesp::GPU::Texture loadGlyphAtlas(const char* group);
} // namespace Ostrel
