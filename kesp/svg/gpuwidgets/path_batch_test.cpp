// The compute coverage rasteriser on lavapipe, into both atlas formats: hand-computed masks, a processor
// reference of exact area coverage in double precision, and Cairo filling and stroking the same paths.
#include "kesp/svg/gpuwidgets/path_batch.h"

#include "kesp/gpu/frame.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/svg/gpuwidgets/cairo_reference_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace kesp::GPUWidgets
{
namespace
{
using GPU::PixelFormat;
using GPU::Testing::GpuTest;
using Testing::compareWithReference;
using Testing::fillWithCairo;
using Testing::Mask;
using Testing::Placement;

constexpr PixelFormat atlasFormats[] = {PixelFormat::R8Unorm, PixelFormat::RGBA8Unorm};

struct Shape
{
    std::vector<Contour> contours;
    bool evenOdd = false;
    float scale = 1;
};

Contour rectangle(float x0, float y0, float x1, float y1, bool clockwise = true)
{
    Contour c{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true};
    if (!clockwise)
        std::reverse(c.points.begin(), c.points.end());
    return c;
}

// Exact area coverage of one pixel by the filled contours, in double: the signed area right of every
// edge within the pixel's row, summed and mapped by the fill rule. No tiles, cells or prefix sums.
double referenceCoverage(const EncodedPath& encoded, int px, int py)
{
    double acc = 0;
    for (size_t i = 0; i < encoded.segments.size(); i += 4)
    {
        const double x0 = encoded.segments[i] - px, y0 = encoded.segments[i + 1] - py;
        const double x1 = encoded.segments[i + 2] - px, y1 = encoded.segments[i + 3] - py;
        const double ya = std::clamp(std::min(y0, y1), 0.0, 1.0), yb = std::clamp(std::max(y0, y1), 0.0, 1.0);
        if (!(yb > ya))
            continue;
        const double xa = x0 + (ya - y0) / (y1 - y0) * (x1 - x0), xb = x0 + (yb - y0) / (y1 - y0) * (x1 - x0);
        auto integral = [](double v)
        { return std::pow(std::clamp(v, 0.0, 1.0), 2) / 2 + std::max(v - 1, 0.0); };
        const double average =
            std::abs(xb - xa) < 1e-9 ? std::clamp(xa, 0.0, 1.0) : (integral(xb) - integral(xa)) / (xb - xa);
        acc += (y1 > y0 ? 1 : -1) * (yb - ya) * (1 - average);
    }
    if (encoded.evenOdd)
    {
        const double f = std::fmod(std::abs(acc), 2.0);
        return std::min(f, 2 - f);
    }
    return std::min(std::abs(acc), 1.0);
}

Mask referenceMask(const EncodedPath& encoded)
{
    Mask mask{encoded.pixelWidth, encoded.pixelHeight, {}};
    for (int y = 0; y < mask.height; ++y)
        for (int x = 0; x < mask.width; ++x)
            mask.values.push_back(float(referenceCoverage(encoded, x, y)));
    return mask;
}

Mask cairoMask(const Shape& shape, const EncodedPath& encoded)
{
    return fillWithCairo(shape.contours, encoded.pixelWidth, encoded.pixelHeight, shape.evenOdd,
                         Placement{shape.scale, {encoded.bounds[0], encoded.bounds[1]}});
}

// Pixels that differ from the reference by more than the tolerance, with the first one named.
std::optional<std::string> compareExactly(const Mask& ours, const Mask& reference, float tolerance)
{
    int failures = 0;
    std::optional<std::string> first;
    for (int y = 0; y < reference.height; ++y)
        for (int x = 0; x < reference.width; ++x)
            if (std::abs(ours.at(x, y) - reference.at(x, y)) > tolerance)
            {
                if (!first)
                    first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                            std::to_string(ours.at(x, y)) + ", the reference " +
                            std::to_string(reference.at(x, y));
                ++failures;
            }
    if (first)
        *first += "; " + std::to_string(failures) + " pixels differ";
    return first;
}

class PathBatchTest : public GpuTest
{
protected:
    void TearDown() override
    {
        forceRGBA8LayerFormatForTesting(false);
        GpuTest::TearDown();
    }

    // Encodes the shapes, lays their regions out side by side in an atlas of the format (filled with a
    // marker value first, so unwritten pixels show), rasterises them in one frame and reads each back.
    std::vector<Mask> rasterise(const std::vector<Shape>& shapes, PixelFormat format)
    {
        encoded.assign(shapes.size(), EncodedPath{});
        int32_t width = 1, height = 1;
        for (size_t i = 0; i < shapes.size(); ++i)
        {
            encoded[i].scale = shapes[i].scale;
            EXPECT_EQ(encoded[i].encode(shapes[i].contours, shapes[i].evenOdd ? 1 : 0),
                      EncodeOutcome::encoded);
            encoded[i].atlasOrigin = {width, 1};
            width += encoded[i].pixelWidth + 1;
            height = std::max(height, encoded[i].pixelHeight + 2);
        }
        GPU::TextureDescriptor descriptor;
        descriptor.width = width;
        descriptor.height = height;
        descriptor.format = format;
        descriptor.shaderWrite = true;
        const int channels = format == PixelFormat::R8Unorm ? 1 : 4;
        const std::vector<uint8_t> marked(size_t(width * height * channels), 77);
        GPU::Texture atlas(device, descriptor, marked.data());
        batch.reset(&atlas);
        for (const auto& path : encoded)
            EXPECT_TRUE(batch.add(path));
        {
            GPU::Frame frame(device, GPU::OffscreenTarget{}, 1.0f);
            auto pass = frame.beginComputePass();
            batch.encodeCoverage(pass);
            passDispatches = pass.dispatchCount();
        }
        const auto pixels = atlas.readPixels();
        std::vector<Mask> masks;
        for (const auto& path : encoded)
        {
            Mask mask{path.pixelWidth, path.pixelHeight, {}};
            for (int y = 0; y < mask.height; ++y)
                for (int x = 0; x < mask.width; ++x)
                {
                    const size_t at = size_t((y + path.atlasOrigin[1]) * width + x + path.atlasOrigin[0]) *
                                      size_t(channels);
                    for (int c = 1; c < channels; ++c)
                        EXPECT_EQ(pixels[at + size_t(c)], pixels[at]) << "channel " << c;
                    mask.values.push_back(pixels[at] / 255.0f);
                }
            masks.push_back(std::move(mask));
        }
        // Outside the regions the marker stays.
        EXPECT_EQ(pixels[0], 77);
        return masks;
    }

    // Both references for every shape: the processor's within 1/255, Cairo's within the edge bound.
    // Accumulated signed area is exact where one edge crosses a pixel; where an even-odd outline crosses
    // itself or a star's tip meets in one pixel it differs from Cairo's 15 sampled sub-rows, on a few
    // edge pixels.
    void expectMatchesReferences(const std::vector<Shape>& shapes, PixelFormat format)
    {
        const auto masks = rasterise(shapes, format);
        for (size_t i = 0; i < shapes.size(); ++i)
        {
            SCOPED_TRACE("shape " + std::to_string(i));
            EXPECT_EQ(compareExactly(masks[i], referenceMask(encoded[i]), 1.0f / 255 + 1e-4f), std::nullopt);
            EXPECT_EQ(compareWithReference(masks[i], cairoMask(shapes[i], encoded[i]), {0.02, 0.45f}),
                      std::nullopt);
        }
    }

    uint32_t entryTotal()
    {
        uint32_t total = 0;
        std::memcpy(&total,
                    static_cast<const uint8_t*>(batch.tileOffsetBuffer->contents()) + batch.tileCount * 4, 4);
        return total;
    }

    PathBatch batch;
    std::vector<EncodedPath> encoded;
    int32_t passDispatches = 0;
};

TEST_F(PathBatchTest, LayerFormatFollowsTheDeviceAndTheTestSwitch)
{
    EXPECT_EQ(layerTextureFormat(), PixelFormat::R8Unorm);
    forceRGBA8LayerFormatForTesting(true);
    EXPECT_EQ(layerTextureFormat(), PixelFormat::RGBA8Unorm);
}

TEST_F(PathBatchTest, PixelAlignedAndHalfShiftedSquaresCoverExactly)
{
    for (const auto format : atlasFormats)
    {
        SCOPED_TRACE(int(format));
        const auto masks =
            rasterise({{{rectangle(10, 10, 20, 20)}}, {{rectangle(10.5f, 10.5f, 20.5f, 20.5f)}}}, format);
        ASSERT_EQ(masks[0].width, 12);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x)
                ASSERT_EQ(masks[0].at(x, y), x >= 1 && x <= 10 && y >= 1 && y <= 10 ? 1.0f : 0.0f)
                    << x << ", " << y;
        ASSERT_EQ(masks[1].width, 13);
        auto axis = [](int i) { return i == 1 || i == 11 ? 0.5f : i >= 2 && i <= 10 ? 1.0f : 0.0f; };
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 13; ++x)
                ASSERT_NEAR(masks[1].at(x, y), axis(x) * axis(y), 0.5f / 255 + 1e-4f) << x << ", " << y;
        EXPECT_EQ(passDispatches, 6);
        EXPECT_EQ(batch.dispatchCount, 6);
        EXPECT_EQ(batch.uploadCount, 5);
    }
}

TEST_F(PathBatchTest, NestedSquaresFollowTheFillRuleAndOrientation)
{
    struct Case
    {
        const char* name;
        bool innerClockwise;
        bool evenOdd;
        float middle;
    };
    const Case cases[] = {
        {"same orientation, non-zero", true, false, 1},
        {"same orientation, even-odd", true, true, 0},
        {"opposite orientation, non-zero", false, false, 0},
        {"opposite orientation, even-odd", false, true, 0},
    };
    for (const auto format : atlasFormats)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(int(format)));
            const Shape shape{{rectangle(0, 0, 30, 30), rectangle(10, 10, 20, 20, c.innerClockwise)},
                              c.evenOdd};
            const auto masks = rasterise({shape}, format);
            EXPECT_EQ(masks[0].at(16, 16), c.middle);
            EXPECT_EQ(masks[0].at(5, 5), 1.0f);
            EXPECT_EQ(compareExactly(masks[0], referenceMask(encoded[0]), 1.0f / 255), std::nullopt);
        }
}

TEST_F(PathBatchTest, EdgesOnTileBoundariesAndEmptyTileColumnsCoverThroughTheCells)
{
    // Vertical edges at pixel x = 16 and 32 (the one-point contour pins the origin): no tile entries.
    const Shape onBoundaries{{Contour{{{0, 0}}, false}, rectangle(15, 2, 31, 12)}};
    const auto boundaryMask = rasterise({onBoundaries}, PixelFormat::R8Unorm)[0];
    EXPECT_EQ(entryTotal(), 0u);
    for (int x = 0; x < boundaryMask.width; ++x)
        EXPECT_EQ(boundaryMask.at(x, 5), x >= 16 && x < 32 ? 1.0f : 0.0f) << x;

    // 100 pixels wide: only the two edge tiles hold a segment.
    const auto wide = rasterise({{{rectangle(0, 0, 100, 5)}}}, PixelFormat::R8Unorm)[0];
    EXPECT_EQ(entryTotal(), 2u);
    for (int x = 1; x <= 100; ++x)
        ASSERT_EQ(wide.at(x, 3), 1.0f) << x;
    EXPECT_EQ(wide.at(0, 3), 0.0f);
    EXPECT_EQ(wide.at(101, 3), 0.0f);
}

// Stars, spirals and glyph-like outlines of up to 1,000 segments, several paths per frame, so every path
// must also find its own record.
std::vector<Shape> randomShapes(uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    std::vector<Shape> shapes;
    for (int k = 0; k < 3; ++k)
    {
        Contour star{{}, true};
        const int points = 5 + int(unit(random) * 40);
        const float outer = 10 + unit(random) * 50, inner = outer * (0.2f + unit(random) * 0.5f);
        const float cx = outer + 2 + unit(random) * 3, cy = outer + 1 + unit(random) * 3;
        for (int i = 0; i < 2 * points; ++i)
        {
            const double a = std::numbers::pi * i / points;
            const float r = i % 2 ? inner : outer;
            star.points.push_back({float(cx + r * std::cos(a)), float(cy + r * std::sin(a))});
        }
        shapes.push_back({{star}, k == 1, 0.5f + unit(random) * 1.5f});

        Path spiral;
        spiral.moveTo({60, 60});
        const int turns = 200 + int(unit(random) * 800);
        for (int i = 0; i < turns; ++i)
        {
            const double a = i * 0.11, r = 2 + i * 0.055;
            spiral.lineTo({float(60 + r * std::cos(a)), float(60 + r * std::sin(a))});
        }
        shapes.push_back({spiral.contours, k == 2, 1});

        Path glyph(0.02f); // an "o" with a counter, drawn with curves like a font outline
        glyph.addEllipse({2, 2, 20 + unit(random) * 10, 30});
        glyph.moveTo({8, 16});
        glyph.cubicTo({8, 30}, {18, 30}, {18, 16});
        glyph.cubicTo({18, 4}, {8, 4}, {8, 16});
        glyph.addRoundedRect({30, 2, 6, 30}, 2.5f);
        shapes.push_back({glyph.contours, k == 0, 0.75f + unit(random)});
    }
    return shapes;
}

TEST_F(PathBatchTest, RandomPathsMatchTheProcessorReferenceAndCairo)
{
    for (const uint32_t seed : {1u, 2u, 3u})
        for (const auto format : atlasFormats)
        {
            SCOPED_TRACE("seed " + std::to_string(seed) + " format " + std::to_string(int(format)));
            expectMatchesReferences(randomShapes(seed), format);
        }
}

TEST_F(PathBatchTest, StrokesAndFillsMatchCairo)
{
    const Path zigzag = Testing::zigzag(), curve = Testing::closedCurve();

    for (const float scale : {1.0f, 2.0f})
    {
        std::vector<Shape> shapes;
        std::vector<std::pair<Path, std::pair<StrokeStyle, DashPattern>>> strokes;
        for (const Path* source : {&zigzag, &curve})
            for (const auto cap : {LineCap::butt, LineCap::round, LineCap::square})
                for (const auto join : {LineJoin::miter, LineJoin::round, LineJoin::bevel})
                    for (const bool dashed : {false, true})
                    {
                        Path path = *source;
                        path.tolerance = 0.05f / scale;
                        const StrokeStyle style{4, cap, join, 4};
                        // Starting in a gap and ending no dash within a half-width of a corner (see the
                        // geometry tests: there Cairo joins dashes and draws round joins as wedges).
                        const DashPattern dashes{dashed ? std::vector<float>{9, 5} : std::vector<float>{},
                                                 10};
                        shapes.push_back({strokePath(dashPath(path, dashes), style).contours, false, scale});
                        strokes.push_back({path, {style, dashes}});
                    }
        shapes.push_back({curve.contours, true, scale});
        const auto masks = rasterise(shapes, PixelFormat::R8Unorm);
        for (size_t i = 0; i < strokes.size(); ++i)
        {
            SCOPED_TRACE("scale " + std::to_string(scale) + " stroke " + std::to_string(i));
            const auto& e = encoded[i];
            const auto reference = Testing::strokeWithCairo(
                strokes[i].first, strokes[i].second.first, strokes[i].second.second, e.pixelWidth,
                e.pixelHeight, Placement{scale, {e.bounds[0], e.bounds[1]}});
            EXPECT_EQ(compareExactly(masks[i], referenceMask(e), 1.0f / 255 + 1e-4f), std::nullopt);
            // Where two pieces overlap on an edge pixel their areas add before the clamp to 1, so the
            // inner side of a join comes out darker than the union Cairo draws: up to 0.43 on a few
            // percent of the edge pixels, never in flat areas.
            EXPECT_EQ(compareWithReference(masks[i], reference, {0.1, 0.5f}), std::nullopt);
            // Overlapping pieces add winding, never coverage above 1.
            EXPECT_LE(*std::max_element(masks[i].values.begin(), masks[i].values.end()), 1.0f);
        }
        EXPECT_EQ(compareWithReference(masks.back(), cairoMask(shapes.back(), encoded.back()), {0.02, 0.45f}),
                  std::nullopt);
    }
}

TEST_F(PathBatchTest, DispatchCountFollowsTheTileCount)
{
    GPU::TextureDescriptor descriptor;
    descriptor.width = 600;
    descriptor.height = 600;
    descriptor.format = PixelFormat::R8Unorm;
    descriptor.shaderWrite = true;
    GPU::Texture atlas(device, descriptor, nullptr);
    struct Case
    {
        const char* name;
        float side; // a square from the origin: (side + 2) pixels a side
        int32_t tiles;
        int32_t dispatches;
    };
    const Case cases[] = {
        {"no paths", 0, 0, 0},
        {"one tiny path", 1, 1, 6},
        {"1,023 tiles", 0, 1023, 6},
        {"1,024 tiles", 510, 1024, 8},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        batch.reset(&atlas);
        EncodedPath path;
        if (c.side > 0)
        {
            ASSERT_EQ(path.encode({rectangle(0, 0, c.side, c.side)}, 0), EncodeOutcome::encoded);
            ASSERT_TRUE(batch.add(path));
        }
        else if (c.tiles > 0) // 31 x 33 tiles
        {
            ASSERT_EQ(path.encode({rectangle(0, 0, 494, 526)}, 0), EncodeOutcome::encoded);
            ASSERT_TRUE(batch.add(path));
        }
        EXPECT_EQ(batch.tileCount, c.tiles);
        GPU::Frame frame(device, GPU::OffscreenTarget{}, 1.0f);
        auto pass = frame.beginComputePass();
        batch.encodeCoverage(pass);
        EXPECT_EQ(pass.dispatchCount(), c.dispatches);
        EXPECT_EQ(batch.dispatchCount, c.dispatches);
    }
}

TEST_F(PathBatchTest, SecondPathGetsTheOffsetsAfterTheFirst)
{
    GPU::Texture atlas;
    batch.reset(&atlas);
    EncodedPath first, second;
    ASSERT_EQ(first.encode({rectangle(0, 0, 40, 20)}, 0), EncodeOutcome::encoded); // 42 x 22: 3 x 2 tiles
    second.atlasOrigin = {50, 60};
    ASSERT_EQ(second.encode({rectangle(0, 0, 5, 5)}, 1), EncodeOutcome::encoded);
    ASSERT_TRUE(batch.add(first));
    ASSERT_TRUE(batch.add(second));
    EXPECT_EQ(std::vector<float>(batch.records.begin() + 8, batch.records.end()),
              (std::vector<float>{22 * 3, 7, 7, 6, 1, 50, 60, 0}));
    EXPECT_EQ(batch.pathSegmentStarts, (std::vector<float>{0, 2}));
    EXPECT_EQ(batch.pathRowStarts, (std::vector<float>{0, 22}));
    EXPECT_EQ(batch.pathBlockStarts, (std::vector<float>{0, 6 * 3}));
    EXPECT_EQ(batch.entryCapacity, first.entryEstimate + second.entryEstimate);

    EncodedPath empty; // encoded at scale 0: ignored, not refused
    empty.scale = 0;
    ASSERT_EQ(empty.encode({rectangle(0, 0, 5, 5)}, 0), EncodeOutcome::empty);
    EXPECT_TRUE(batch.add(empty));
    EXPECT_EQ(batch.pathCount, 2);
    EXPECT_EQ(batch.refusedCount, 0);
}

TEST_F(PathBatchTest, PathsPastTheCapsAreRefusedAndTheRestStillDraw)
{
    struct Case
    {
        const char* name;
        PathBatch::Limits limits;
    };
    // The two squares take 4 segments, 88 cells, 18 blocks, 44 rows, 8 tiles (+ the spare) and 8 entries;
    // a third would take 44 cells and 4 entries more.
    const Case cases[] = {
        {"count cap", {88, 1000}},
        {"entry cap", {1000, 8}},
    };
    for (const auto format : atlasFormats)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(int(format)));
            std::vector<Shape> shapes;
            for (int i = 0; i < 2; ++i)
                shapes.push_back({{rectangle(float(i), 0, 20, 20)}});
            // Fits the first two; a third is refused and counted.
            const auto masks = [&]
            {
                batch.limits = c.limits;
                return rasterise(shapes, format);
            }();
            EncodedPath third;
            ASSERT_EQ(third.encode({rectangle(0, 0, 20, 20)}, 0), EncodeOutcome::encoded);
            EXPECT_FALSE(batch.add(third));
            EXPECT_EQ(batch.refusedCount, 1);
            EXPECT_EQ(batch.pathCount, 2);
            for (size_t i = 0; i < masks.size(); ++i)
                EXPECT_EQ(compareExactly(masks[i], referenceMask(encoded[i]), 1.0f / 255 + 1e-4f),
                          std::nullopt);
        }
}

TEST_F(PathBatchTest, EveryKernelPassesTheSpirvValidator)
{
    std::vector<std::pair<const char*, const GPU::ComputeProgram*>> kernels;
    ClearKernel clear;
    BinKernel bin;
    BackdropScanKernel backdrop;
    CoverageKernel coverage;
    ScanBlockKernel scanBlock;
    ScanAddKernel scanAdd;
    kernels = {{"clear", &clear},         {"bin", &bin},
               {"backdrop", &backdrop},   {"coverage", &coverage},
               {"scanBlock", &scanBlock}, {"scanAdd", &scanAdd}};
    for (const auto& [name, kernel] : kernels)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kernel->wasRefused());
        EXPECT_NO_THROW(GPU::Testing::compileGlsl(kernel->source.text, "comp", name)) << kernel->source.text;
    }
}
} // namespace
} // namespace kesp::GPUWidgets
