// Documents from anywhere: a deterministic mutation loop over the seed documents in testdata/seeds, each
// mutant parsed and every element's values read, so the sanitizer builds see any fault the readers have.
#include "kesp/svg/style.h"

#include "kesp/core/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace kesp::SVG
{
namespace
{
// Reads every value of every element, as a walker would, with an explicit stack.
size_t readEverything(const SVGElement& root)
{
    size_t points = 0;
    std::vector<std::pair<const SVGElement*, Style>> pending{{&root, Style()}};
    while (!pending.empty()) {
        auto [element, style] = std::move(pending.back());
        pending.pop_back();
        applyPresentationAttributes(style, *element);
        for (const auto& [name, value] : element->attributes) {
            if (name == "d") {
                GPUWidgets::Path path;
                parsePathData(value, path);
                for (const auto& contour : path.contours)
                    points += contour.points.size();
            }
            parseAspectRatio(value);
            parseColour(value);
            lengthAttribute(*element, name, style.viewportSize, LengthAxis::diagonal, 0);
        }
        hrefTarget(*element);
        for (const SVGElement& child : element->children)
            pending.emplace_back(&child, style);
    }
    return points;
}

std::string mutate(std::string text, std::mt19937& random)
{
    static const char* const insertions[] = {"<g>", "</", "1e39", "-.", "\"", "'", "url(#", "<!--", "<?", ">", "A", "%", "\0"};
    const int edits = 1 + int(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const size_t at = random() % text.size();
        switch (random() % 4) {
        case 0:
            text[at] = char(random() % 256);
            break;
        case 1:
            text.erase(at, 1 + random() % 16);
            break;
        case 2:
            text.insert(at, insertions[random() % std::size(insertions)]);
            break;
        case 3:
            text.resize(at);
            break;
        }
    }
    return text;
}

TEST(SVGHostileDocuments, MutatedSeedsReadWithoutFault)
{
    const std::filesystem::path seeds = std::filesystem::path(KESP_SOURCE_DIR) / "kesp/svg/testdata/seeds";
    size_t seedCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        const std::string seed = Files::readFile(FilePath(entry.path().string()));
        SCOPED_TRACE(entry.path().filename().string());
        const auto whole = parse(seed.data(), seed.size());
        ASSERT_TRUE(whole);
        EXPECT_GT(readEverything(*whole), 0u);
        std::mt19937 random(1234);
        for (int round = 0; round < 10000; ++round) {
            const std::string mutant = mutate(seed, random);
            if (const auto root = parse(mutant.data(), mutant.size()))
                readEverything(*root);
        }
        ++seedCount;
    }
    EXPECT_GE(seedCount, 2u);
}

TEST(SVGHostileDocuments, HugeNumbersEverywhereStayFinite)
{
    const std::string text = "<svg viewBox='1e39 1e39 1e39 1e39' width='1e39' style='stroke-width: 1e39; font-size: 1e30'>"
                             "<path d='M1e39 1e39 L1e38 1e38 Q1e38 -1e38 1e38 1e38 A1e38 1e38 1e39 1 1 -1e38 1e38 "
                             "C1e38 1e38 -1e38 -1e38 0 0z' transform='scale(1e38) translate(1e39)'"
                             " stroke-dasharray='1e-30 1e-30' fill-opacity='1e39'/></svg>";
    const auto root = parse(text.data(), text.size());
    ASSERT_TRUE(root);
    Style style;
    applyPresentationAttributes(style, *root);
    EXPECT_EQ(style.strokeWidth, 1);
    EXPECT_EQ(style.fontSize, 1e30f);
    ASSERT_EQ(root->children.size(), 1u);
    applyPresentationAttributes(style, root->children[0]);
    EXPECT_EQ(style.fillOpacity, 1);
    EXPECT_EQ(style.transform, (GPUWidgets::Affine{1e38f, 0, 0, 1e38f, 0, 0}));
    GPUWidgets::Path path;
    parsePathData(root->children[0].attributes.at("d"), path);
    ASSERT_EQ(path.contours.size(), 1u);
    // Two lines, then a quadratic, an arc of at most eight cubics and a cubic, each of at most 512 pieces.
    EXPECT_LE(path.contours[0].points.size(), 3u + 10u * 512u);
}
} // namespace
} // namespace kesp::SVG
