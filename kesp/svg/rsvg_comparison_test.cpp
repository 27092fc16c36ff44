// Documents rendered offscreen and compared with rsvg-convert's rendering of the same files, both flattened
// over white and measured by ImageMagick.
#include "kesp/svg/render_to_image.h"

#include "kesp/core/files.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kesp::SVG
{
namespace
{
class SVGLikeRsvg : public GPU::Testing::GpuTest
{
};

struct Difference
{
    double rmse = 1;    // 0..1
    double largest = 1; // the largest channel difference of one pixel, 0..1
};

// Both images flattened over white, then measured by ImageMagick: the same way for ours and rsvg's.
Difference compareWithRsvg(const Testing::TemporaryFolder& folder, const std::string& svgPath, const Graphics::Image& ours)
{
    const std::string size = std::to_string(ours.getWidth()) + "x" + std::to_string(ours.getHeight());
    const std::string raw = folder / "ours.rgba", theirs = folder / "theirs.png";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(ours.getPixels().data()), std::streamsize(ours.getPixels().size()));
    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()};
    const auto rsvg = Testing::runToEnd({"/usr/bin/rsvg-convert", "-w", std::to_string(ours.getWidth()), "-h",
                                         std::to_string(ours.getHeight()), "-o", theirs, svgPath},
                                        environment);
    EXPECT_EQ(rsvg.code, 0) << rsvg.err;
    const auto measure = [&](const char* metric) {
        const auto run = Testing::runToEnd({"/bin/sh", "-c",
                                            "convert-im6.q16 -size " + size + " -depth 8 rgba:" + raw +
                                                " -background white -flatten png24:" + folder / "a.png" +
                                                " && convert-im6.q16 " + theirs + " -background white -flatten png24:" +
                                                folder / "b.png" + " && compare-im6.q16 -metric " + metric + " " +
                                                folder / "a.png" + " " + folder / "b.png" + " null:"},
                                           environment);
        // compare prints "absolute (normalised)" on standard error and exits 1 when the images differ.
        const size_t open = run.err.find('(');
        EXPECT_NE(open, std::string::npos) << run.err;
        return open == std::string::npos ? 1.0 : std::stod(run.err.substr(open + 1));
    };
    const Difference difference{measure("RMSE"), measure("PAE")};
    return difference;
}

void expectCloseToRsvg(const std::string& svgPath, int width, int height)
{
    SCOPED_TRACE(svgPath + " at " + std::to_string(width) + " x " + std::to_string(height));
    const std::string text = Files::readFile(FilePath(svgPath));
    const auto root = parse(text.data(), text.size());
    ASSERT_TRUE(root);
    const Graphics::Image ours = renderToImage(*root, width, height);
    ASSERT_EQ(ours.getWidth(), width);
    ASSERT_EQ(ours.getHeight(), height);
    Testing::TemporaryFolder folder;
    const Difference difference = compareWithRsvg(folder, svgPath, ours);
    EXPECT_LE(difference.rmse, 0.04);
    EXPECT_LE(difference.largest, 0.5);
}

TEST_F(SVGLikeRsvg, ImagesLikeRsvg)
{
    // Sizes that put the images' edges on whole pixels: the image batch does not soften edges that fall
    // inside a pixel, where rsvg blends them.
    for (int size : {32, 64, 128})
        expectCloseToRsvg(KESP_SOURCE_DIR "/kesp/svg/testdata/render/images.svg", size, size);
}

} // namespace
} // namespace kesp::SVG
