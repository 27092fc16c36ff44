/*
 * Draws the loader's animated mark in two layers, a glow around it and a field of glyphs inside
 * it, and falls back to a still logo without a GPU. Both shaders get the shape from
 * markDistance(), which builds a signed distance from the design's boxes, polygon and half rings,
 * so halo, outline and clipping follow one geometry. In the views, update() advances clock, field
 * and progress, and render() copies them into uniforms and draws one quad. The logo view's
 * resized() sets the size of the field, without which its render() draws nothing.
 */
#include "ostrel/shell/loader_views.h"

#include "kesp/gpu/device.h"
#include "kesp/graphics/image.h"
#include "kesp/resources/resources.h"
#include "ostrel/shell/loader_mark.h"
#include "ostrel/shell/loader_still_mark.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ostrel
{
namespace GPU = kesp::GPU;
using GPU::Expr;
using GlyphShader::Math;

namespace
{
namespace Type = GPU::Type;
namespace Mark = LoaderMark;

// Half-planes of a convex polygon whose corners run clockwise on screen: the largest signed distance to
// an edge line, outward normals.
Expr convexDistance(Math& m, Expr p, const Mark::Point* corners, size_t count)
{
    // With y pointing down, the top edge from (0, 0) to (10, 0) has the normal (0, -1): the point
    // (5, -3) is at 3 and (5, 2) at -2. Reversed corners would turn inside and outside round, and
    // two equal neighbouring corners would divide by zero. Outside a corner the result is less
    // than the true distance.
    Expr distance{};
    for (size_t i = 0; i < count; ++i)
    {
        const Mark::Point a = corners[i], b = corners[(i + 1) % count];
        const float ex = b.x - a.x, ey = b.y - a.y;
        const float length = std::sqrt(ex * ex + ey * ey);
        Expr edge = m.dot(p - m.vec2(a.x, a.y), m.vec2(ey / length, -ex / length));
        distance = i == 0 ? edge : m.max(distance, edge);
    }
    return distance;
}
} // namespace

// Returns the signed distance to the mark in design units, negative inside, and as y the number of
// units one screen pixel spans, which callers use as the width of their soft edges.
Expr markDistance(Math& m, Expr uv, Expr aspect, Expr pulse)
{
    // Runs from 0.985 to 1.015 as pulse goes from 0 to 1. The coordinates are divided by it, so a
    // larger value makes the mark larger.
    Expr breathe = m.f(0.985f) + m.f(0.03f) * pulse;
    Expr px =
        ((uv.x() - m.f(0.5f)) * aspect * m.f(Mark::unitsPerViewHeight)) / breathe + m.f(Mark::width / 2);
    // uv.y grows upwards and the design's y downwards, hence the subtraction.
    Expr py =
        m.f(Mark::height / 2) - ((uv.y() - m.f(Mark::centreUp)) * m.f(Mark::unitsPerViewHeight)) / breathe;
    Expr p = m.vec2(px, py);
    Expr distance{};
    bool first = true;
    // The minimum of two distances is the union of their shapes. The first shape is taken as it
    // is, because an empty Expr cannot be an operand.
    auto unite = [&](Expr d)
    {
        distance = first ? d : m.min(distance, d);
        first = false;
    };
    for (const auto& box : Mark::boxes)
    {
        // q is how far the point lies beyond the half size on each axis. For q = (3, 4) the
        // distance is 5; for q = (-2, -5) the first term is 0 and the second gives -2, the nearest
        // side.
        Expr q = m.abs(p - m.vec2(box.centre.x, box.centre.y)) - m.vec2(box.halfSize.x, box.halfSize.y);
        unite(m.length(m.max(q, m.vec2(0, 0))) + m.min(m.max(q.x(), q.y()), m.f(0)));
    }
    Expr hexagon = convexDistance(m, p, Mark::hexagon.data(), Mark::hexagon.size());
    Expr triangle = convexDistance(m, p, Mark::cutTriangle.data(), Mark::cutTriangle.size());
    // Negating a distance swaps inside and outside, so the maximum leaves the hexagon without the
    // triangle.
    unite(m.max(hexagon, -triangle));
    for (const auto& ring : Mark::halfRings)
    {
        Expr band = m.abs(m.length(p - m.vec2(ring.centre.x, ring.centre.y)) - m.f(ring.radius)) -
                    m.f(Mark::strokeHalfWidth);
        // The cut line's distance is positive on the side that is cut away.
        Expr cut = ring.keepAbove ? py - m.f(ring.centre.y) : m.f(ring.centre.y) - py;
        unite(m.max(band, cut));
    }
    return m.vec2(distance, m.fwidth(px));
}

// ---- Programs --------------------------------------------------------------------------------------

LoaderGlowShader::LoaderGlowShader()
    : time(uniformOf(Type::Float, {0})), aspect(uniformOf(Type::Float, {0})), primary(uniformOf(Type::Float3, {0, 0, 0})),
      headA(uniformOf(Type::Float2, {0, 0})), headB(uniformOf(Type::Float2, {0, 0}))
{
}

void LoaderGlowShader::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("time", time);
    visitor.visitUniform("aspect", aspect);
    visitor.visitUniform("primary", primary);
    visitor.visitUniform("headA", headA);
    visitor.visitUniform("headB", headB);
}

void LoaderGlowShader::buildBody()
{
    Math m(graph);
    Expr position = GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    Expr texcoord = GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    setPosition(GPU::construct(Type::Float4, position.x(), position.y(), 0.0f, 1.0f));
    Expr uv = vary(texcoord);
    Expr t = time.expr();

    // One breath takes 2 pi / 1.05, about 6 seconds. LoaderGlyphShader uses the same formula; if
    // only one changes, the halo and the mark no longer have the same size.
    Expr pulse = m.f(0.5f) + m.f(0.5f) * m.sin(m.f(1.05f) * t);
    // Held at 0 inside the mark, so the base of the power for the halo stays positive.
    Expr dist = m.max(m.f(0), markDistance(m, uv, aspect.expr(), pulse).x());
    Expr q = m.vec2((uv.x() - m.f(0.5f)) * aspect.expr(), uv.y() - m.f(0.56f));
    // The small addend avoids a division by zero at the very centre.
    Expr dir = q / (m.length(q) + m.f(0.0001f));
    // The clamp keeps the power's base from going negative on the far side. The exponent makes a
    // narrow beam: it falls to half about 16 degrees from the head's direction.
    Expr spotA = m.pow(m.clamp(m.dot(dir, headA.expr()), 0, 1), 18);
    Expr spotB = m.pow(m.clamp(m.dot(dir, headB.expr()), 0, 1), 18);
    Expr halo = m.pow(m.f(22.5f) / (dist + m.f(1.5f)), 1.3f) * m.exp(m.f(-0.015f) * dist);
    Expr rim = m.smoothstep(9, 4.5f, dist) * m.f(10);
    Expr white = m.vec3(1, 1, 1);
    Expr light = primary.expr() * (halo * spotA) + m.mix(primary.expr(), white, 0.55f) * (halo * spotB) +
                 white * (rim * (spotA + spotB));
    // The exponential squeezes any amount of light below 1, then the power brightens the dark end:
    // a light of 1 becomes 0.632 and then about 0.81.
    Expr c = m.pow(m.f(1) - m.exp(-light), 0.4545f);
    // The brightest channel is the alpha, so where no light falls the layer is transparent.
    Expr alpha = m.clamp(m.max(c.x(), m.max(c.y(), c.z())), 0, 1);
    setColour(m.vec4(c, alpha));
}

LoaderGlyphShader::LoaderGlyphShader()
    : time(uniformOf(Type::Float, {0})), progress(uniformOf(Type::Float, {0})), simResolution(uniformOf(Type::Float2, {0, 0})),
      primary(uniformOf(Type::Float3, {0, 0, 0})), secondary(uniformOf(Type::Float3, {0, 0, 0}))
{
    simTexture.sampler = fieldSampler;
    glyphTexture.sampler = atlasSampler;
}

void LoaderGlyphShader::visitParameters(GPU::ShaderVisitor& visitor)
{
    visitor.visitUniform("time", time);
    visitor.visitUniform("progress", progress);
    visitor.visitUniform("simResolution", simResolution);
    visitor.visitUniform("primary", primary);
    visitor.visitUniform("secondary", secondary);
    visitor.visitTexture("simTexture", simTexture);
    visitor.visitTexture("glyphTexture", glyphTexture);
}

void LoaderGlyphShader::buildBody()
{
    Math m(graph);
    Expr position = GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    Expr texcoord = GPU::ShaderGraph::vertexInput(graph, Type::Float2);
    setPosition(GPU::construct(Type::Float4, position.x(), position.y(), 0.0f, 1.0f));
    Expr uv = vary(texcoord);
    Expr t = time.expr();
    Expr resolution = simResolution.expr();
    Expr primaryColour = primary.expr();
    Expr white = m.vec3(1, 1, 1), black = m.vec3(0, 0, 0);

    // The glyph field.
    Expr cell = uv * resolution;
    GlyphShader::Glyph glyphCell = GlyphShader::glyphAt(m, cell, t, glyphTexture.handle.number);
    Expr glyph = glyphCell.mask;
    Expr local = glyphCell.local;
    Expr f = m.sample(simTexture.handle.number, uv).x();
    Expr vignette = m.f(1) - m.smoothstep(0.4f, 1, m.length(m.floor(cell) / resolution - m.f(0.5f)));

    // Colour. The band's lower edge is a hard step at 0.4: equal smoothstep edges are undefined.
    Expr band = m.clamp(m.step(0.4f, f) - m.smoothstep(0.4f, 0.7f, f), 0, 1);
    Expr c1 = m.mix(black, secondary.expr(), glyph * (m.f(0.5f) + m.f(0.1f) * vignette + m.f(0.4f) * band));
    // Restarts every 4 seconds. For local.x = 0.5, s2 is 1 when the sweep is at 0.5 and 0 before
    // 0.35 and after 0.65.
    Expr sweep = m.fract(t / m.f(4)) * m.f(4);
    Expr s2 = m.clamp(m.smoothstep(local.x() - m.f(0.15f), local.x(), sweep) -
                          m.smoothstep(local.x(), local.x() + m.f(0.15f), sweep),
                      0, 1);
    Expr c2 = m.mix(c1, primaryColour, s2 * glyph * m.f(0.1f));
    // Peaks for f between 0.6 and 0.7, where the sum is clamped to 1; at f = 1 only the second
    // term is left and the level is 0.6.
    Expr level = m.clamp(m.clamp(m.smoothstep(0.3f, 0.6f, f) - m.smoothstep(0.7f, 0.85f, f), 0, 1) +
                             m.f(0.6f) * m.smoothstep(0.15f, 0.55f, f),
                         0, 1);
    Expr c3 = m.mix(c2, primaryColour, glyph * level);
    // Not multiplied by glyph, so strong field values also tint the gaps between the glyphs.
    Expr c4 = c3 + primaryColour * (m.pow(f, 1.5f) * m.f(0.12f));

    // Each row's streak, with a white head.
    Expr h7 = GlyphShader::hash(m, m.vec2(glyphCell.row, m.f(7)));
    Expr head = m.fract(m.f(13.7f) * h7 - t * (m.f(0.05f) + m.f(0.09f) * h7));
    // The wrapped distance from the head towards larger uv.x. The head moves the other way, so
    // this is its tail, down to about 0.48 at a distance of 0.1.
    Expr sd = m.fract(uv.x() - head);
    Expr c5 = m.mix(c4, primaryColour, glyph * m.pow(m.f(1) - sd, 7) * m.f(0.85f));
    Expr c6 = c5 + white * (glyph * m.smoothstep(0.02f, 0, sd) * m.f(0.5f));

    // The waterline of the progress, not breathing.
    Expr ys = m.f(255) - (uv.y() - m.f(0.56f)) * m.f(1500);
    Expr wl = (m.f(1) - progress.expr()) * m.f(509.5f) + m.f(3) * m.sin(m.f(40) * uv.x() + m.f(1.7f) * t) +
              m.f(2) * m.sin(m.f(23) * uv.x() - m.f(1.1f) * t);
    Expr below = m.smoothstep(wl - m.f(3), wl + m.f(3), ys);
    // Above the line the field is dimmed to 22% where it is weak and keeps its full colour from f
    // = 0.45; the last term lights up the line itself.
    Expr c7 = m.mix(c6 * (m.f(0.22f) + m.f(0.78f) * m.smoothstep(0.05f, 0.45f, f)), c6, below) +
              primaryColour * (m.exp(m.f(-0.12f) * m.abs(ys - wl)) * m.f(0.5f));

    // The mark.
    Expr pulse = m.f(0.5f) + m.f(0.5f) * m.sin(m.f(1.05f) * t);
    Expr mark = markDistance(m, uv, resolution.x() / resolution.y(), pulse);
    Expr d = mark.x(), aa = mark.y();
    Expr inside = m.f(1) - m.smoothstep(-aa, aa, d);
    Expr c8 = m.mix(white, c7, inside);
    // From the edge outwards: white up to 4 units, black up to 6.5, then transparent. Each border
    // is softened over one pixel to either side by aa.
    Expr outline = m.f(1) - m.smoothstep(m.f(4) - aa, m.f(4) + aa, d);
    Expr c9 = m.mix(black, c8, outline);
    Expr brightness = m.f(0.92f) + m.f(0.1f) * pulse;
    Expr alpha = m.f(1) - m.smoothstep(m.f(6.5f) - aa, m.f(6.5f) + aa, d);
    setColour(m.vec4(c9 * brightness, alpha));
}

// ---- Views -----------------------------------------------------------------------------------------

GPU::Texture loadGlyphAtlas(const char* group)
{
    return glyphAtlasTexture(res_embed::getResource("ostrel-glyphs-sdf.png", group));
}

LoaderGlowView::LoaderGlowView()
{
    prepareGlyphQuad(shader, sampleCount(), 1);
    setUniform(shader.primary, {loaderPrimary[0], loaderPrimary[1], loaderPrimary[2]});
    setAnimating(true);
    setOffscreenPresentation(true);
}

LoaderGlowView::~LoaderGlowView() = default;

void LoaderGlowView::update(kesp::Threads::FrameTime frameTime)
{
    // A negative start means no frame has come yet, so the animation begins at 0 whatever the
    // clock reads.
    if (startTime < 0)
        startTime = frameTime.time;
    elapsed = float(frameTime.time - startTime);
}

void LoaderGlowView::render(GPU::Frame& frame)
{
    auto pass = frame.beginRenderPass({});
    const auto bounds = getLocalBounds();
    if (bounds.width <= 0 || bounds.height <= 0)
        return;
    // The two lights circle at 0.9 radians a second, about 7 seconds a turn, and are 3.4 radians
    // apart, a little more than opposite.
    const float s = 0.9f * elapsed;
    setUniform(shader.time, {elapsed});
    setUniform(shader.aspect, {bounds.width / bounds.height});
    setUniform(shader.headA, {std::cos(s), std::sin(s)});
    setUniform(shader.headB, {std::cos(s + 3.4f), std::sin(s + 3.4f)});
    GPU::ShaderProgram::draw(pass, shader);
}

LoaderLogoView::LoaderLogoView() : atlas(loadGlyphAtlas("LoaderGlyphAtlas"))
{
    // Only without a valid device is the logo read; paint() then takes it as the sign to bypass
    // the GPU view.
    if (!GPU::Device::shared().isValid())
        stillMark = embeddedStillMark();
    // The shader keeps the address of this view's own atlas, so the atlas has to stay in place for
    // as long as the shader is drawn.
    shader.glyphTexture.texture = &atlas;
    prepareGlyphQuad(shader, sampleCount(), 1);
    setUniform(shader.primary, {loaderPrimary[0], loaderPrimary[1], loaderPrimary[2]});
    setUniform(shader.secondary, {loaderSecondary[0], loaderSecondary[1], loaderSecondary[2]});
    pointerPosition = [this] { return pointerInView(*this); };
    setAnimating(true);
    setOffscreenPresentation(true);
}

LoaderLogoView::~LoaderLogoView() = default;

void LoaderLogoView::paint(kesp::Graphics::Context& context)
{
    if (!stillMark)
        return GPUView::paint(context);
    const auto bounds = getLocalBounds();
    stillMark->paint(context, bounds.width, bounds.height);
}

void LoaderLogoView::resized()
{
    const auto bounds = getLocalBounds();
    // A texture of the former grid size would not fit the field, so it is dropped here and
    // render() uploads the field anew.
    if (field.resizeForView(bounds.width, bounds.height))
        fieldTexture.reset();
    GPUView::resized();
}

void LoaderLogoView::update(kesp::Threads::FrameTime frameTime)
{
    if (startTime < 0)
        startTime = frameTime.time;
    elapsed = float(frameTime.time - startTime);
    // After a stall the simulation goes on by at most 0.05 seconds, so one late frame cannot throw
    // the field or the progress far ahead.
    const float step = std::min(0.05f, float(frameTime.delta));

    const auto bounds = getLocalBounds();
    stroke.see(pointerPosition ? pointerPosition() : std::nullopt, bounds.width, bounds.height);
    stroke.step(field, elapsed, step);

    // A fall of more than 0.05 is taken at once, a smaller one eased like a rise. A step of 0.05
    // closes 4 * 0.05 = 20% of the gap.
    if (progress > progressTarget + 0.05f)
        progress = progressTarget;
    else
        progress += (progressTarget - progress) * std::min(4 * step, 1.0f);
}

void LoaderLogoView::render(GPU::Frame& frame)
{
    auto pass = frame.beginRenderPass({});
    // An empty grid has nothing to upload and would make the shader divide by zero for its aspect.
    if (field.cols == 0 || field.rows == 0)
        return;
    // Set for every frame, since resized() may have dropped the texture that the shader pointed to
    // before.
    shader.simTexture.texture = &uploadFieldTexture(fieldTexture, field);
    setUniform(shader.time, {elapsed});
    setUniform(shader.progress, {progress});
    setUniform(shader.simResolution, {float(field.cols), float(field.rows)});
    GPU::ShaderProgram::draw(pass, shader);
}
} // namespace Ostrel
