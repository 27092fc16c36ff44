/*
 * Checks the loader's built assets: the glyph atlas is decoded and measured cell by cell,
 * generated a second time and compared byte for byte, and the font's name is read back with a font
 * tool. The copies embedded in the binary are compared with the files on disk, so a stale resource
 * fails here. Paths come in as build-time macros.
 */
#include "kesp/core/files.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/graphics/image.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string fileBytes(const std::string& path)
{
    return kesp::Files::readFile(path);
}

std::string resourceBytes(const char* name, const char* group)
{
    auto span = res_embed::getResource(name, group);
    // Built from pointer and size, since these bytes may hold zeros and have no terminator.
    return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

TEST(LoaderAssetsTest, TheAtlasHoldsEightDistanceFieldsAndAnEmptyCell)
{
    const std::string png = fileBytes(OSTREL_GLYPH_ATLAS_PNG);
    std::string error;
    auto image = kesp::Graphics::Image::decode(reinterpret_cast<const uint8_t*>(png.data()), int(png.size()), &error);
    ASSERT_TRUE(image.isValid()) << error;
    ASSERT_EQ(image.getWidth(), 768);
    ASSERT_EQ(image.getHeight(), 768);
    const auto& pixels = image.getPixels();
    for (int cell = 0; cell < 9; ++cell)
    {
        SCOPED_TRACE("cell " + std::to_string(cell));
        int stroke = 0, far = 0, between = 0, notWhite = 0, notZero = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
            {
                // Cells run row by row in a 3 x 3 grid of 256-pixel squares, four bytes a pixel.
                // Cell 5 is row 1, column 2, so its first pixel is at (256 * 768 + 512) * 4 =
                // 788480.
                const uint8_t* p = &pixels[((size_t(cell / 3) * 256 + y) * 768 + size_t(cell % 3) * 256 + x) * 4];
                notWhite += p[0] != 255 || p[1] != 255 || p[2] != 255;
                notZero += p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0;
                // In whole alpha values a stroke is 0 to 96, the edge 97 to 107 and the far field
                // 108 to 255, so a pixel lands in exactly one count.
                stroke += p[3] <= 0.38 * 255;
                far += p[3] >= 0.42 * 255;
                between += p[3] > 0.38 * 255 && p[3] < 0.42 * 255;
            }
        // The ninth cell must be zero in colour as well as alpha, unlike the others, whose colour
        // is white throughout.
        if (cell == 8)
        {
            EXPECT_EQ(notZero, 0);
            continue;
        }
        EXPECT_EQ(notWhite, 0);
        EXPECT_GT(stroke, 1500); // a glyph's strokes
        EXPECT_GT(far, 256 * 256 / 2);
        // The edge between is a thin band around the strokes, not a plateau.
        EXPECT_GT(between, 0);
        EXPECT_LT(between, stroke);
    }
}

TEST(LoaderAssetsTest, TheAtlasIsTheSameBytesFromAnotherBuildAndEmbedded)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string again = folder / "again.png";
    auto result = kesp::GPU::Testing::run(std::string(OSTREL_GLYPH_ATLAS_GENERATOR_PATH) + " " +
                                          OSTREL_ATLAS_SOURCE_FONT + " " + again);
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string built = fileBytes(OSTREL_GLYPH_ATLAS_PNG);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole PNGs.
    EXPECT_TRUE(fileBytes(again) == built);
    EXPECT_TRUE(resourceBytes("ostrel-glyphs-sdf.png", "LoaderGlyphAtlas") == built);
}

TEST(LoaderAssetsTest, TheEmbeddedFontAnswersToItsPostScriptName)
{
    auto result = kesp::GPU::Testing::run(std::string("fc-scan --format '%{postscriptname}|%{spacing}' ") +
                                          OSTREL_LOADER_FONT_OTF);
    ASSERT_EQ(result.status, 0) << result.output;
    // The overlay asks for the face by this exact name.
    EXPECT_EQ(result.output, "ABCDiatypeMono-Regular|100"); // 100: monospace
    EXPECT_TRUE(resourceBytes("ABCDiatypeMono-Regular.otf", "LoaderFonts") == fileBytes(OSTREL_LOADER_FONT_OTF));
}
} // namespace
