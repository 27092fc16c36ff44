// The vector-document reader against libxml2's `xmllint --noout` on the same 20 MB document, in the same
// run and alternately, so both see the same cache and load. Ours reads the file and builds the element
// tree; xmllint starts a process, reads and parses. The goal is libxml2's speed or better; the "ratio"
// counter says how far we are. KESP_BENCH_SVG_MEGABYTES scales the document.
//
// Rendering to an image against rsvg-convert of the same files, process start included for rsvg (it is what
// a user would run), warm for ours: the first call of the process, which builds the device and pipelines,
// is timed apart and reported as "cold_ms".
#include <benchmark/benchmark.h>

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/gpu/device.h"
#include "kesp/svg/document.h"
#include "kesp/svg/render_to_image.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// Groups of styled paths, rectangles and text, like a large drawing exported by an editor.
struct BenchDocument
{
    BenchDocument()
    {
        std::string pattern = (fs::temp_directory_path() / "kesp-svg-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        const char* scale = std::getenv("KESP_BENCH_SVG_MEGABYTES");
        const size_t megabytes = scale != nullptr && std::atol(scale) > 0 ? size_t(std::atol(scale)) : 20;
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n"
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                           "viewBox=\"0 0 1000 1000\" width=\"1000\" height=\"1000\">\n";
        for (size_t group = 0; text.size() < (megabytes << 20); ++group) {
            const std::string n = std::to_string(group);
            text += "<g id=\"g" + n + "\" transform=\"translate(" + n + " 3) rotate(15)\" opacity=\"0.8\">\n"
                    "  <path id=\"p" + n + "\" d=\"M10.5,20.25 C30 40 50 60 70.125 80 L90 100 Q110 120 130 140 "
                    "A20 20 0 0 1 170 180 Z\" style=\"fill: #ff8800; stroke: rgb(10, 20, 30); stroke-width: 2.5\"/>\n"
                    "  <rect x=\"1\" y=\"2\" width=\"30%\" height=\"40\" rx=\"3\" fill=\"url(#grad)\"/>\n"
                    "  <text x=\"20\" y=\"40\" font-size=\"16\">Label &amp; value " + n + "</text>\n"
                    "  <use xlink:href=\"#p" + n + "\" x=\"5\" y=\"5\"/>\n"
                    "</g>\n";
        }
        text += "</svg>\n";
        path = folder / "large.svg";
        kesp::Files::writeFile(kesp::FilePath(path.string()), text);
        bytes = text.size();
    }
    ~BenchDocument() { fs::remove_all(folder); }

    fs::path folder;
    fs::path path;
    size_t bytes = 0;
};

BenchDocument& document()
{
    static BenchDocument instance;
    return instance;
}

double secondsOf(const auto& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseDocument_VsXmllint(benchmark::State& state)
{
    const kesp::FilePath file(document().path.string());
    double oursTotal = 0, toolTotal = 0;
    for (auto _ : state) {
        const double seconds = secondsOf([&] {
            const std::string text = kesp::Files::readFile(file);
            const auto root = kesp::SVG::parse(text.data(), text.size());
            if (!root || root->children.empty())
                std::abort();
            benchmark::DoNotOptimize(root->children.size());
        });
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        toolTotal += secondsOf([&] {
            const auto result = kesp::Processes::runAndCapture("/usr/bin/xmllint", {"--noout", document().path.string()});
            if (result.exitCode != 0)
                std::abort();
        });
    }
    state.counters["xmllint_ms"] = benchmark::Counter(toolTotal * 1000 / double(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(oursTotal / toolTotal);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document().bytes));
}
BENCHMARK(BM_ParseDocument_VsXmllint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
struct RenderCorpus
{
    std::vector<std::string> files;
    std::vector<kesp::SVG::SVGElement> documents;
};

// Adwaita's scalable icons that the component draws whole: no style elements, masks, filters or text.
const RenderCorpus& adwaita()
{
    static const RenderCorpus corpus = [] {
        RenderCorpus c;
        const fs::path root = "/usr/share/icons/Adwaita/scalable";
        if (!fs::exists(root))
            return c;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".svg")
                continue;
            const std::string text = kesp::Files::readFile(kesp::FilePath(entry.path().string()));
            if (text.find("<style") != std::string::npos || text.find("<mask") != std::string::npos ||
                text.find("<filter") != std::string::npos || text.find("<text") != std::string::npos ||
                text.find("filter=") != std::string::npos || text.find("mask=") != std::string::npos)
                continue;
            if (const auto parsed = kesp::SVG::parse(text.data(), text.size())) {
                c.files.push_back(entry.path().string());
                c.documents.push_back(*parsed);
            }
        }
        return c;
    }();
    return corpus;
}

void useLavapipe()
{
    static const bool set = [] {
        ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        return true;
    }();
    (void)set;
}

// Ours over a list of documents, then rsvg-convert over the same files, once per iteration.
void renderVsRsvg(benchmark::State& state, const std::vector<std::string>& files,
                  const std::vector<kesp::SVG::SVGElement>& documents, int size)
{
    useLavapipe();
    if (documents.empty() || !kesp::GPU::Device::shared().native()) {
        state.SkipWithError("no documents or no GPU device");
        return;
    }
    const fs::path output = fs::temp_directory_path() / ("kesp-svg-bench-" + std::to_string(::getpid()) + ".png");
    const double cold = secondsOf([&] { benchmark::DoNotOptimize(kesp::SVG::renderToImage(documents[0], size, size)); });
    double oursTotal = 0, toolTotal = 0;
    for (auto _ : state) {
        const double seconds = secondsOf([&] {
            for (const auto& document : documents) {
                const kesp::Graphics::Image image = kesp::SVG::renderToImage(document, size, size);
                if (image.getWidth() != size)
                    std::abort();
            }
        });
        state.SetIterationTime(seconds);
        oursTotal += seconds;
        toolTotal += secondsOf([&] {
            for (const auto& file : files) {
                const auto result = kesp::Processes::runAndCapture(
                    "/usr/bin/rsvg-convert",
                    {"-w", std::to_string(size), "-h", std::to_string(size), "-o", output.string(), file});
                if (result.exitCode != 0)
                    std::abort();
            }
        });
    }
    fs::remove(output);
    state.counters["documents"] = benchmark::Counter(double(documents.size()));
    state.counters["cold_ms"] = benchmark::Counter(cold * 1000);
    state.counters["rsvg_ms"] = benchmark::Counter(toolTotal * 1000 / double(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(oursTotal / toolTotal);
}

void BM_RenderAdwaita64_VsRsvgConvert(benchmark::State& state)
{
    renderVsRsvg(state, adwaita().files, adwaita().documents, 64);
}
BENCHMARK(BM_RenderAdwaita64_VsRsvgConvert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RenderLogo180_VsRsvgConvert(benchmark::State& state)
{
    const std::string file = KESP_SOURCE_DIR "/kesp/svg/testdata/seeds/logo.svg";
    const std::string text = kesp::Files::readFile(kesp::FilePath(file));
    const auto logo = kesp::SVG::parse(text.data(), text.size());
    renderVsRsvg(state, {file}, {*logo}, 180);
}
BENCHMARK(BM_RenderLogo180_VsRsvgConvert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
} // namespace
