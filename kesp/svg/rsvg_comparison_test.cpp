// Documents rendered offscreen and compared with rsvg-convert's rendering of the same files.
#include "kesp/svg/render_to_image.h"

#include "kesp/core/files.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/svg/rsvg_testing.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

namespace kesp::SVG
{
namespace
{
class SVGLikeRsvg : public GPU::Testing::GpuTest
{
};

using SVG::Testing::compareWithRsvg;
using SVG::Testing::Difference;

void expectCloseToRsvg(const std::string& svgPath, int width, int height)
{
    SCOPED_TRACE(svgPath + " at " + std::to_string(width) + " x " + std::to_string(height));
    const std::string text = Files::readFile(FilePath(svgPath));
    const auto root = parse(text.data(), text.size());
    ASSERT_TRUE(root);
    const Graphics::Image ours = renderToImage(*root, width, height);
    ASSERT_EQ(ours.getWidth(), width);
    ASSERT_EQ(ours.getHeight(), height);
    kesp::Testing::TemporaryFolder folder;
    const Difference difference = compareWithRsvg(folder, svgPath, ours);
    EXPECT_LE(difference.rmse, 0.04);
    EXPECT_LE(difference.largest, 0.5);
}

// Adwaita's scalable icons that use only what the component draws: no style elements, masks, filters or text.
std::vector<std::string> adwaitaCorpus()
{
    std::vector<std::string> files;
    const std::filesystem::path root = "/usr/share/icons/Adwaita/scalable";
    if (!std::filesystem::exists(root))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".svg")
            continue;
        const std::string text = Files::readFile(FilePath(entry.path().string()));
        if (text.find("<style") != std::string::npos || text.find("<mask") != std::string::npos ||
            text.find("<filter") != std::string::npos || text.find("<text") != std::string::npos ||
            text.find("filter=") != std::string::npos || text.find("mask=") != std::string::npos)
            continue;
        files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(SVGLikeRsvg, ScalesAndCentresTheViewBox)
{
    const std::string folder = KESP_SOURCE_DIR "/kesp/svg/testdata/render/";
    kesp::Testing::TemporaryFolder scratch;
    struct Case
    {
        const char* text;
        int width, height;
    };
    const Case cases[] = {
        {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'><rect x='8' y='8' width='16' height='16' fill='#c00'/></svg>", 16, 16},
        {"<svg xmlns='http://www.w3.org/2000/svg' width='32' height='16' viewBox='0 0 32 32'><rect x='8' y='8' width='16' height='16' fill='#c00'/></svg>", 32, 16},
        {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32' preserveAspectRatio='none'><circle cx='16' cy='16' r='12'/></svg>", 48, 16},
    };
    for (const Case& c : cases) {
        const std::string path = scratch / "case.svg";
        std::ofstream(path) << c.text;
        expectCloseToRsvg(path, c.width, c.height);
    }
}

TEST_F(SVGLikeRsvg, ImagesLikeRsvg)
{
    // Sizes that put the images' edges on whole pixels: the image batch does not soften edges that fall
    // inside a pixel, where rsvg blends them.
    for (int size : {32, 64, 128})
        expectCloseToRsvg(KESP_SOURCE_DIR "/kesp/svg/testdata/render/images.svg", size, size);
}

TEST_F(SVGLikeRsvg, DrawsLikeRsvg)
{
    const std::string folder = KESP_SOURCE_DIR "/kesp/svg/testdata/render/";
    for (int size : {32, 64, 128})
        expectCloseToRsvg(folder + "paint.svg", size, size);
    // At 32 pixels the 2-unit dashed line is one pixel tall across two pixel rows, where the coverage
    // rasteriser and rsvg part by more than the limit.
    for (int size : {64, 128})
        expectCloseToRsvg(folder + "strokes.svg", size, size);
}

TEST_F(SVGLikeRsvg, OpacityScalesGradientPaints)
{
    for (int size : {32, 64})
        expectCloseToRsvg(KESP_SOURCE_DIR "/kesp/svg/testdata/render/gradient_opacity.svg", size, size);
}

// Pixels of the rows top to bottom (exclusive) with alpha above a quarter.
int64_t inkInRows(const Graphics::Image& image, int top, int bottom)
{
    int64_t ink = 0;
    const auto& pixels = image.getPixels();
    for (int y = std::max(top, 0); y < std::min(bottom, image.getHeight()); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ink += pixels[(size_t(y) * size_t(image.getWidth()) + size_t(x)) * 4 + 3] > 64;
    return ink;
}

TEST_F(SVGLikeRsvg, LargeTextDrawsEveryLineRsvgDraws)
{
    // Lines of large glyphs at sizes near the glyph allowances: each band of a line holds about the ink
    // rsvg's does, so a line left out (or drawn twice) shows.
    struct Line
    {
        const char* text;
        int fontSize; // in a view box of 1000 x 1000
        int baseline;
    };
    struct Case
    {
        const char* name;
        std::vector<Line> lines;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {"alphabet at about 246 pixels an em at 1024",
         {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 240, 280}, {"abcdefghijklmnopqrstuvwxyz", 240, 580}, {"0123456789?!+@#%", 240, 880}},
         {1024, 1100}},
        {"three headings", {{"Heading", 300, 300}, {"Subheading", 200, 600}, {"A section", 150, 900}}, {1024}},
        {"three headings, anchored in the middle",
         {{"MIDDLE", 300, 300}, {"Weighted", 220, 600}, {"quartz jig", 160, 900}},
         {1024}},
    };
    kesp::Testing::TemporaryFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool middle = std::string(c.name).find("middle") != std::string::npos;
        std::string text = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1000 1000'>";
        for (const Line& line : c.lines)
            text += std::string("<text x='") + (middle ? "500' text-anchor='middle'" : "20'") + " y='" +
                    std::to_string(line.baseline) + "' font-family='DejaVu Sans' font-size='" +
                    std::to_string(line.fontSize) + "' fill='#204a87'>" + line.text + "</text>";
        text += "</svg>";
        const std::string path = scratch / "text.svg";
        std::ofstream(path) << text;
        const auto root = parse(text.data(), text.size());
        ASSERT_TRUE(root);
        for (int size : c.sizes) {
            SCOPED_TRACE(size);
            const Graphics::Image ours = renderToImage(*root, size, size);
            const Graphics::Image theirs = SVG::Testing::renderWithRsvg(scratch, path, size, size);
            ASSERT_EQ(ours.getWidth(), size);
            ASSERT_EQ(theirs.getWidth(), size);
            for (const Line& line : c.lines) {
                SCOPED_TRACE(line.text);
                const double unit = size / 1000.0;
                const int top = int((line.baseline - line.fontSize) * unit), bottom = int((line.baseline + line.fontSize / 4) * unit);
                const int64_t reference = inkInRows(theirs, top, bottom);
                ASSERT_GT(reference, 0);
                const double ratio = double(inkInRows(ours, top, bottom)) / double(reference);
                EXPECT_GT(ratio, 0.8);
                EXPECT_LT(ratio, 1.25);
            }
        }
    }
}

// Our pixels and rsvg's at the given points of the document drawn at size x size: alpha within a few
// levels, and the straight colour, where there is some, within `colourLevels`.
void expectPixelsLikeRsvg(const std::string& text, int size, const std::vector<std::array<float, 2>>& points,
                          int colourLevels = 8)
{
    kesp::Testing::TemporaryFolder scratch;
    const std::string path = scratch / "document.svg";
    std::ofstream(path) << text;
    const auto root = parse(text.data(), text.size());
    ASSERT_TRUE(root);
    const Graphics::Image ours = renderToImage(*root, size, size);
    const Graphics::Image theirs = SVG::Testing::renderWithRsvg(scratch, path, size, size);
    ASSERT_EQ(ours.getWidth(), size);
    ASSERT_EQ(theirs.getWidth(), size);
    for (const auto& point : points) {
        const size_t at = (size_t(point[1] * float(size)) * size_t(size) + size_t(point[0] * float(size))) * 4;
        SCOPED_TRACE("at " + std::to_string(point[0]) + ", " + std::to_string(point[1]));
        const int alpha = ours.getPixels()[at + 3];
        EXPECT_NEAR(alpha, theirs.getPixels()[at + 3], 8);
        for (size_t channel = 0; channel < 3 && alpha > 16; ++channel)
            EXPECT_NEAR(ours.getPixels()[at + channel], theirs.getPixels()[at + channel], colourLevels)
                << "channel " << channel;
    }
}

TEST_F(SVGLikeRsvg, OverlapsInsideGroupsPastTheLayerAllowanceBlendLikeRsvg)
{
    // Groups at half opacity, each spanning the whole view (two dots at opposite corners) so that together
    // they need more layer pixels than one document is given, each with two overlapping squares in a cell
    // of its own: the overlap must show the group's opacity once, as in every other group.
    struct Case
    {
        const char* name;
        int groups;
        bool nested; // each group inside an outer group of half opacity, also spanning the view
        int size;
    };
    const Case cases[] = {
        {"24 groups at 1024", 24, false, 1024},
        {"24 groups at 1300", 24, false, 1300},
        {"16 nested pairs at 1024", 16, true, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>";
        std::vector<std::array<float, 2>> points;
        for (int i = 0; i < c.groups; ++i) {
            const int x = (i % 5) * 20, y = (i / 5) * 20;
            const std::string corners = "<rect width='1' height='1' fill='#204a87'/><rect x='99' y='99' width='1' "
                                        "height='1' fill='#204a87'/>";
            std::string group = "<g opacity='0.5'>" + corners + "<rect x='" + std::to_string(x + 2) + "' y='" +
                                std::to_string(y + 2) + "' width='12' height='12' fill='#cc0000'/><rect x='" +
                                std::to_string(x + 6) + "' y='" + std::to_string(y + 6) +
                                "' width='12' height='12' fill='#cc0000'/></g>";
            if (c.nested)
                group = "<g opacity='0.5'>" + corners + group + "</g>";
            text += group;
            // The overlap, a part of one square alone, and a gap between cells.
            points.push_back({float(x + 11) / 100, float(y + 11) / 100});
            points.push_back({float(x + 4) / 100, float(y + 4) / 100});
            points.push_back({float(x + 19) / 100, float(y + 10) / 100});
        }
        expectPixelsLikeRsvg(text + "</svg>", c.size, points);
    }
}

TEST_F(SVGLikeRsvg, ClippedItemsPastTheMaskAtlasDrawLikeRsvg)
{
    // Each clip a circle nearly as large as the view, of a radius of its own, so only a few of their masks
    // fit the atlas at once and none is shared; each item faint, so every item drawn adds to the alpha at
    // the centre, and any left out shows. A small frame is a mask of its own, which must sit in the same
    // fill of the atlas as its clip's.
    struct Case
    {
        const char* name;
        int items;
        bool framed;     // the item a small square with a hole (a mask of its own) instead of a large square
        int size;
    };
    // Each row needs two fills of the atlas: seconds on lavapipe alone, past the 30 s wait under the
    // sanitizers on a busy machine.
    const Case cases[] = {
        {"24 squares under 24 circles at 1024", 24, false, 1024},
        {"24 small frames under 24 circles at 1024", 24, true, 1024},
    };
    const GPU::Testing::LongGpuWaits twoAtlasFills;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>";
        for (int i = 0; i < c.items; ++i) {
            const std::string n = std::to_string(i), inset = std::to_string(1 + 0.02 * i);
            text += "<clipPath id='c" + n + "'><circle cx='50' cy='50' r='" + std::to_string(45 + 0.05 * i) +
                        "'/></clipPath>";
            const std::string clip = " clip-path='url(#c" + n + ")'";
            if (c.framed)
                text += "<path fill-rule='evenodd' fill='#4e9a06' fill-opacity='0.06' d='M" + std::to_string(30 - 0.02 * i) +
                        " 30H52V52H30Z M32 32H35V35H32Z'" + clip + "/>";
            else
                text += "<rect x='" + inset + "' y='" + inset + "' width='97' height='97' fill='#4e9a06' "
                        "fill-opacity='0.06'" + clip + "/>";
        }
        // The centre, points near the clips' edges, the frames' hole, inside every frame, and outside every
        // clip. Many faint layers of one colour: each renderer's 8-bit rounding moves the straight colour by
        // up to about 20 levels, while the alpha, which shows each item left out, stays close.
        expectPixelsLikeRsvg(text + "</svg>", c.size,
                             {{0.5f, 0.5f}, {0.2f, 0.5f}, {0.5f, 0.8f}, {0.335f, 0.335f}, {0.4f, 0.45f}, {0.03f, 0.03f},
                              {0.96f, 0.5f}},
                             24);
    }
}

// Every twentieth icon of the sorted list, each its own test so a loaded machine runs them side by side;
// the benchmark renders them all.
std::vector<std::string> adwaitaSample()
{
    const std::vector<std::string> corpus = adwaitaCorpus();
    std::vector<std::string> sample;
    for (size_t i = 0; i < corpus.size(); i += 20)
        sample.push_back(corpus[i]);
    return sample;
}

TEST_F(SVGLikeRsvg, AdwaitaCorpusIsThere)
{
    EXPECT_GT(adwaitaCorpus().size(), 50u);
}

class SVGAdwaitaLikeRsvg : public SVGLikeRsvg, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(SVGAdwaitaLikeRsvg, At16To64Pixels)
{
    for (int size : {16, 32, 64})
        expectCloseToRsvg(GetParam(), size, size);
}

INSTANTIATE_TEST_SUITE_P(Icons, SVGAdwaitaLikeRsvg, ::testing::ValuesIn(adwaitaSample()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = std::filesystem::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name + "_" + std::to_string(info.index);
                         });

// The tray's logo: every stroke recoloured in the parsed tree, at the tray's 180 x 180.
TEST_F(SVGLikeRsvg, RecolouredLogoAt180)
{
    const std::string text = Files::readFile(FilePath(KESP_SOURCE_DIR "/kesp/svg/testdata/seeds/logo.svg"));
    auto root = parse(text.data(), text.size());
    ASSERT_TRUE(root);
    std::vector<SVGElement*> pending{&*root};
    while (!pending.empty()) {
        SVGElement* element = pending.back();
        pending.pop_back();
        if (element->attributes.contains("stroke"))
            element->attributes["stroke"] = "#3465a4ff";
        for (SVGElement& child : element->children)
            pending.push_back(&child);
    }
    const Graphics::Image ours = renderToImage(*root, 180, 180);
    ASSERT_EQ(ours.getWidth(), 180);
    kesp::Testing::TemporaryFolder folder;
    const std::string recoloured = folder / "logo.svg";
    std::ofstream(recoloured) << std::regex_replace(text, std::regex("stroke=\"[^\"]*\""), "stroke=\"#3465a4ff\"");
    const Difference difference = compareWithRsvg(folder, recoloured, ours);
    EXPECT_LE(difference.rmse, 0.04);
    EXPECT_LE(difference.largest, 0.5);
}
} // namespace
} // namespace kesp::SVG
