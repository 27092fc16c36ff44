// Textured quads (sprites) drawn into a render pass with one instanced draw per run of sprites that share
// a texture and a sampler, and the program that draws one NV12 video frame on the same pass. A sprite is
// an affine quad: an origin and two edge vectors in pixels, so it may be scaled, turned or sheared.
//
//   kesp::Sprites::SpriteRenderer sprites(1, kesp::GPU::TargetFormat::BGRA8Unorm, {width, height});
//   sprites.begin(pass);
//   auto& s = sprites.add(texture, {});            // every field zero: fill them
//   s = kesp::Sprites::SpriteInstance::rectangle(10, 20, 64, 64);
//   sprites.flush();                               // before drawing anything that must lie above
//   auto& video = sprites.programs->program({});   // an Nv12Shader: set its uniforms and textures
//   video.setEncoding(frame.info().colourMatrix, frame.info().fullRange);
//   kesp::GPU::ShaderProgram::draw(pass, video);
//   // the pass flushes the rest when it ends
//
// Used on the thread that encodes the pass. The renderer holds only a pointer to the batch texture: keep
// the texture alive until the batch is flushed.
#pragma once

#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/shader_program.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace kesp::Sprites
{
// One sprite as the GPU reads it: 56 bytes, tightly packed floats.
struct SpriteInstance
{
    std::array<float, 2> origin;  // pixel position of unit corner (0, 0)
    std::array<float, 2> edgeX;   // pixels from there to corner (1, 0)
    std::array<float, 2> edgeY;   // pixels from there to corner (0, 1)
    std::array<float, 2> uvMin;   // texture coordinate at (0, 0)
    std::array<float, 2> uvMax;   // texture coordinate at (1, 1)
    std::array<float, 4> tint;    // multiplies the texel

    // The whole texture, unturned, at (x, y) with size (w, h), at an opacity.
    static SpriteInstance rectangle(float x, float y, float w, float h, float opacity = 1);
};
static_assert(sizeof(SpriteInstance) == 56);

class SpriteShader : public GPU::ShaderProgram
{
public:
    explicit SpriteShader(const GPU::Sampler& sampler);
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    GPU::UniformParameter screenSize;
    GPU::TextureParameter image;
};

// Draws one quad from a luma (R8) and an interleaved CbCr (RG8) texture, converted to RGB.
class Nv12Shader : public GPU::ShaderProgram
{
public:
    explicit Nv12Shader(const GPU::Sampler& sampler);
    void visitParameters(GPU::ShaderVisitor& visitor) override;
    void buildBody() override;

    // The quad as a sprite's origin and edges, in pixels of a target of `screen` size.
    void setQuad(std::array<float, 2> screen, std::array<float, 2> origin, std::array<float, 2> edgeX,
                 std::array<float, 2> edgeY);
    // yuvRange and yuvMatrix for a frame: matrix 1 BT.709, else BT.601; full or video range.
    void setEncoding(int colourMatrix, bool fullRange);
    void setTint(std::array<float, 4> tint);

    GPU::UniformParameter screenSize, origin, edgeX, edgeY;
    GPU::UniformParameter tint, yuvRange, yuvMatrix;
    GPU::TextureParameter luma, chroma;
};

class SpriteRenderer : public GPU::RenderPass::Participant
{
public:
    // Sixteen program variants, built on first use: one sprite and one NV12 program per sampler state.
    class Programs
    {
    public:
        Programs(int sampleCount, int targetFormat);
        ~Programs();
        Programs(const Programs&) = delete;
        Programs& operator=(const Programs&) = delete;

        SpriteShader& spriteProgram(const GPU::Sampler& sampler);
        Nv12Shader& program(const GPU::Sampler& sampler);

    private:
        int sampleCount;
        int targetFormat;
        std::array<std::optional<SpriteShader>, 8> sprites;
        std::array<std::optional<Nv12Shader>, 8> videos;
    };

    // Screen size in pixels; a component that is not above 0 becomes 1.
    SpriteRenderer(int sampleCount, int targetFormat, std::array<float, 2> screenSize);
    ~SpriteRenderer() override;
    SpriteRenderer(const SpriteRenderer&) = delete;
    SpriteRenderer& operator=(const SpriteRenderer&) = delete;

    // Joins a pass (leaving an earlier one) with an empty queue. Once per pass, before any sprite.
    void begin(GPU::RenderPass& pass);
    // A new zeroed sprite to fill; flushes first when the texture or the sampler state changes. The
    // reference holds until the next add or flush.
    SpriteInstance& add(const GPU::Texture& texture, const GPU::Sampler& sampler);
    // Draws and empties the queue.
    void flush();
    // The pass ending: draws the rest and leaves the pass.
    void flush(GPU::RenderPass& pass) override;

    std::array<float, 2> screenSize;
    int sampleCount;
    int targetFormat;
    std::shared_ptr<Programs> programs;

private:
    std::vector<SpriteInstance> instances;
    const GPU::Texture* texture = nullptr;
    GPU::Sampler sampler{1, 0, 0};
    GPU::RenderPass* pass = nullptr;
};
} // namespace kesp::Sprites
