// The animated backdrop of the hub's window, behind its transparent page: rows of small glyphs scrolling
// sideways, lit by a coarse brightness field that the pointer paints into and that slowly diffuses and
// fades, ripple rings that bend the field when the page launches something, and above it the preview
// videos fading in and out. The field is simulated on the processor and uploaded every frame; the rest is
// one fragment shader over a full-view quad. Message thread.
//
//   ostrel::hub::GlyphBackgroundView background;    // animating from here on
//   background.setBounds({0, 0, 1720, 860});        // a 172 x 86 field
//   background.ripples[0] = {{0.5f, 0.5f}, background.elapsed};
#pragma once

#include "kesp/core/weak_pointer.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/gpu/shader_program.h"
#include "kesp/gpu/sprites/sprite_renderer.h"
#include "kesp/gpu/texture.h"
#include "kesp/gpu/video/frame_stream.h"
#include "ostrel/shell/glyph_field.h"
#include "zu/span.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::hub
{

// The fragment program of the field: glyphs from the atlas, variants, row scrolling, vignette, brightness
// bands, the sweep and the ripple rings. Without ripples it leaves the rings out: it draws what the whole
// program draws once every ripple has ended, for less work a pixel.
class GlyphFieldShader : public kesp::GPU::ShaderProgram
{
  public:
    explicit GlyphFieldShader(bool withRipples = true);
    void visitParameters(kesp::GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    kesp::GPU::UniformParameter time, simResolution, primary, secondary;
    kesp::GPU::UniformParameter rippleOriginA, rippleOriginB, rippleOriginC, rippleAges;
    kesp::GPU::TextureParameter simTexture, glyphTexture;
    const bool withRipples;
};

// One preview video: its stream, its clock, the textures of its current frame and its fade.
struct HeroVideo
{
    std::string name;
    kesp::Video::FrameStream stream;
    kesp::Video::PlaybackClock clock{&stream};
    std::optional<kesp::GPU::Texture> picture;   // BGRA, or the luma plane of an NV12 frame
    std::optional<kesp::GPU::Texture> chroma;    // the half-size Cb, Cr plane of an NV12 frame
    const void* uploadedFrame = nullptr;         // the payload last uploaded
    float opacity = 0;
    float target = 1;
};

struct Ripple
{
    std::array<float, 2> origin{0.5f, 0.5f};
    // Seconds of `elapsed` at its start; negative for a free slot.
    double birth = -1.0;
};

// When a view begins to draw: from its making, or once asked to (a view behind a page that is still
// loading leaves the message thread to the page).
enum class BackgroundStart
{
    atOnce,
    whenAsked,
};

class GlyphBackgroundView : public kesp::GPU::GPUView
{
  public:
    // Frames a second while the view is still, on a device that draws on the processor; elsewhere, and
    // whenever something moves, the view draws on every frame of its window's clock. The rows' scroll,
    // 10 to 20 cells a second, still reads as smooth motion at this rate.
    static constexpr int stillFrameRateOnSoftware = 20;
    // On such a device the rows stop scrolling once nothing else has moved for this long, and the view
    // holds its last frame until something moves; with the desktop's animations off it holds at once.
    static constexpr float holdAfterStillSecondsOnSoftware = 3.0f;

    // Starts animating; loads the atlas and builds the shader once the GPU device is ready (at once when
    // it is), so the view may be made while the device is still being created. Asked to wait, it draws
    // nothing, and lets what lies below show, until start().
    explicit GlyphBackgroundView(BackgroundStart when = BackgroundStart::atOnce);
    ~GlyphBackgroundView() override;

    // Prepares the GPU side once the device is ready and draws from the next tick on. Once only.
    void start();
    bool isStarted() const { return started; }
    void paint(kesp::Graphics::Context& context) override;

    void resized() override;
    void render(kesp::GPU::Frame& frame) override;
    void update(kesp::Threads::FrameTime time) override;
    // The tick itself, in seconds, with the pointer in view coordinates (none when it is not known).
    void update(double now, double delta, std::optional<kesp::Geometry::Point<float>> pointerInView);
    // False while the view is still and the rows have moved less than half a pixel since the last frame.
    bool needsFrame() override;
    // Nothing moves but the rows' scroll: no stroke changes the field, no ripple is alive, no video shows.
    bool isStill() const;

    kesp::GPU::Texture glyphAtlas;
    GlyphFieldShader shader;
    // One 8-bit channel of the field's size.
    std::optional<kesp::GPU::Texture> fieldTexture;
    // Empty until the first resize.
    Ostrel::GlyphField field;
    std::string heroName;
    float fadeRate = 5.0f;
    std::vector<std::unique_ptr<HeroVideo>> heroVideos;
    std::optional<kesp::Sprites::SpriteRenderer> spriteRenderer;
    double startTime = -1.0;
    float elapsed = 0;
    std::array<Ripple, 3> ripples;
    int32_t nextRipple = 0;
    // The pointer in clip coordinates (x below -900: no position yet), where it was at the last step, and
    // whether it has moved.
    Ostrel::PointerStroke stroke;
    // The last step changed no cell: the field is held as it is, without steps, until the pointer strokes
    // it again or the view is resized.
    bool fieldSettled = false;
    // Counts the changes of the field, so that a frame knows whether the last one showed this field.
    uint64_t fieldVersion = 0;

    // Whether the atlas and the shader are built; until then frames are cleared to black.
    bool isGpuPrepared() const { return gpuPrepared; }

  private:
    void prepareGpu();
    void drawVideos(kesp::GPU::RenderPass& pass);
    bool anyRippleAlive() const;
    GlyphFieldShader& stillProgram();

    // Known once the device is ready.
    bool software = false;
    // Seconds of still view after which it holds its last frame; negative: it never holds.
    float holdAfterStill = -1;
    // `elapsed` when the view last became still; negative while something moves.
    float stillSince = -1;
    // The program without ripples, made when first needed.
    std::optional<GlyphFieldShader> stillShader;
    // What the last frame showed: the view's age and the field's version.
    float drawnElapsed = -1;
    uint64_t drawnFieldVersion = 0;
    bool gpuPrepared = false;
    bool started = false;
    // Last: gone first, so a device that becomes ready later reaches no destroyed view.
    kesp::WeakPointerFactory<GlyphBackgroundView> weakThis{this};
};

namespace detail
{
// Seconds between the view's age and a ripple's birth, 1000 for a free slot.
float rippleAge(const Ripple& ripple, float elapsed);
// The rectangle (x, y, width, height) covering a view with a frame of this aspect, centred.
std::array<float, 4> coverRectangle(float frameWidth, float frameHeight, float viewWidth, float viewHeight);
} // namespace detail

} // namespace ostrel::hub
