/*
 * Animates the backdrop in two halves that share the field, the ripples and the videos. update()
 * moves the view's age on, steps the field, fades the videos and works out whether the view is
 * still; render() then uploads the field, draws one quad and lays the videos over it. In between,
 * needsFrame() compares what the last frame showed with the present state to decide whether
 * drawing is worth it. Nothing but a cleared frame and videos can appear until start() has run and
 * prepareGpu() has built the atlas and program. Two programs exist, with and without ripple rings,
 * and render() picks one per frame.
 */
#include "hub/glyph_background_view.h"

#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/log.h"
#include "kesp/resources/resources.h"
#include "kesp/gpu/device.h"
#include "kesp/graphics/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ostrel::hub
{
namespace
{
namespace Type = kesp::GPU::Type;
using kesp::GPU::Expr;
using Ostrel::setUniform;
using Ostrel::uniformOf;
} // namespace

// The ages default to 1000 seconds, far past a ring's end, so a program whose ripple uniforms are
// never set shows no ring. withRipples is const because buildBody() bakes it into the program.
GlyphFieldShader::GlyphFieldShader(bool withRipples)
    : time(uniformOf(Type::Float, {0})), simResolution(uniformOf(Type::Float2, {0, 0})),
      primary(uniformOf(Type::Float3, {61.0f / 255, 241.0f / 255, 166.0f / 255})),
      secondary(uniformOf(Type::Float3, {0.35f, 0.62f, 0.5f})), rippleOriginA(uniformOf(Type::Float2, {0.5f, 0.5f})),
      rippleOriginB(uniformOf(Type::Float2, {0.5f, 0.5f})), rippleOriginC(uniformOf(Type::Float2, {0.5f, 0.5f})),
      rippleAges(uniformOf(Type::Float3, {1000, 1000, 1000})), withRipples(withRipples)
{
    simTexture.sampler = Ostrel::fieldSampler;
    glyphTexture.sampler = Ostrel::atlasSampler;
}

// Both variants visit the ripple uniforms, so the parameter list is the same whichever program is
// drawn.
void GlyphFieldShader::visitParameters(kesp::GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("time", time);
    visitor.visitUniform("simResolution", simResolution);
    visitor.visitUniform("primary", primary);
    visitor.visitUniform("secondary", secondary);
    visitor.visitUniform("rippleOriginA", rippleOriginA);
    visitor.visitUniform("rippleOriginB", rippleOriginB);
    visitor.visitUniform("rippleOriginC", rippleOriginC);
    visitor.visitUniform("rippleAges", rippleAges);
    visitor.visitTexture("simTexture", simTexture);
    visitor.visitTexture("glyphTexture", glyphTexture);
}

// The arithmetic here records a shader graph instead of computing numbers, so the loop and the
// tests of withRipples run while the graph is built, not per pixel. The test's fieldColourAt()
// repeats these formulas and constants and has to change with them.
void GlyphFieldShader::buildBody()
{
    Ostrel::GlyphShader::Math m(graph);
    const Expr position = kesp::GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    const Expr coordinate = kesp::GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    setPosition(kesp::GPU::construct(Type::Float4, position.x(), position.y(), 0.0f, 1.0f));
    const Expr uv = vary(coordinate);
    const Expr t = time.expr();
    const Expr resolution = simResolution.expr();
    const Expr aspect = resolution.x() / resolution.y();

    // Ripple rings: each bends the coordinates radially and adds a glow along its ring.
    Expr offset = m.vec2(0, 0);
    Expr glow = m.f(0);
    const Expr ages = rippleAges.expr();
    const Expr origins[] = {rippleOriginA.expr(), rippleOriginB.expr(), rippleOriginC.expr()};
    const Expr ageOf[] = {ages.x(), ages.y(), ages.z()};
    for (int k = 0; withRipples && k < 3; ++k)
    {
        const Expr o = origins[k], a = ageOf[k];
        // Stretching x by the aspect measures distance in view heights both ways, which keeps the
        // rings round in a wide view.
        const Expr d = m.vec2((uv.x() - o.x()) * aspect, uv.y() - o.y());
        // The small addend keeps the divisions by r below finite at the ripple's very origin.
        const Expr r = m.length(d) + m.f(0.0001f);
        // The ring travels 1.05 view heights a second.
        const Expr radius = m.f(1.05f) * a;
        // Peaks at 1 where r equals the radius and falls to 0 at 0.16 on either side; at radius +
        // 0.08 it is 1 - 0.5 = 0.5.
        const Expr ring =
            m.clamp(m.smoothstep(radius - m.f(0.16f), radius, r) - m.smoothstep(radius, radius + m.f(0.16f), r), 0, 1);
        // Reaches 0 at 1.9 s, the limit anyRippleAlive() uses. If the two differed, a ring would
        // vanish abruptly or the costlier program would run for nothing.
        const Expr life = m.f(1) - m.smoothstep(0, 1.9f, a);
        const Expr wave = m.sin((r - radius) * m.f(34)) * ring * life;
        // The x part is divided by the aspect to undo the stretch of d before it is added to uv.
        offset = offset + m.vec2(d.x() / r * wave * m.f(0.022f) / aspect, d.y() / r * wave * m.f(0.022f));
        glow = glow + ring * life;
    }

    const Expr p = withRipples ? uv + offset : uv;
    const Expr cell = p * resolution;
    // Sampled at the bent coordinate, as the glyphs are, so a ring shifts the light and the glyphs
    // together.
    const Expr f = m.sample(simTexture.handle.number, p).x();
    const auto glyph = Ostrel::GlyphShader::glyphAt(m, cell, t, glyphTexture.handle.number);
    const Expr mask = glyph.mask;
    const Expr local = glyph.local;

    // Taking the floor gives a whole cell one value. It is 0 within 0.4 of the centre and about
    // 0.52 at a corner, 0.707 away.
    const Expr vignette = m.smoothstep(0.4f, 1.0f, m.length(m.floor(cell) / resolution - m.f(0.5f)));
    // Middling light is the brightest: f = 0.5 gives 0.74 + 0.57, clamped to 1, while f = 1 loses
    // the first term and keeps 0.6.
    const Expr level = m.clamp(m.clamp(m.smoothstep(0.3f, 0.6f, f) - m.smoothstep(0.7f, 0.85f, f), 0, 1) +
                                   m.f(0.6f) * m.smoothstep(0.15f, 0.55f, f),
                               0, 1);
    // A hard edge at 0.4, fading out towards 0.7.
    const Expr band = m.clamp(m.step(0.4f, f) - m.smoothstep(0.4f, 0.7f, f), 0, 1);
    const Expr dim = mask * (m.f(0.05f) + m.f(0.05f) * (m.f(1) - vignette) + m.f(0.4f) * band);
    // Runs from 0 to 4 in four seconds and starts over. The sweep lights the places whose local x
    // lies within 0.15 of it.
    const Expr phase = m.f(4) * m.fract(t / m.f(4));
    const Expr sweep = m.clamp(m.smoothstep(local.x() - m.f(0.15f), local.x(), phase) -
                                   m.smoothstep(local.x(), local.x() + m.f(0.15f), phase),
                               0, 1);

    const Expr bright = primary.expr();
    Expr colour = secondary.expr() * dim;
    // The sweep is mixed in before the level, so where mask and level are both 1 the result is the
    // plain primary colour.
    colour = m.mix(colour, bright, m.f(0.1f) * sweep * mask);
    colour = m.mix(colour, bright, mask * level);
    // Not multiplied by the mask, so a lit field also glows in the gaps between glyphs.
    colour = colour + bright * m.f(0.12f) * m.pow(f, 1.5f);
    if (withRipples)
        colour = colour + bright * m.f(0.09f) * m.clamp(glow, 0, 1);
    setColour(m.vec4(colour, m.f(1)));
}

namespace detail
{
// An age of 1000 lies far beyond the 1.9 s of a ring, so a free slot passes for an ended ripple
// both here and in the shader.
float rippleAge(const Ripple& ripple, float elapsed)
{
    return ripple.birth < 0 ? 1000.0f : float(double(elapsed) - ripple.birth);
}

// Fills one side exactly and lets the other overflow evenly. A 320 x 240 frame in an 860 x 430
// view has the smaller aspect, so the width stays 860, the height becomes 645 and y is -107.5. All
// sizes must be positive, as they are divided by.
std::array<float, 4> coverRectangle(float frameWidth, float frameHeight, float viewWidth, float viewHeight)
{
    const float frameAspect = frameWidth / frameHeight, viewAspect = viewWidth / viewHeight;
    float width = viewWidth, height = viewHeight;
    if (frameAspect <= viewAspect)
        height = width / frameAspect;
    else
        width = height * frameAspect;
    return {(viewWidth - width) / 2, (viewHeight - height) / 2, width, height};
}
} // namespace detail

GlyphBackgroundView::GlyphBackgroundView(BackgroundStart when)
{
    // Under the web view X11 would not blend a child window: render off screen and paint.
    setOffscreenPresentation(true);
    if (when == BackgroundStart::atOnce)
        start();
    setAnimating(true);
}

void GlyphBackgroundView::start()
{
    // The flag goes up before the device is ready, so paint() and needsFrame() already act as
    // started while render() still only clears the field's place.
    if (std::exchange(started, true))
        return;
    // The device may still be in the making on its worker: the window and its page go on meanwhile.
    kesp::GPU::Device::whenReady([view = weakThis.getWeakPointer()] {
        // The callback may come after the view has gone; the weak pointer then yields null and
        // nothing is prepared.
        if (auto* self = view.get())
            self->prepareGpu();
    });
}

void GlyphBackgroundView::paint(kesp::Graphics::Context& context)
{
    if (started)
        GPUView::paint(context);
}

// Runs once the device is ready. gpuPrepared is set last because render() takes it to mean that
// the atlas and the program are both usable.
void GlyphBackgroundView::prepareGpu()
{
    glyphAtlas = Ostrel::glyphAtlasTexture(res_embed::getResource("ostrel-glyphs-sdf.png", "HubGlyphAtlas"));
    Ostrel::prepareGlyphQuad(shader, sampleCount(), 0);
    // The program keeps the address of the view's own member, so the atlas has to stay in place
    // for as long as the program draws.
    shader.glyphTexture.texture = &glyphAtlas;
    software = kesp::GPU::Device::shared().isSoftware();
    // Every frame of a processor-drawn device costs a share of a core: a window left open at rest must not.
    if (software)
    {
        const bool animations = kesp::Apps::native::desktopAnimationsEnabled();
        // Zero holds the view as soon as it is still. On other devices the field keeps its
        // negative default, and needsFrame() then never holds.
        holdAfterStill = animations ? holdAfterStillSecondsOnSoftware : 0.0f;
        if (animations)
            kesp::log("[gpu] glyph background at ", stillFrameRateOnSoftware,
                      " fps while still on a software device, held after ", holdAfterStill, " s at rest");
        else
            kesp::log("[gpu] glyph background held while still: a software device and the desktop's animations off");
    }
    gpuPrepared = true;
}

GlyphBackgroundView::~GlyphBackgroundView() = default;

void GlyphBackgroundView::resized()
{
    const auto bounds = getLocalBounds();
    // A field of another size needs a new texture and fresh steps, and the raised version makes
    // needsFrame() ask for a frame even if the view was held.
    if (field.resizeForView(bounds.width, bounds.height))
    {
        fieldTexture.reset();
        fieldSettled = false;
        ++fieldVersion;
    }
}

bool GlyphBackgroundView::anyRippleAlive() const
{
    // A ring's life ends 1.9 s after its birth; from then on it bends and lights nothing.
    return std::any_of(ripples.begin(), ripples.end(),
                       [this](const Ripple& ripple) { return detail::rippleAge(ripple, elapsed) < 1.9f; });
}

// A view that has never stepped its field is not still, since fieldSettled starts false. A video
// counts as motion for as long as it is in the list, even when fully faded in.
bool GlyphBackgroundView::isStill() const
{
    return fieldSettled && heroVideos.empty() && !anyRippleAlive();
}

bool GlyphBackgroundView::needsFrame()
{
    if (!started)
        return false;
    // drawnElapsed stays negative until a frame is drawn with the program ready, so the first real
    // frame is never skipped.
    if (!isStill() || drawnElapsed < 0 || drawnFieldVersion != fieldVersion)
        return true;
    // Held: the rows' scroll alone does not earn a frame; the next stroke, ripple or video does.
    if (holdAfterStill >= 0 && stillSince >= 0 && elapsed - stillSince >= holdAfterStill)
        return false;
    // The fastest rows scroll 20 cells a second and nothing else moves faster.
    const float cellPixels = getLocalBounds().height * backingScale() / float(Ostrel::GlyphField::fieldRows);
    // At 860 pixels high a cell is 10 pixels, the fastest row moves 200 pixels a second, and a
    // frame is due after 2.5 ms.
    return (elapsed - drawnElapsed) * 20.0f * cellPixels >= 0.5f;
}

// Call it only after prepareGpu(), since it borrows the atlas made there. It is built by the first
// frame that has no live ripple.
GlyphFieldShader& GlyphBackgroundView::stillProgram()
{
    if (!stillShader)
    {
        stillShader.emplace(false);
        Ostrel::prepareGlyphQuad(*stillShader, sampleCount(), 0);
        stillShader->glyphTexture.texture = &glyphAtlas;
    }
    return *stillShader;
}

// The order matters: the age comes first because ripples are measured against it, and stillness is
// judged last, after the field has stepped and faded videos have been removed.
void GlyphBackgroundView::update(double now, double delta, std::optional<kesp::Geometry::Point<float>> pointerInView)
{
    if (startTime < 0)
        startTime = now;
    elapsed = float(now - startTime);
    const auto bounds = getLocalBounds();
    stroke.see(pointerInView, bounds.width, bounds.height);
    // A long pause is stepped as 0.05 s at most, while elapsed takes the full time.
    const float dt = float(std::min(0.05, delta));
    // A settled field would step to itself: it is held until the pointer strokes it.
    const bool stroking = stroke.moved && stroke.pointer != stroke.previous;
    if (stroking || !fieldSettled)
    {
        stroke.step(field, elapsed, dt);
        if (field.cols != 0 && field.rows != 0)
        {
            // The two buffers hold the field before and after a step, so equal contents mean that
            // another step without a stroke would change nothing.
            fieldSettled = field.cells[0] == field.cells[1];
            if (!fieldSettled)
                ++fieldVersion;
        }
    }
    else
        stroke.previous = stroke.pointer;

    // An exponential approach that does not depend on the frame rate: at rate 5 a step of 0.05 s
    // closes 1 - 0.78 = 22% of the gap.
    const float fade = std::exp(-dt * fadeRate);
    // A video fades in only once a frame has been decoded, so that the fade is not spent on
    // nothing. Fading out does not wait.
    for (auto& video : heroVideos)
    {
        video->clock.advance(dt);
        // The decode thread raises the count; counters() reads it under the stream's lock.
        if (video->target <= 0 || video->stream.counters().decoded > 0)
            video->opacity += (video->target - video->opacity) * (1 - fade);
    }
    // The approach never quite reaches 0, so the cut at 0.01 ends it: from full opacity at rate 5,
    // after about 0.92 s.
    std::erase_if(heroVideos, [](const auto& video) { return video->target <= 0 && video->opacity < 0.01f; });
    if (!isStill())
        stillSince = -1;
    else if (stillSince < 0)
        stillSince = elapsed;
    // On a processor-drawn device a still view draws fewer frames; anything that moves gets every frame.
    if (software)
        setFrameRate(isStill() ? stillFrameRateOnSoftware : 0);
}

void GlyphBackgroundView::render(kesp::GPU::Frame& frame)
{
    kesp::GPU::RenderPassDescriptor descriptor;
    descriptor.clearColour = {0, 0, 0, 1};
    auto pass = frame.beginRenderPass(descriptor);
    // A frame before the program exists is only cleared: it must not count as showing this field.
    if (gpuPrepared)
    {
        drawnElapsed = elapsed;
        drawnFieldVersion = fieldVersion;
    }
    if (gpuPrepared && field.cols != 0 && field.rows != 0)
    {
        // Chosen anew for each frame, so the view returns to the cheaper program as soon as the
        // last ring has ended.
        GlyphFieldShader& program = anyRippleAlive() ? shader : stillProgram();
        program.simTexture.texture = &Ostrel::uploadFieldTexture(fieldTexture, field);
        setUniform(program.time, {elapsed});
        setUniform(program.simResolution, {float(field.cols), float(field.rows)});
        if (program.withRipples)
        {
            setUniform(program.rippleOriginA, {ripples[0].origin[0], ripples[0].origin[1]});
            setUniform(program.rippleOriginB, {ripples[1].origin[0], ripples[1].origin[1]});
            setUniform(program.rippleOriginC, {ripples[2].origin[0], ripples[2].origin[1]});
            setUniform(program.rippleAges, {detail::rippleAge(ripples[0], elapsed),
                                            detail::rippleAge(ripples[1], elapsed),
                                            detail::rippleAge(ripples[2], elapsed)});
        }
        kesp::GPU::ShaderProgram::draw(pass, program);
    }
    // Drawn after the field in the same pass, which puts the videos on top of it.
    if (!heroVideos.empty())
        drawVideos(pass);
}

void GlyphBackgroundView::drawVideos(kesp::GPU::RenderPass& pass)
{
    const auto size = std::array<float, 2>{float(pass.width()), float(pass.height())};
    // An empty target would otherwise lead to a division by zero in coverRectangle().
    if (!(size[0] > 0) || !(size[1] > 0))
        return;
    // The renderer is made for one target size, so a change of size replaces it.
    if (!spriteRenderer || spriteRenderer->screenSize != size)
        spriteRenderer.emplace(sampleCount(), kesp::GPU::TargetFormat::BGRA8Unorm, size);
    spriteRenderer->begin(pass);
    auto& device = kesp::GPU::Device::shared();
    for (auto& video : heroVideos)
    {
        // Below 0.004, about one step in 255, a video would hardly alter a pixel.
        if (video->opacity < 0.004f)
            continue;
        kesp::Video::VideoFrame frame;
        {
            // The decode thread shares the stream, so the frame is picked under its lock; the
            // upload below happens after the lock is released.
            auto lock = video->stream.lock();
            video->stream.advanceTo(video->clock.position);
            frame = video->stream.current();
        }
        if (frame.isEmpty() || !frame.bytes())
            continue;
        const auto& info = frame.info();
        const bool nv12 = info.format == kesp::Video::FrameFormat::NV12;
        const int32_t width = int32_t(info.width), height = int32_t(info.height);
        const auto fits = [](const std::optional<kesp::GPU::Texture>& texture, int32_t w, int32_t h,
                             kesp::GPU::PixelFormat format) {
            return texture && texture->width() == w && texture->height() == h && texture->format() == format;
        };
        // A new texture has no picture yet, so uploadedFrame is cleared to force an upload even
        // when the payload has not changed.
        const auto make = [&](std::optional<kesp::GPU::Texture>& texture, int32_t w, int32_t h,
                              kesp::GPU::PixelFormat format) {
            if (fits(texture, w, h, format))
                return;
            kesp::GPU::TextureDescriptor descriptor;
            descriptor.width = w;
            descriptor.height = h;
            descriptor.format = format;
            texture.emplace(device, descriptor, nullptr);
            video->uploadedFrame = nullptr;
        };
        if (nv12)
        {
            make(video->picture, width, height, kesp::GPU::PixelFormat::R8Unorm);
            // Odd sizes round up: a width of 321 needs 161 chroma columns.
            make(video->chroma, (width + 1) / 2, (height + 1) / 2, kesp::GPU::PixelFormat::RG8Unorm);
        }
        else
        {
            make(video->picture, width, height, kesp::GPU::PixelFormat::BGRA8Unorm);
            video->chroma.reset();
        }
        // A video frame often stays current over several view frames; comparing payloads uploads
        // it just once.
        if (video->uploadedFrame != frame.payload())
        {
            video->picture->upload(frame.bytes(), info.bytesPerRow);
            // The chroma plane follows the luma rows with the same stride: for 240 rows of 320
            // bytes it begins at byte 76800.
            if (nv12)
                video->chroma->upload(frame.bytes() + int64_t(info.bytesPerRow) * height, info.bytesPerRow);
            video->uploadedFrame = frame.payload();
        }

        const auto [x, y, w, h] = detail::coverRectangle(float(width), float(height), size[0], size[1]);
        if (nv12)
        {
            // Sprites still queued must reach the pass before this direct draw, or the order of
            // the layers would change.
            spriteRenderer->flush();
            auto& program = spriteRenderer->programs->program({0, 0, 0});
            program.luma.texture = &*video->picture;
            program.chroma.texture = &*video->chroma;
            program.setQuad(size, {x, y}, {w, 0}, {0, h});
            program.setEncoding(info.colourMatrix, info.fullRange);
            program.setTint({1, 1, 1, video->opacity});
            kesp::GPU::ShaderProgram::draw(pass, program);
        }
        else
        {
            spriteRenderer->add(*video->picture, {0, 0, 0}) =
                kesp::Sprites::SpriteInstance::rectangle(x, y, w, h, video->opacity);
            spriteRenderer->flush();
        }
    }
}

} // namespace ostrel::hub
