// The start-up shell's two user-facing waits, each as its own process start to exit, against what one
// would run by hand in the same run:
// - a second launch surfacing the first (connect, whoIsThere, surface) against socat sending the same two
//   frames to the first instance over the same socket;
// - `shell --check` with 20 up-to-date components against curl fetching the same manifest plus a stat of
//   each component folder;
// - `shell --check` with 100,000 components, none installed, on its own (goal: at most 1 s).
// This binary is also the first instance ("--first NAME"), the second launch ("--second NAME") and the
// application whose command line the shell takes ("shell ...").
#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/testing/peers.h"
#include "kesp/ipc/channel.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/core/apps.h"
#include "ostrel/shell/command_line.h"
#include "ostrel/shell/single_instance.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Ostrel::Apps
{
// Defined outside the anonymous namespace, so it has external linkage and code elsewhere in the
// program can call it.
std::string getName()
{
    return "ShellBench";
}

std::string getVersion()
{
    return "1.0.0-0000000";
}
} // namespace Ostrel::Apps

extern char** environ;

namespace
{
namespace fs = std::filesystem;

// Used by the installer fixture and by the curl and stat command, so both sides handle the same
// folders, c0 to c19.
constexpr int components = 20;

// Name claimed by the first instance. main sets it before the benchmarks run, and both surfacing
// benchmarks find the instance through it.
std::string gName;
// Process id of the first instance as decimal text. Its number of digits enters the count of reply
// bytes socat waits for.
std::string gFirstPid;

// Runs a program to its end with standard output and error discarded; its exit code, or -1.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {})
{
    // The redirections are applied in the child before the program starts. Standard input isn't
    // redirected, so the child inherits it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the caller's strings, which outlive the spawn. The cast is needed
    // because posix_spawnp takes char* const[].
    std::vector<char*> args;
    for (const auto& argument : argv)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash, such as sh, is looked up in PATH. "/proc/self/exe" is resolved in
    // the child, which at that point is still this binary, so it starts this program again. An
    // empty environment means the child inherits ours.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so any value but zero means that there is no
    // child to wait for.
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and gives -1, which matches neither the 0 nor
    // the 1 the benchmarks look for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ----- A second launch surfacing the first -----

int serveFirst(const std::string& name)
{
    // Declared outside the callback because it must live as long as the message loop. The callback
    // returns soon after start-up, while the loop goes on answering.
    std::unique_ptr<Ostrel::SingleInstance> guard;
    Ostrel::Apps::run(
        [&]
        {
            guard = std::make_unique<Ostrel::SingleInstance>(name);
            Ostrel::Apps::installReopenHandler([] {});
            guard->appIsReady();
            // main reads this line to learn that the name is taken and which process holds it, for
            // example "claimed 4321".
            std::printf("%s\n", guard->isTheRunningInstance() ? ("claimed " + std::to_string(::getpid())).c_str() : "unclaimed");
            // Standard output is a pipe here and therefore fully buffered. Without the flush the
            // parent would wait for a line that stays in the buffer.
            std::fflush(stdout);
            // Reading standard input blocks, so it happens off the message thread. Lines are
            // discarded; end of input is the signal to stop, and the quit is posted back with
            // callAsync.
            std::thread(
                []
                {
                    for (std::string line; std::getline(std::cin, line);)
                    {
                    }
                    kesp::Threads::callAsync([] { Ostrel::Apps::quit(); });
                })
                .detach();
        },
        false);
    guard.reset();
    return 0;
}

// Body of the second launch. The code starts at 1, so a loop that ends before the callback has run
// counts as failure, and quit is called whatever the answer was.
int surfaceFirst(const std::string& name)
{
    int code = 1;
    Ostrel::Apps::run(
        [&]
        {
            code = Ostrel::surfaceRunningInstance(name) ? 0 : 1;
            Ostrel::Apps::quit();
        },
        false);
    return code;
}

// Puts a four-byte length, lowest byte first, in front of the body. The length leaves out the
// prefix itself: the 46-byte whoIsThere request gets 2E 00 00 00 and makes a 50-byte frame.
std::string frame(const std::string& body)
{
    std::string bytes(4, '\0');
    const uint32_t length = uint32_t(body.size());
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = char(length >> (8 * i));
    return bytes + body;
}

void BM_SecondLaunchSurfacesTheFirst(benchmark::State& state)
{
    for (auto _ : state)
        if (runToEnd({"/proc/self/exe", "--second", gName}) != 0)
            return state.SkipWithError("the first instance did not answer");
}
// Real time is needed because the work happens in a child process, whose CPU time isn't counted as
// this thread's.
BENCHMARK(BM_SecondLaunchSurfacesTheFirst)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SocatSendsTheSameTwoFrames(benchmark::State& state)
{
    kesp::Testing::TemporaryFolder folder;
    const std::string frames = (folder.path() / "frames.bin").string();
    const std::string replies = (folder.path() / "replies.bin").string();
    kesp::Files::writeFile(frames, frame(R"({"command":"whoIsThere","id":1,"payload":null})") +
                                       frame(R"({"command":"surface","id":2,"payload":null})"));
    // Derives the socket path from the instance name, so socat reaches the same socket as the
    // second launch.
    const std::string socket = kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(Ostrel::instanceChannelName(gName)), false);
    // The first instance ends a connection at its end of input, dropping answers not yet sent, so socat keeps
    // its side open (shut-none) and stops once it has read both answers' bytes.
    const size_t answers = frame(R"({"reply":1,"result":{"processId":)" + gFirstPid + "}}").size() +
                           frame(R"({"reply":2,"result":{"surfaced":true}})").size();
    // With a four-digit process id the answers take 43 and 42 bytes, so readbytes is 85. The shell
    // truncates the replies file on each run, so the check after the loop sees the last run's
    // answers.
    const std::string command = "socat -t 5 UNIX-CONNECT:'" + socket + "',shut-none,readbytes=" + std::to_string(answers) +
                                " STDIO < '" + frames + "' > '" + replies + "'";
    for (auto _ : state)
        if (runToEnd({"sh", "-c", command}) != 0)
            return state.SkipWithError("socat failed");
    // Both answers came back, so socat did the same work.
    if (kesp::Files::readFile(replies).find("\"reply\":2") == std::string::npos)
        state.SkipWithError("socat got no answer to its second frame");
}
BENCHMARK(BM_SocatSendsTheSameTwoFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----- shell --check with 20 up-to-date components -----

// The shell command line of this binary, in a home of its own under `root` and with the manifest it embeds.
std::vector<std::string> shellEnvironment(const fs::path& root, const fs::path& manifest)
{
    // This is the child's complete environment. Apart from PATH nothing is inherited, and the home
    // and XDG folders lie under root, which keeps the run apart from the user's own data.
    return {
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "OSTREL_SYSTEM_PREFIX=" + (root / "system").string(),
        "KESP_HEADLESS=1",
        "SHELL_BENCH_MANIFEST=" + manifest.string(),
        "PATH=" + std::string(std::getenv("PATH")),
    };
}

// Serves 20 zipped components from a local server and installs them once, untimed. Members are
// initialised in declaration order before the constructor body runs, so folder, served directory
// and server are ready by then.
struct Installed
{
    Installed()
    {
        fs::create_directories(served());
        std::string manifest = R"({"components": [)";
        for (int i = 0; i < components; ++i)
        {
            const std::string name = "c" + std::to_string(i);
            // The name appears twice in the path because the archive is made from inside the outer
            // folder. The zip for c3 therefore holds c3/payload.txt.
            kesp::Files::writeFile((folder.path() / "tree" / name / name / "payload.txt").string(), "payload of " + name);
            const auto archive = served() / (name + ".zip");
            kesp::HTTP::Testing::runCommand("cd '" + (folder.path() / "tree" / name).string() + "' && zip -q -r '" +
                                            archive.string() + "' .");
            // The checksum is taken from the archive just written, so this must follow the zip
            // command. The comma goes before each entry except the first.
            manifest += std::string(i ? ", " : "") + R"({"name": ")" + name + R"(", "kind": "", "variants": [)" +
                        R"({"platform": "any", "arch": "any", "version": "1.0", "archiveUrl": ")" +
                        server.url("/file/" + name + ".zip") + R"(", "sha256": ")" + kesp::Testing::sha256sum(archive) +
                        "\"}]}";
        }
        kesp::Files::writeFile((served() / "manifest.json").string(), manifest + "]}");
        environment = shellEnvironment(folder.path(), served() / "manifest.json");
        // A run without --check installs the components. If it fails, both benchmarks that use
        // this fixture are skipped.
        ready = runToEnd({"/proc/self/exe", "shell"}, environment) == 0;
    }

    fs::path served() const { return folder.path() / "served"; }

    kesp::Testing::TemporaryFolder folder;
    // A member only for its side effect: the served folder must exist before the server, declared
    // next, is started on it.
    bool made = fs::create_directories(folder.path() / "served");
    kesp::HTTP::Testing::PythonServer server{(folder.path() / "served").string()};
    std::vector<std::string> environment;
    bool ready = false;

    // Built at the first call and then shared, so the two benchmarks look at one installation and
    // a run that filters both out never pays for it.
    static Installed& shared()
    {
        static Installed installed;
        return installed;
    }
};

void BM_ShellCheckOfTwentyComponents(benchmark::State& state)
{
    auto& installed = Installed::shared();
    if (!installed.ready)
        return state.SkipWithError("the components could not be installed");
    for (auto _ : state)
        if (runToEnd({"/proc/self/exe", "shell", "--check"}, installed.environment) != 0)
            return state.SkipWithError("the check found components missing");
}
BENCHMARK(BM_ShellCheckOfTwentyComponents)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlAndStatOfTwentyFolders(benchmark::State& state)
{
    auto& installed = Installed::shared();
    if (!installed.ready)
        return state.SkipWithError("the components could not be installed");
    // The && makes a failed download fail the command. The folders follow as arguments to a single
    // stat, which also fails if one of them is missing.
    std::string command = "curl -s -o /dev/null '" + installed.server.url("/file/manifest.json") + "' && stat";
    for (int i = 0; i < components; ++i)
        command += " '" + (installed.folder.path() / "data/Ostrel/components" / ("c" + std::to_string(i))).string() + "'";
    for (auto _ : state)
        if (runToEnd({"sh", "-c", command + " > /dev/null"}) != 0)
            return state.SkipWithError("curl or stat failed");
}
BENCHMARK(BM_CurlAndStatOfTwentyFolders)->UseRealTime()->Unit(benchmark::kMillisecond);

// ----- shell --check with 100,000 components, none installed -----

constexpr int manyComponents = 100000;

// Writes a manifest for the large check without serving or installing anything. The checksums are
// 64 letters a, which have the length of a SHA-256 in hexadecimal but belong to no archive.
struct Catalogue
{
    Catalogue()
    {
        std::string manifest = R"({"components": [)";
        for (int i = 0; i < manyComponents; ++i)
            manifest += std::string(i ? ", " : "") + R"({"name": "component)" + std::to_string(i) +
                        R"(", "kind": "", "variants": [{"platform": "any", "arch": "any", "version": "1.0", )" +
                        R"("archiveUrl": "http://127.0.0.1:9/component)" + std::to_string(i) + R"(.zip", "sha256": ")" +
                        std::string(64, 'a') + "\"}]}";
        kesp::Files::writeFile((folder.path() / "manifest.json").string(), manifest + "]}");
        environment = shellEnvironment(folder.path(), folder.path() / "manifest.json");
    }

    kesp::Testing::TemporaryFolder folder;
    std::vector<std::string> environment;
};

// Goal: at most 1 s for the whole process, manifest reading and planning included.
void BM_ShellCheckOfAHundredThousandComponents(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; the large manifest is then written once, outside the timed loop.
    static Catalogue catalogue;
    // Exit code 1 is the expected result here, as nothing is installed. Zero is as much a failure
    // as a crash.
    for (auto _ : state)
        if (runToEnd({"/proc/self/exe", "shell", "--check", "--timeout", "0"}, catalogue.environment) != 1)
            return state.SkipWithError("the check did not find every component missing");
}
BENCHMARK(BM_ShellCheckOfAHundredThousandComponents)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The child modes are handled before the benchmark library sees the arguments. Otherwise a spawned
// copy would start benchmarks of its own.
int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--first")
        return serveFirst(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--second")
        return surfaceFirst(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "shell")
    {
        // Static so that the bytes stay alive after this block: the registered entry is given a
        // pointer into this string.
        static std::string manifest;
        if (const char* path = std::getenv("SHELL_BENCH_MANIFEST"))
        {
            manifest = kesp::Files::readFile(path);
            res_embed::registerEntries({{manifest.data(), manifest.size(), "manifest.json", "OstrelManifest"}});
        }
        // An empty result becomes 99, which is distinct from the 0 and 1 that the benchmarks
        // accept.
        return Ostrel::runShellCommandLine(argc, argv, Ostrel::HubBootstrap::none).value_or(99);
    }

    // The process id in the name keeps two runs at the same time from claiming the same instance.
    gName = "ShellBench" + std::to_string(::getpid());
    kesp::Testing::ChildProcess first({"/proc/self/exe", "--first", gName});
    const std::string claimed = first.readLine(60000);
    // sizeof counts the terminating null, so it is 8, the length of "claimed " with its space.
    // "claimed 4321" gives "4321". The min keeps substr from throwing on a shorter line.
    gFirstPid = claimed.substr(std::min(claimed.size(), sizeof "claimed"));
    if (!claimed.starts_with("claimed ") || gFirstPid.empty())
    {
        std::fprintf(stderr, "the first instance did not claim its name\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Closing the input makes the first instance quit. Waiting without it would never end, as that
    // process runs until its input ends.
    first.closeInput();
    first.wait();
    return 0;
}
