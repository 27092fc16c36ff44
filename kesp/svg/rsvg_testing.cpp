/*
 * Renders an SVG file with the external rsvg-convert tool, then either decodes the picture or
 * measures how far it lies from an image of ours. Both entry points share one runner, which
 * reports a non-zero exit as a test failure. For a comparison our pixels are written as raw RGBA,
 * both pictures are flattened over white into PNGs, and ImageMagick computes two metrics from
 * them. Scratch files have fixed names in the caller's folder, so a later call with the same
 * folder overwrites them.
 */
#include "kesp/svg/rsvg_testing.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace kesp::SVG::Testing
{
namespace
{
// The fixed PATH lets the shell find the ImageMagick commands by name, and HOME points into the
// scratch folder so that settings looked up there are not the user's.
std::vector<std::string> toolEnvironment(const kesp::Testing::TemporaryFolder& folder)
{
    return {"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()};
}

bool runRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath, int width, int height,
             const std::string& png)
{
    const auto rsvg = kesp::Testing::runToEnd({"/usr/bin/rsvg-convert", "-w", std::to_string(width), "-h",
                                               std::to_string(height), "-o", png, svgPath},
                                              toolEnvironment(folder));
    // A non-fatal expectation, so control still reaches the return and the caller can react to the
    // failure.
    EXPECT_EQ(rsvg.code, 0) << rsvg.err;
    return rsvg.code == 0;
}
} // namespace

Graphics::Image renderWithRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath, int width,
                               int height)
{
    const std::string png = folder / "reference.png";
    if (!runRsvg(folder, svgPath, width, height, png))
        return {};
    const std::string bytes = Files::readFile(FilePath(png));
    return Graphics::Image::decode(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()), nullptr);
}

Difference compareWithRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath,
                           const Graphics::Image& ours)
{
    // Raw RGBA has no header, so convert must be told the dimensions; they have to match the
    // pixels written below.
    const std::string size = std::to_string(ours.getWidth()) + "x" + std::to_string(ours.getHeight());
    const std::string raw = folder / "ours.rgba", theirs = folder / "theirs.png";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before convert opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(ours.getPixels().data()), std::streamsize(ours.getPixels().size()));
    const std::vector<std::string> environment = toolEnvironment(folder);
    runRsvg(folder, svgPath, ours.getWidth(), ours.getHeight(), theirs);
    const auto measure = [&](const char* metric) {
        const auto run = kesp::Testing::runToEnd({"/bin/sh", "-c",
                                                  "convert-im6.q16 -size " + size + " -depth 8 rgba:" + raw +
                                                      " -background white -flatten png24:" + folder / "a.png" +
                                                      " && convert-im6.q16 " + theirs + " -background white -flatten png24:" +
                                                      folder / "b.png" + " && compare-im6.q16 -metric " + metric + " " +
                                                      folder / "a.png" + " " + folder / "b.png" + " null:"},
                                                 environment);
        // compare prints "absolute (normalised)" on standard error and exits 1 when the images differ.
        const size_t open = run.err.find('(');
        EXPECT_NE(open, std::string::npos) << run.err;
        // For "6553.5 (0.1)" parsing starts after the parenthesis and stops at the closing one,
        // giving 0.1. Without a parenthesis the result is 1, the largest difference.
        return open == std::string::npos ? 1.0 : std::stod(run.err.substr(open + 1));
    };
    return Difference{measure("RMSE"), measure("PAE")};
}
} // namespace kesp::SVG::Testing
