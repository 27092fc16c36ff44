// 10,000 glyphs of mixed text laid out and drawn by the glyph renderer, cold (new glyph sources and an
// empty cache: every run shaped, every glyph rasterised and packed, the atlases uploaded whole; only the
// compiled programs are kept) and warm (the next frame), against
// HarfBuzz shaping plus FreeType rendering of the same glyphs, in the same run. Fonts are the tests'.
#include "kesp/gpu/frame.h"
#include "kesp/gpu/text/glyph_renderer.h"

#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <hb.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const bool fontsPinned = [] {
    setenv("FONTCONFIG_FILE", KESP_SOURCE_DIR "/kesp/gpu/text/testing/fonts.conf", 1);
    return true;
}();

constexpr int width = 1600, height = 1000;
constexpr float fontSize = 12;

// Lines of mixed text: words, numbers, punctuation, accents and Greek, about 10,000 glyphs in all.
const std::vector<std::string>& lines()
{
    static const std::vector<std::string> text = [] {
        const char* words[] = {"Install", "update", "café", "naïve", "Ωμέγα", "λόγος", "3.14159", "(beta)",
                               "office", "réglages", "Größe", "v2.0.17", "download", "—", "«ready»", "Ostrel"};
        std::vector<std::string> out;
        size_t glyphs = 0, k = 0;
        while (glyphs < 10000)
        {
            std::string line;
            while (line.size() < 60)
            {
                line += words[k++ % (sizeof words / sizeof *words)];
                line += ' ';
            }
            glyphs += line.size(); // close enough: a few characters take two bytes
            out.push_back(line);
        }
        return out;
    }();
    return text;
}

size_t glyphCount(kesp::Text::GlyphRenderer& renderer)
{
    return renderer.glyphPrograms()->maskQuads.size();
}

void drawFrame(kesp::Text::GlyphRenderer& renderer, kesp::GPU::Texture& target)
{
    renderer.beginFrame();
    float y = fontSize;
    const kesp::Text::FontSpec font{"DejaVu Sans", fontSize};
    for (const auto& line : lines())
    {
        renderer.layoutText(line.data(), int(line.size()), {0.9f, 0.9f, 0.9f, 1}, font, true, {4.3f, y}, nullptr);
        y += 5.5f; // lines overlap; the glyph count is what matters
    }
    benchmark::DoNotOptimize(glyphCount(renderer));
    kesp::GPU::Frame frame(kesp::GPU::Device::shared(), kesp::GPU::OffscreenTarget{target, {}, {}}, 1.0f);
    auto pass = frame.beginRenderPass({});
    renderer.draw(pass);
}

kesp::GPU::Texture makeTarget()
{
    kesp::GPU::TextureDescriptor d;
    d.width = width;
    d.height = height;
    d.format = kesp::GPU::PixelFormat::BGRA8Unorm;
    d.renderTarget = true;
    return kesp::GPU::Texture(kesp::GPU::Device::shared(), d, nullptr);
}

void GlyphRendererCold(benchmark::State& state)
{
    auto target = makeTarget();
    kesp::Text::GlyphRenderer renderer("DejaVu Sans", fontSize);
    renderer.viewportSize = {float(width), float(height)};
    drawFrame(renderer, target);
    for (auto _ : state)
    {
        auto& cache = *renderer.glyphCache();
        cache.rescale(cache.scale); // new glyph sources, every glyph and run forgotten
        drawFrame(renderer, target);
    }
}
BENCHMARK(GlyphRendererCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void GlyphRendererWarm(benchmark::State& state)
{
    auto target = makeTarget();
    kesp::Text::GlyphRenderer renderer("DejaVu Sans", fontSize);
    renderer.viewportSize = {float(width), float(height)};
    drawFrame(renderer, target);
    for (auto _ : state)
        drawFrame(renderer, target);
}
BENCHMARK(GlyphRendererWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a program without caches does: shape each line with HarfBuzz and render each of its glyphs with
// FreeType at its subpixel position.
void HarfBuzzAndFreeType(benchmark::State& state)
{
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    FcPatternGetString(match, FC_FILE, 0, &file);
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Face(library, reinterpret_cast<const char*>(file), 0, &face);
    FT_Set_Char_Size(face, 0, FT_F26Dot6(fontSize * 64), 72, 72);
    hb_font_t* font = hb_ft_font_create_referenced(face);
    hb_buffer_t* buffer = hb_buffer_create();
    for (auto _ : state)
    {
        size_t pixels = 0;
        for (const auto& line : lines())
        {
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_utf8(buffer, line.data(), int(line.size()), 0, int(line.size()));
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(font, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
            FT_Pos pen = 0;
            for (unsigned i = 0; i < count; ++i)
            {
                FT_Vector shift{pen % 64, 0};
                FT_Set_Transform(face, nullptr, &shift);
                if (FT_Load_Glyph(face, infos[i].codepoint, FT_LOAD_NO_HINTING) == 0 &&
                    FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0)
                    pixels += face->glyph->bitmap.rows * face->glyph->bitmap.width;
                pen += positions[i].x_advance;
            }
        }
        benchmark::DoNotOptimize(pixels);
    }
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    FT_Done_FreeType(library);
    FcPatternDestroy(match);
    FcPatternDestroy(pattern);
}
BENCHMARK(HarfBuzzAndFreeType)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
