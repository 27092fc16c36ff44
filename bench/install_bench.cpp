// The privileged install against the tools a user would run by hand for the same work, in the same run:
// - checking a 1 GB file's signature against `minisign -V`; goal: at most 1.1 times minisign's time;
// - the daemon installing a signed 500 MB bundle of 5,000 files, asked by a signed client, against
//   `cp -a --reflink=auto`, `chown -R`, `sha256sum -c` of every file and `minisign -V` of its listing;
//   goal: at most 1.2 times their time.
// - a legitimate client's request answered while another user holds every connection the daemon lets one
//   user have (and more waiting), from a signed program or from a 1 GiB sparse copy of it that is slow to
//   hash; goal: served within 1 s. The same client against the idle daemon, in the same run, is the
//   reference.
// The daemon runs as root below a temporary prefix, as the tests do; the other user is uid 4321 by setpriv.
#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"
#include "quor/json.h"
#include "round_trips.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// One signed 1 GB file for the whole run; writing it costs more than checking it.
struct SignedFile
{
    kesp::Testing::TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "payload.bin";
    std::vector<ostrel::install::PublicKey> trusted;
    std::string signature;

    SignedFile()
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + 7);
        for (int i = 0; i < 1024; ++i)
            out.write(block.data(), std::streamsize(block.size()));
        out.close();
        const auto pub = folder.path() / "k.pub";
        const auto key = folder.path() / "k.key";
        (void)ostrel::install::runTool("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", key.string()});
        (void)ostrel::install::runTool("/usr/bin/minisign", {"-S", "-s", key.string(), "-m", file.string()});
        std::ifstream pubIn(pub), sigIn(file.string() + ".minisig");
        std::string pubText((std::istreambuf_iterator<char>(pubIn)), {});
        signature.assign((std::istreambuf_iterator<char>(sigIn)), {});
        trusted = {*ostrel::install::parsePublicKey(pubText)};
    }
};

SignedFile& signedFile()
{
    static SignedFile instance;
    return instance;
}

void BM_SignatureCheck_Ours(benchmark::State& state)
{
    auto& fixture = signedFile();
    for (auto _ : state)
    {
        auto id = ostrel::install::verifiedKeyId(fixture.file, fixture.signature, fixture.trusted);
        if (id.empty())
            state.SkipWithError("signature not accepted");
        benchmark::DoNotOptimize(id);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_SignatureCheck_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SignatureCheck_Minisign(benchmark::State& state)
{
    auto& fixture = signedFile();
    const auto pub = (fixture.folder.path() / "k.pub").string();
    for (auto _ : state)
    {
        if (!ostrel::install::runTool("/usr/bin/minisign", {"-V", "-q", "-p", pub, "-m", fixture.file.string()}).ok)
            state.SkipWithError("minisign refused the signature");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_SignatureCheck_Minisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

namespace fs = std::filesystem;

// The daemon serving below a prefix of its own with one trusted team key, and a copy of python3 signed by
// that team, so that a raw peer speaks for a signed client. Everything is reachable by another user.
struct HelperDaemon
{
    kesp::Testing::TemporaryFolder folder;
    ostrel::install::SigningKey key;
    fs::path publicKeyFile = folder.path() / "team.pub";
    fs::path socket = folder.path() / "helper.sock";
    fs::path python = folder.path() / "py/python3";
    fs::path daemonCopy;
    std::unique_ptr<kesp::Testing::ChildProcess> daemon;
    std::string error;

    HelperDaemon()
    {
        if (::geteuid() != 0)
        {
            error = "the install benchmark runs as root";
            return;
        }
        fs::permissions(folder.path(), fs::perms(0755));
        key = ostrel::install::generateSigningKey();
        kesp::Files::writeFile(publicKeyFile.string(),
                               ostrel::install::publicKeyFileText(ostrel::install::publicKeyOf(key)));
        ::setenv("OSTREL_SYSTEM_PREFIX", (folder.path() / "prefix").c_str(), 1);
        ::setenv("OSTREL_INSTALLHELPER_SOCKET", socket.c_str(), 1);
        ::setenv("OSTREL_TRUSTED_KEYS", publicKeyFile.c_str(), 1);
        daemonCopy = ostrel::install::helperExecutablePath();
        fs::create_directories(daemonCopy.parent_path());
        fs::copy_file(INSTALL_HELPER_PATH, daemonCopy);
        ostrel::install::signFile(daemonCopy, key, "daemon");
        fs::create_directories(python.parent_path());
        fs::copy_file(fs::canonical("/usr/bin/python3"), python);
        ostrel::install::signFile(python, key, "python");
        daemon = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{daemonCopy.string()},
                                                               kesp::Testing::ChildProcess::Output::discarded,
                                                               kesp::Testing::ChildProcess::Output::discarded);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(socket))
            error = "the daemon did not start";
    }
};

HelperDaemon& helperDaemon()
{
    static HelperDaemon instance;
    return instance;
}

// A signed bundle of 5,000 files of 100,000 bytes each in 50 folders, for the daemon above, and what the
// hand-made check needs: the public key file and a sha256sum list for the copy.
struct SignedBundle
{
    static constexpr int folders = 50;
    static constexpr int filesPerFolder = 100;
    static constexpr size_t fileSize = 100000;

    kesp::Testing::TemporaryFolder folder;
    fs::path bundle = folder.path() / "stage/Big.app";
    fs::path handCopy = folder.path() / "by-hand/Big.app";
    fs::path publicKeyFile = helperDaemon().publicKeyFile;
    fs::path sums = folder.path() / "by-hand.sha256";
    fs::path daemonCopy = helperDaemon().daemonCopy;
    std::string error = helperDaemon().error;

    SignedBundle()
    {
        if (!error.empty())
            return;
        std::string bytes(fileSize, '\0');
        for (int d = 0; d < folders; ++d)
        {
            const auto sub = bundle / "Contents/Resources" / std::to_string(d);
            fs::create_directories(sub);
            for (int f = 0; f < filesPerFolder; ++f)
            {
                // Distinct bytes per file, so no copy or digest can take a short cut over repeated content.
                for (size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = char((i * 131 + size_t(d) * 7919 + size_t(f) * 104729) >> 3);
                std::ofstream(sub / std::to_string(f), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            }
        }
        ostrel::install::signBundle(bundle, helperDaemon().key);

        // The hand-made check reads the same signed listing, as sha256sum's own list for the copy.
        std::string list;
        const auto listing = Quor::Json::parseOrNull(
            kesp::Files::readFile((bundle / ostrel::install::detail::codeResourcesPath).string()));
        for (const auto& [name, digest] : listing.asObject())
        {
            list.append(digest.asString()).append("  ").append((handCopy / name).string()).append("\n");
        }
        kesp::Files::writeFile(sums.string(), list);
    }

    fs::path installed() const
    {
        return ostrel::install::privilegedRootFolder(ostrel::install::PrivilegedRoot::applications) / "Big.app";
    }
};

SignedBundle& signedBundle()
{
    static SignedBundle instance;
    return instance;
}

// Every iteration starts from an empty destination, so neither side pays for removing the previous copy.
void removeOutsideTheTiming(benchmark::State& state, const fs::path& tree)
{
    state.PauseTiming();
    fs::remove_all(tree);
    state.ResumeTiming();
}

void BM_BundleInstall_Daemon(benchmark::State& state)
{
    auto& fixture = signedBundle();
    if (!fixture.error.empty())
    {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    for (auto _ : state)
    {
        removeOutsideTheTiming(state, fixture.installed());
        auto result = ostrel::install::runTool(
            fixture.daemonCopy.string(), {"--install", "applications", "Big.app", fixture.bundle.string()});
        if (!result.ok)
            state.SkipWithError(result.output.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * SignedBundle::folders * SignedBundle::filesPerFolder *
                            int64_t(SignedBundle::fileSize));
}
BENCHMARK(BM_BundleInstall_Daemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BundleInstall_CpChownSha256sumMinisign(benchmark::State& state)
{
    auto& fixture = signedBundle();
    if (!fixture.error.empty())
    {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    fs::create_directories(fixture.handCopy.parent_path());
    const auto listing = (fixture.handCopy / ostrel::install::detail::codeResourcesPath).string();
    for (auto _ : state)
    {
        removeOutsideTheTiming(state, fixture.handCopy);
        const bool ok =
            ostrel::install::runTool("/usr/bin/cp", {"-a", "--reflink=auto", fixture.bundle.string(),
                                                     fixture.handCopy.string()}).ok &&
            ostrel::install::runTool("/usr/bin/chown", {"-R", "root:root", fixture.handCopy.string()}).ok &&
            ostrel::install::runTool("/usr/bin/sha256sum", {"--quiet", "-c", fixture.sums.string()}).ok &&
            ostrel::install::runTool("/usr/bin/minisign",
                                     {"-V", "-q", "-p", fixture.publicKeyFile.string(), "-m", listing}).ok;
        if (!ok)
            state.SkipWithError("the hand-made install failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * SignedBundle::folders * SignedBundle::filesPerFolder *
                            int64_t(SignedBundle::fileSize));
}
BENCHMARK(BM_BundleInstall_CpChownSha256sumMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the held connections run as: the signed python3 itself, or a copy of it padded to 1 GiB with a hole
// whose signature (made before the padding) names the team's key, so a checker would hash it all.
enum class HeldBy
{
    nobody,
    signedProgram,
    paddedCopy,
};

// One connection of the legitimate client, from its start until the daemon's answer to a request it
// refuses at once (so the answer is the serving, not an install).
double servedSeconds(const HelperDaemon& fixture, std::string& answer)
{
    const auto started = std::chrono::steady_clock::now();
    kesp::Testing::ChildProcess peer({fixture.python.string(), KESP_IPC_RAW_PEER, "connect", fixture.socket.string()});
    if (peer.readLine() != "connected")
        return -1;
    peer.writeLine(R"(send {"command":"uninstall","payload":""})");
    peer.writeLine("recv");
    answer = peer.readLine();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The other user's 64 connections are made before the timing and send nothing; each keeps its slot for the
// daemon's 10 s request time, so the few iterations all fall inside it.
void BM_ServedWhileAnotherUserHoldsItsSlots(benchmark::State& state)
{
    auto& fixture = helperDaemon();
    if (!fixture.error.empty())
        return state.SkipWithError(fixture.error.c_str());
    const auto heldBy = HeldBy(state.range(0));
    const char* labels[] = {"idle daemon", "held by the signed program", "held by a 1 GiB sparse copy"};
    state.SetLabel(labels[state.range(0)]);
    const kesp::Testing::CopyForAnyUser floodScript(CONNECTION_FLOOD_SCRIPT);
    const fs::path theirs = fixture.folder.path() / "theirs";
    fs::path program = fixture.python;
    if (heldBy == HeldBy::paddedCopy)
    {
        fs::create_directories(theirs);
        fs::permissions(theirs, fs::perms(0755));
        program = theirs / "python3";
        fs::remove(program);
        fs::remove(program.string() + ".minisig");
        fs::copy_file(fixture.python, program);
        fs::copy_file(fixture.python.string() + ".minisig", program.string() + ".minisig");
        fs::resize_file(program, std::uintmax_t(1) << 30);
    }
    std::unique_ptr<kesp::Testing::ChildProcess> held;
    if (heldBy != HeldBy::nobody)
    {
        held = std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{
            "/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--", program.string(),
            floodScript.path(), fixture.socket.string(), "64"});
        if (held->readLine() != "connected 64")
            return state.SkipWithError("the other user's connections were not made");
    }
    std::vector<double> latencies;
    for (auto _ : state)
    {
        std::string answer;
        const double seconds = servedSeconds(fixture, answer);
        if (seconds < 0 || answer.rfind("frame ", 0) != 0)
            return state.SkipWithError(("the client was not served: " + answer).c_str());
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    if (held)
    {
        held->closeInput();
        held->readLine();
        held->wait();
    }
    Bench::reportLatencies(state, latencies);
}
BENCHMARK(BM_ServedWhileAnotherUserHoldsItsSlots)
    ->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace
