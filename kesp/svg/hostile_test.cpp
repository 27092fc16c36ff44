// Documents from anywhere: a deterministic mutation loop over the seed documents in testdata/seeds, each
// mutant parsed and every element's values read, so the sanitizer builds see any fault the readers have;
// the walker's budgets; and hostile documents rendered in a process of their own, whose peak memory and
// time are held to bounds.
#include "kesp/svg/rsvg_testing.h"
#include "kesp/svg/style.h"
#include "kesp/svg/svg_component.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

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
            if (const auto root = parse(mutant.data(), mutant.size())) {
                readEverything(*root);
                // Every tenth mutant is also walked, as a component would on each resize.
                if (round % 10 == 0) {
                    SVGComponent component;
                    component.setDocument(*root);
                    component.setBounds({0, 0, 64, 64});
                }
            }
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
// What a rebuild built, checked against the allowance of one rebuild.
void expectWithinBudget(const SVGComponent& component)
{
    int64_t points = 0;
    for (const UI::PathShape* shape : component.pathShapes)
        for (const auto& contour : shape->contours)
            points += int64_t(contour.points.size());
    EXPECT_LE(points, maxPathPoints);
    EXPECT_LE(component.clipRecords.size(), size_t(maxClipRecords));
    EXPECT_LE(component.shapes.size() + component.texts.size() + component.images.size(), size_t(maxBuiltElements));
}

std::unique_ptr<SVGComponent> walk(const std::string& text, float size = 256)
{
    auto component = std::make_unique<SVGComponent>();
    if (const auto root = parse(text.data(), text.size()))
        component->setDocument(*root);
    component->setBounds({0, 0, size, size});
    return component;
}

TEST(SVGHostileDocuments, FanOutAndNestingStopAtTheBudgets)
{
    std::string fanOut = "<svg viewBox='0 0 100 100'><defs><path id='l0' d='M0 0h1v1z' stroke='red'/>";
    for (int level = 1; level <= 8; ++level) {
        fanOut += "<g id='l" + std::to_string(level) + "'>";
        for (int i = 0; i < 10; ++i)
            fanOut += "<use href='#l" + std::to_string(level - 1) + "'/>";
        fanOut += "</g>";
    }
    // From the top, l8 is eight uses from the path and stops at the use limit; l7 reaches it.
    fanOut += "</defs><use href='#l7'/><use href='#l8'/></svg>";

    // Patterns whose tiles are filled with the pattern again: 256 tiles a level, 8 levels.
    const std::string patterns = "<svg viewBox='0 0 160 160'><pattern id='p' width='10' height='10' patternUnits='userSpaceOnUse'>"
                                 "<rect width='160' height='160' fill='url(#p)'/></pattern>"
                                 "<rect width='160' height='160' fill='url(#p)'/></svg>";

    std::string clipFanOut = "<svg viewBox='0 0 100 100'><path id='big' d='M0 0";
    for (int i = 0; i < 2000; ++i)
        clipFanOut += " L" + std::to_string(i % 97) + " " + std::to_string(i % 89);
    clipFanOut += "'/><clipPath id='c'>";
    for (int i = 0; i < 2000; ++i)
        clipFanOut += "<use href='#big'/>";
    clipFanOut += "</clipPath><rect width='10' height='10' clip-path='url(#c)'/></svg>";

    std::string uniqueClips = "<svg viewBox='0 0 100 100'><clipPath id='c'><circle r='5'/></clipPath>";
    for (int i = 0; i < 12000; ++i)
        uniqueClips += "<rect width='1' height='1' clip-path='url(#c)' transform='translate(" + std::to_string(i) + ")'/>";
    uniqueClips += "</svg>";

    const std::string dashes = "<svg viewBox='0 0 100 100'><circle cx='50' cy='50' r='40' fill='none' stroke='red' "
                               "stroke-dasharray='1e-30' stroke-width='30' stroke-linecap='round'/>"
                               "<path d='M0 0 L100 100' stroke='red' stroke-dasharray='0.001' stroke-linecap='round' "
                               "stroke-width='50'/></svg>";

    const std::string huge = "<svg viewBox='1e39 1e39 1e39 1e39' width='1e39'><g transform='scale(1e38)'>"
                             "<rect x='1e39' width='1e38' height='1e38' rx='1e38' stroke='red' stroke-width='1e38'/>"
                             "<circle r='1e38' stroke-dasharray='1e38 1e-38'/><text font-size='1e30' x='1e38'>x</text>"
                             "<pattern id='q' width='1e38' height='1e-38' patternUnits='userSpaceOnUse'><rect/></pattern>"
                             "<ellipse rx='1e38' ry='1e38' fill='url(#q)'/></g></svg>";

    for (const std::string* text : std::initializer_list<const std::string*>{&fanOut, &patterns, &clipFanOut, &uniqueClips, &dashes, &huge}) {
        SCOPED_TRACE(text->substr(0, 120));
        const auto component = walk(*text);
        expectWithinBudget(*component);
    }
    // The fan-out reaches the element budget long before its 2 × 10^8 uses.
    EXPECT_GT(walk(fanOut)->shapes.size(), 1000u);
}

TEST(SVGHostileDocuments, DeepTreesStopAtTheNestingLimit)
{
    // Built by hand: the reader itself never nests this deep.
    SVGElement root;
    root.tag = "svg";
    SVGElement* at = &root;
    for (int level = 0; level < 400; ++level) {
        at->children.emplace_back();
        at = &at->children.back();
        at->tag = "g";
        at->children.push_back({"rect", {{"width", "5"}, {"height", "5"}}, {}, {}});
    }
    SVGComponent component;
    component.setDocument(root);
    component.setBounds({0, 0, 10, 10});
    // The rectangle of group k is built at level k + 2 (the root is level 1): levels 3 to the limit draw.
    EXPECT_EQ(component.shapes.size(), size_t(maxBuildNesting - 2));
    // Taken apart level by level: the tree's own destructor recurses.
    while (!root.children.empty()) {
        SVGElement next = std::move(root.children.front());
        root = std::move(next);
    }

    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<g>";
    nested += "<rect width='1' height='1'/>";
    const auto deep = walk("<svg>" + nested + "</svg>");
    expectWithinBudget(*deep);
}

TEST(SVGHostileDocuments, CutDocumentsWalkWithoutFault)
{
    const std::filesystem::path seeds = std::filesystem::path(KESP_SOURCE_DIR) / "kesp/svg/testdata/seeds";
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        const std::string seed = Files::readFile(FilePath(entry.path().string()));
        SCOPED_TRACE(entry.path().filename().string());
        size_t drawn = 0;
        for (size_t length = 0; length <= seed.size(); ++length) {
            const auto component = walk(seed.substr(0, length), 32);
            drawn = component->commands.size();
        }
        EXPECT_GT(drawn, 0u);
    }
}

// ---- Rendering hostile documents ----

std::string repeated(int count, const std::function<std::string(int)>& element)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += element(i);
    return text;
}

std::string opacityGroups()
{
    return "<svg viewBox='0 0 100 100'>" +
           repeated(120, [](int) { return "<g opacity='.05'><rect width='100' height='100' fill='#3465a4'/></g>"; }) +
           "</svg>";
}

// Digits of an em twenty times the view: the view sees the left edge of the first one's ring.
std::string hugeDigits()
{
    return "<svg viewBox='0 0 100 100' font-family='DejaVu Sans'><text x='-100' y='790' font-size='2048'>" +
           repeated(8000, [](int i) { return std::to_string(i % 10); }) + "</text></svg>";
}

// The same edge, forty deep at each of fifty places.
std::string manyHugeTexts()
{
    return "<svg viewBox='0 0 100 100' font-family='DejaVu Sans'>" + repeated(2000, [](int i) {
               return "<text x='" + std::to_string(i % 50 - 100) + "' y='790' font-size='2048'>0123456789</text>";
           }) + "</svg>";
}

// A size a line, each line lower: the first few dozen sizes fill the view, the rest are below it.
std::string manyTextSizes()
{
    return "<svg viewBox='0 0 100 100' font-family='DejaVu Sans'>" + repeated(2000, [](int i) {
               return "<text y='" + std::to_string(10 + 3 * i) + "' font-size='" + std::to_string(20 + i) + "'>Wg" +
                      std::to_string(i) + "</text>";
           }) + "</svg>";
}

// Combining marks of no advance stacked on one letter: every mark draws its whole glyph on the same spot.
std::string stackedMarks()
{
    return "<svg viewBox='0 0 100 100' font-family='DejaVu Sans'><text x='5' y='30' font-size='20'>ok</text>"
           "<text x='30' y='80' font-size='60'>x" +
           repeated(20000, [](int) { return "\xcc\xb8"; }) + "</text></svg>";
}

// Sixty lines of ordinary words, each running past the right edge: thousands of glyphs of a few shapes.
std::string longLines()
{
    static const char* const words[] = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "while",
                                        "seven", "wizards", "hex", "bold", "jackdaws"};
    std::mt19937 random(7);
    return "<svg viewBox='0 0 100 100' font-family='DejaVu Sans' font-size='1.6'>" + repeated(60, [&](int line) {
               std::string text = "<text x='1' y='" + std::to_string(2 + line * 1.65) + "'>";
               for (int word = 0; word < 40; ++word)
                   text += std::string(words[random() % std::size(words)]) + " ";
               return text + "</text>";
           }) + "</svg>";
}

std::string longArcPath()
{
    return "<svg viewBox='0 0 100 100'><path fill='#c00' d='M50 50" +
           repeated(300000, [](int) { return "a40 40 0 1 1 1 0"; }) + "'/></svg>";
}

std::string distinctCircleClips()
{
    return "<svg viewBox='0 0 100 100'>" + repeated(100, [](int i) {
               const std::string n = std::to_string(i);
               return "<clipPath id='c" + n + "'><circle cx='50' cy='50' r='" + std::to_string(45 + 0.01 * i) +
                      "'/></clipPath><rect width='100' height='100' fill='#4e9a06' fill-opacity='.05' clip-path='url(#c" +
                      n + ")'/>";
           }) + "</svg>";
}

std::string fileText(const char* name)
{
    return Files::readFile(FilePath(std::string(KESP_SOURCE_DIR "/kesp/svg/testdata/hostile/") + name));
}

std::vector<std::string> ownEnvironment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer holds up to 256 MB of freed memory aside to catch late uses, which a renderer that frees
    // and allocates its masks over and over fills several times over: the probe's peak is then the
    // sanitizer's, not the renderer's.
    const auto options = std::find_if(entries.begin(), entries.end(),
                                      [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    if (options == entries.end())
        entries.emplace_back("ASAN_OPTIONS=quarantine_size_mb=0");
    else
        *options += ":quarantine_size_mb=0";
#endif
    return entries;
}

struct HostileRow
{
    const char* name;
    std::string (*make)();
    int64_t peakMegabytes; // at either size
    bool draws;            // false: the document is over a budget as a whole and draws nothing
    bool bothSizes = true; // false: what it costs does not depend on the size, 300 pixels suffice
    int centreAlpha = -1;  // what the centre pixel's alpha must be when every item draws; -1 not known
    bool likeRsvg = false; // at 300 pixels, covers each part of the view as rsvg-convert does
    // How far each part's mean alpha may be from rsvg-convert's. Glyph outlines are rasterised by different
    // libraries: their edges differ by a few levels, and by more where many glyphs stack their edges or
    // where a glyph is its bitmap scaled up many times.
    double cellLevels = 6;
    // rsvg-convert's rendering at 300 pixels, stored for documents it takes minutes over; run live when
    // none. Each was made once from the row's document written to a file:
    //   rsvg-convert -w 300 -h 300 -o <name>.rsvg300.png <file>   (librsvg 2.54.7)
    const char* reference = nullptr;
};

// Bounds well above what each needs and well below what the renderer took without its budgets; the
// rendering process itself takes about 130 MB.
const HostileRow hostileRows[] = {
    // Every one of 120 groups at 5 %: blending in 8 bits adds 5 % of what is left, rounded, so the alpha
    // stops near 246 where less than ten levels are left; the groups that fit their layer allowance alone
    // give about 143.
    {"opacity_groups", opacityGroups, 300, true, true, 246},
    // Six PNGs of 8192 x 8192, past what a decoded file may have: none is decoded, so nothing is drawn.
    {"embedded_images", [] { return fileText("images.svg"); }, 300, false, false},
    {"huge_digits", hugeDigits, 300, true, true, -1, true, 10, "huge_digits.rsvg300.png"},
    {"many_huge_texts", manyHugeTexts, 450, true, true, -1, true, 10, "many_huge_texts.rsvg300.png"},
    {"many_text_sizes", manyTextSizes, 450, true, true, -1, true, 6, "many_text_sizes.rsvg300.png"},
    {"stacked_marks", stackedMarks, 450, true, true, -1, true, 10},
    {"long_lines", longLines, 300, true, true, -1, true},
    {"long_arc_path", longArcPath, 300, false},
    // 100 clipped items at 5 %, stopping near 246 as above; those whose clips fit the atlas at once give 145.
    {"distinct_circle_clips", distinctCircleClips, 300, true, true, 246},
};

// AddressSanitizer adds its shadow and allocator to what the probe holds, and runs it several times slower.
#ifdef __SANITIZE_ADDRESS__
constexpr int64_t sanitizerFactor = 2, sanitizerAllowance = 512, secondsBound = 120;
#else
constexpr int64_t sanitizerFactor = 1, sanitizerAllowance = 0, secondsBound = 40;
#endif

class SVGHostileRendering : public ::testing::TestWithParam<HostileRow>
{
};

// The mean alpha of each cell of a grid over ours and over rsvg-convert's rendering: a glyph, a word or a
// line left out, or drawn elsewhere, moves its cell's mean.
void expectCoverageLikeRsvg(const Graphics::Image& theirs, const std::string& ours, int size, double cellLevels)
{
    ASSERT_EQ(theirs.getWidth(), size);
    ASSERT_EQ(theirs.getHeight(), size);
    ASSERT_EQ(ours.size(), size_t(size) * size_t(size) * 4);
    constexpr int cells = 6;
    const auto& reference = theirs.getPixels();
    double oursTotal = 0, theirsTotal = 0;
    for (int cellY = 0; cellY < cells; ++cellY)
        for (int cellX = 0; cellX < cells; ++cellX) {
            double oursSum = 0, theirsSum = 0, count = 0;
            for (int y = cellY * size / cells; y < (cellY + 1) * size / cells; ++y)
                for (int x = cellX * size / cells; x < (cellX + 1) * size / cells; ++x) {
                    const size_t alpha = (size_t(y) * size_t(size) + size_t(x)) * 4 + 3;
                    oursSum += uint8_t(ours[alpha]);
                    theirsSum += reference[alpha];
                    ++count;
                }
            oursTotal += oursSum;
            theirsTotal += theirsSum;
            EXPECT_NEAR(oursSum / count, theirsSum / count, cellLevels) << "cell " << cellX << ", " << cellY;
        }
    EXPECT_GT(theirsTotal, 0);
    EXPECT_NEAR(oursTotal / theirsTotal, 1, 0.1);
}

TEST_P(SVGHostileRendering, FinishesWithinItsMemoryBound)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string path = folder / "hostile.svg";
    Files::writeFile(path, GetParam().make());
    for (int size : {300, 1024}) {
        if (size != 300 && !GetParam().bothSizes)
            continue;
        SCOPED_TRACE(size);
        // This process's environment: the test home, and the sanitizer options of the sanitizer build.
        // The probe's watchdog ends it a while after the bound (exit status 128 + SIGALRM).
        const bool compared = GetParam().likeRsvg && size == 300;
        const std::string image = folder / "ours.rgba";
        std::vector<std::string> command{SVG_RENDER_PROBE_PATH, path, std::to_string(size), std::to_string(size),
                                         std::to_string(secondsBound + 30)};
        if (compared)
            command.push_back(image);
        const auto run = kesp::Testing::runToEnd(command, ownEnvironment());
        ASSERT_EQ(run.code, 0) << run.err;
        // The figures are the last line; log lines may come before them.
        const size_t lastLine = run.out.find_last_of('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
        std::istringstream fields(lastLine == std::string::npos ? run.out : run.out.substr(lastLine + 1));
        int64_t peakKilobytes = 0, milliseconds = 0, drawn = 0, centreAlpha = 0;
        ASSERT_TRUE(fields >> peakKilobytes >> milliseconds >> drawn >> centreAlpha) << run.out;
        EXPECT_LE(peakKilobytes, (GetParam().peakMegabytes * sanitizerFactor + sanitizerAllowance) * 1024)
            << milliseconds << " ms";
        // Far above the few seconds the slowest row takes, so a loaded machine passes too; far below the
        // minutes these documents took before their allowances.
        EXPECT_LE(milliseconds, secondsBound * 1000);
        EXPECT_EQ(drawn > 0, GetParam().draws);
        if (GetParam().centreAlpha >= 0) {
            EXPECT_NEAR(centreAlpha, GetParam().centreAlpha, 2);
        }
        if (compared) {
            Graphics::Image theirs;
            if (GetParam().reference) {
                const std::string png = fileText(GetParam().reference);
                theirs = Graphics::Image::decode(reinterpret_cast<const uint8_t*>(png.data()), int(png.size()), nullptr);
            } else {
                theirs = Testing::renderWithRsvg(folder, path, size, size);
            }
            expectCoverageLikeRsvg(theirs, Files::readFile(FilePath(image)), size, GetParam().cellLevels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SVGHostileRendering, ::testing::ValuesIn(hostileRows),
                         [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });
} // namespace
} // namespace kesp::SVG
