// Checking a 1 GB file's signature: ours against `minisign -V`, which a user would run by hand. Goal: at
// most 1.1 times minisign's time.
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/signature.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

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

} // namespace
