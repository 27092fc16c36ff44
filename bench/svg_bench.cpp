// The vector-document reader against libxml2's `xmllint --noout` on the same 20 MB document, in the same
// run and alternately, so both see the same cache and load. Ours reads the file and builds the element
// tree; xmllint starts a process, reads and parses. The goal is libxml2's speed or better; the "ratio"
// counter says how far we are. KESP_BENCH_SVG_MEGABYTES scales the document.
//
// Rendering to an image against rsvg-convert of the same files, process start included for rsvg (it is what
// a user would run), warm for ours: the first call of the process, which builds the device and pipelines,
// is timed apart and reported as "cold_ms".
//
// Peak memory of hostile documents (layered groups, huge text, a long path, many clips, large embedded
// images) against rsvg-convert on the same files: each side renders in a process of its own, ours being the
// render probe, and its peak resident size is what GNU time, forking it, reports. Goal: at most 4 times rsvg-convert's. A
// one-rectangle row shows what our process costs before any document's demands.
#include <benchmark/benchmark.h>

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/gpu/device.h"
#include "kesp/svg/document.h"
#include "kesp/svg/render_to_image.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// ---- Peak memory of hostile documents ----

std::string repeated(int count, const std::function<std::string(int)>& element)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += element(i);
    return text;
}

std::string opacityGroups(int count)
{
    return "<svg viewBox='0 0 100 100'>" +
           repeated(count, [](int) { return "<g opacity='.99'><rect width='100' height='100' fill='#3465a4'/></g>"; }) +
           "</svg>";
}

struct HostileDocument
{
    const char* name;
    std::function<std::string()> make;
};

// The first row is no threat: it shows what the rendering process costs before a document's own demands.
const HostileDocument hostileDocuments[] = {
    {"one_rectangle", [] { return std::string("<svg viewBox='0 0 100 100'><rect width='100' height='100' fill='#3465a4'/></svg>"); }},
    {"opacity_groups_120", [] { return opacityGroups(120); }},
    {"opacity_groups_500", [] { return opacityGroups(500); }},
    {"huge_digits", [] {
         return "<svg viewBox='0 0 100 100'><text y='90' font-size='2048'>" +
                repeated(8000, [](int i) { return std::to_string(i % 10); }) + "</text></svg>";
     }},
    {"many_huge_texts", [] {
         return "<svg viewBox='0 0 100 100'>" + repeated(2000, [](int i) {
                    return "<text x='" + std::to_string(i % 50) + "' y='90' font-size='2048'>0123456789</text>";
                }) + "</svg>";
     }},
    {"long_arc_path", [] {
         return "<svg viewBox='0 0 100 100'><path fill='#c00' d='M50 50" +
                repeated(300000, [](int) { return "a40 40 0 1 1 1 0"; }) + "'/></svg>";
     }},
    {"distinct_circle_clips", [] {
         return "<svg viewBox='0 0 100 100'>" + repeated(100, [](int i) {
                    const std::string n = std::to_string(i);
                    return "<clipPath id='c" + n + "'><circle cx='50' cy='50' r='" + std::to_string(45 + 0.01 * i) +
                           "'/></clipPath><rect width='100' height='100' fill='#4e9a06' clip-path='url(#c" + n + ")'/>";
                }) + "</svg>";
     }},
    {"embedded_images", [] {
         return kesp::Files::readFile(kesp::FilePath(KESP_SOURCE_DIR "/kesp/svg/testdata/hostile/images.svg"));
     }},
};

struct ChildCost
{
    int status = -1;
    // Up to the moment it was ended when it ran out of time: then a lower bound.
    long peakKilobytes = 0;
    double seconds = 0;
    bool finished = false;
};

// As long as the render probe's own watchdog allows.
constexpr auto renderTimeLimit = std::chrono::seconds(60);

// Runs a program with its output discarded, for at most renderTimeLimit, under GNU time, which forks it
// from its own small process and reports its peak resident size. Spawned straight from here, the child's
// peak would start at this process's own: exec keeps the high-water mark of the memory it replaces, which
// after posix_spawn is the spawning process's.
ChildCost runMeasured(const std::vector<std::string>& command)
{
    const std::string peakFile = (document().folder / "peak.txt").string();
    std::vector<std::string> arguments{"/usr/bin/time", "-f", "%M", "-o", peakFile};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so running out of time interrupts the command and not the launcher.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    ChildCost cost;
    ::unlink(peakFile.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < renderTimeLimit)
            ::usleep(5000);
        cost.finished = ended == pid;
        if (ended == 0) {
            // GNU time ignores SIGINT while it waits: the command ends and time still writes its peak.
            ::kill(-pid, SIGINT);
            const auto grace = std::chrono::steady_clock::now();
            while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - grace < std::chrono::seconds(5))
                ::usleep(5000);
            if (ended == 0) {
                ::kill(-pid, SIGKILL);
                ended = ::waitpid(pid, &status, 0);
            }
        }
        if (ended == pid) {
            cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The figure is the file's last line; a line about the command's signal may come before it.
            const std::string report = kesp::Files::readFile(kesp::FilePath(peakFile));
            const size_t lastLine = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
            cost.peakKilobytes = std::atol(report.c_str() + (lastLine == std::string::npos ? 0 : lastLine + 1));
        }
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return cost;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Arguments: the row of hostileDocuments and the square size. Each iteration renders with both; the
// counters are the medians over the iterations.
void BM_HostilePeakMemory_VsRsvgConvert(benchmark::State& state)
{
    const HostileDocument& row = hostileDocuments[state.range(0)];
    const std::string size = std::to_string(state.range(1));
    state.SetLabel(std::string(row.name) + " " + size + "px");
    const fs::path file = document().folder / (std::string(row.name) + ".svg");
    if (!fs::exists(file))
        kesp::Files::writeFile(kesp::FilePath(file.string()), row.make());
    const fs::path output = document().folder / (std::string(row.name) + ".png");
    std::vector<double> oursKb, rsvgKb, oursMs, rsvgMs;
    std::optional<ChildCost> rsvgOutOfTime;
    for (auto _ : state) {
        const ChildCost ours = runMeasured({SVG_RENDER_PROBE_PATH, file.string(), size, size});
        // rsvg-convert out of time still gives the peak it had reached, so the ratio is then an upper bound;
        // it is not run again, as it would take as long.
        const ChildCost rsvg = rsvgOutOfTime ? *rsvgOutOfTime
                                             : runMeasured({"/usr/bin/rsvg-convert", "-w", size, "-h", size, "-o",
                                                            output.string(), file.string()});
        if (!rsvg.finished)
            rsvgOutOfTime = rsvg;
        if (ours.status != 0 || (rsvg.finished && rsvg.status != 0)) {
            state.SkipWithError(("exit status " + std::to_string(ours.status) + " (ours), " +
                                 std::to_string(rsvg.status) + " (rsvg-convert)").c_str());
            return;
        }
        state.SetIterationTime(ours.seconds);
        oursKb.push_back(double(ours.peakKilobytes));
        rsvgKb.push_back(double(rsvg.peakKilobytes));
        oursMs.push_back(ours.seconds * 1000);
        rsvgMs.push_back(rsvg.seconds * 1000);
    }
    state.counters["ours_MB"] = medianOf(oursKb) / 1024;
    state.counters["rsvg_MB"] = medianOf(rsvgKb) / 1024;
    state.counters["ratio"] = medianOf(oursKb) / medianOf(rsvgKb);
    state.counters["ours_ms"] = medianOf(oursMs);
    state.counters["rsvg_ms"] = medianOf(rsvgMs);
    state.counters["rsvg_finished"] = rsvgOutOfTime ? 0 : 1;
}
BENCHMARK(BM_HostilePeakMemory_VsRsvgConvert)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(std::size(hostileDocuments)) - 1, 1), {300, 1024}})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
