// The page API's speed goals. storage.get on an unchanged file: at most 1.5 times a bare stat of the same
// file. storage.set: at most 1.3 times writing the same bytes by hand (write, fsync, rename, fsync of the
// folder). Binding the whole HubApi into a fresh bridge, done at every window rebuild: at most 3 times a
// bridge filled by hand with 48 no-op commands and 7 event subscriptions.
#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/api/hub_api.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// A store of 50 entries like the page's preferences.
struct StoreFile
{
    StoreFile()
    {
        ostrel::StorageApi writer(kesp::FilePath(path.string()));
        for (int i = 0; i < 50; ++i)
            writer.set({"preference-" + std::to_string(i), "value of preference " + std::to_string(i)});
    }

    kesp::Testing::TemporaryFolder folder;
    fs::path path = folder.path() / "Ostrel" / "storage.json";
};

void StorageGetUnchanged(benchmark::State& state)
{
    StoreFile store;
    ostrel::StorageApi storage(kesp::FilePath(store.path.string()));
    for (auto _ : state)
        benchmark::DoNotOptimize(storage.get({"preference-25"}));
}
BENCHMARK(StorageGetUnchanged);

void BareStat(benchmark::State& state)
{
    StoreFile store;
    struct stat info{};
    for (auto _ : state)
    {
        if (::stat(store.path.c_str(), &info) != 0)
            throw std::runtime_error("stat failed");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BareStat);

void StorageSet(benchmark::State& state)
{
    StoreFile store;
    ostrel::StorageApi storage(kesp::FilePath(store.path.string()));
    int i = 0;
    for (auto _ : state)
        storage.set({"preference-25", (++i % 2) ? "dark" : "pale"});
}
BENCHMARK(StorageSet)->UseRealTime();

// The same file written by hand, as durably: the bytes the store writes, then its two flushes.
void PlainDurableWrite(benchmark::State& state)
{
    StoreFile store;
    const auto text = Quor::Json::stringify(Quor::Json::parse(kesp::Files::readFile(kesp::FilePath(store.path.string()))), 2) + "\n";
    const auto temporary = store.path.string() + ".tmp";
    const auto folder = store.path.parent_path();
    for (auto _ : state)
    {
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 || ::write(file, text.data(), text.size()) != ssize_t(text.size()) || ::fsync(file) != 0)
            throw std::runtime_error("write failed");
        ::close(file);
        if (::rename(temporary.c_str(), store.path.c_str()) != 0)
            throw std::runtime_error("rename failed");
        const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || ::fsync(directory) != 0)
            throw std::runtime_error("folder flush failed");
        ::close(directory);
    }
}
BENCHMARK(PlainDurableWrite)->UseRealTime();

struct Hub
{
    kesp::Testing::TemporaryFolder folder;
    ostrel::HubApi hub{kesp::FilePath((folder.path() / "storage.json").string()),
                       Ostrel::Packager::Paths{folder.path() / "root", folder.path() / "apps", folder.path() / "vst3",
                                               "", folder.path() / "clap"}};
};

void BindHubApi(benchmark::State& state)
{
    Hub hub;
    for (auto _ : state)
    {
        Quor::Bridge bridge;
        bridge.bind(hub.hub);
        benchmark::DoNotOptimize(bridge.commands);
    }
}
BENCHMARK(BindHubApi);

// The least a bridge of this size costs: 48 named no-op handlers and 7 subscriptions that forward nothing.
void HandFilledBridge(benchmark::State& state)
{
    std::vector<std::string> names;
    for (int i = 0; i < 48; ++i)
        names.push_back("area" + std::to_string(i % 12) + ".command" + std::to_string(i));
    Quor::Event<ostrel::BoolResponse> events[7];
    for (auto _ : state)
    {
        Quor::Bridge bridge;
        for (const auto& name : names)
            bridge.commands.addCommand(name, [](const Quor::Json::Value&) { return Quor::Json::Value(); });
        for (auto& event : events)
            bridge.subscriptions.push_back(event.broadcaster().subscribe([] {}));
        benchmark::DoNotOptimize(bridge.commands);
    }
}
BENCHMARK(HandFilledBridge);

} // namespace
