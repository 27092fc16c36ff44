#include "kesp/svg/rsvg_testing.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace kesp::SVG::Testing
{
Difference compareWithRsvg(const kesp::Testing::TemporaryFolder& folder, const std::string& svgPath,
                           const Graphics::Image& ours)
{
    const std::string size = std::to_string(ours.getWidth()) + "x" + std::to_string(ours.getHeight());
    const std::string raw = folder / "ours.rgba", theirs = folder / "theirs.png";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(ours.getPixels().data()), std::streamsize(ours.getPixels().size()));
    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()};
    const auto rsvg = kesp::Testing::runToEnd({"/usr/bin/rsvg-convert", "-w", std::to_string(ours.getWidth()), "-h",
                                               std::to_string(ours.getHeight()), "-o", theirs, svgPath},
                                              environment);
    EXPECT_EQ(rsvg.code, 0) << rsvg.err;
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
        return open == std::string::npos ? 1.0 : std::stod(run.err.substr(open + 1));
    };
    return Difference{measure("RMSE"), measure("PAE")};
}
} // namespace kesp::SVG::Testing
