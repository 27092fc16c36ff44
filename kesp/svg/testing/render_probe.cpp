// Renders one SVG file with renderToImage in a process of its own and prints what the rendering cost, so
// a test can hold a document's peak memory to a bound: "<peak resident KB> <milliseconds> <drawn pixels>
// <centre alpha>", drawn pixels being those with any alpha. A watchdog ends a rendering that runs past the given seconds
// (60 when none are given). With an output path it also writes the image there, straight RGBA rows.
//
//   render_probe <file.svg> <width> <height> [watchdog seconds [output.rgba]]
#include "kesp/core/files.h"
#include "kesp/svg/render_to_image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6)
        return 2;
    ::alarm(argc >= 5 ? unsigned(std::max(std::atoi(argv[4]), 1)) : 60u);
    // lavapipe, whatever the machine has; the shader cache stays where the caller's environment says.
    ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    const std::string text = kesp::Files::readFile(kesp::FilePath(argv[1]));
    const auto start = std::chrono::steady_clock::now();
    const auto document = kesp::SVG::parse(text.data(), text.size());
    if (!document)
        return 3;
    const kesp::Graphics::Image image = kesp::SVG::renderToImage(*document, std::atoi(argv[2]), std::atoi(argv[3]));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (image.getWidth() != std::atoi(argv[2]))
        return 4;
    long drawn = 0;
    const auto& pixels = image.getPixels();
    if (argc == 6)
        kesp::Files::writeFile(kesp::FilePath(argv[5]), Zu::Span<>(pixels.data(), pixels.size()));
    for (size_t i = 3; i < pixels.size(); i += 4)
        drawn += pixels[i] != 0;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const size_t centre = (size_t(image.getHeight() / 2) * size_t(image.getWidth()) + size_t(image.getWidth() / 2)) * 4;
    std::printf("%ld %lld %ld %d\n", usage.ru_maxrss, static_cast<long long>(elapsed.count()), drawn,
                int(pixels[centre + 3]));
    return 0;
}
