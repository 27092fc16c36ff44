// The crash reporter against the tools a user would otherwise reach for: the time from a fault to a
// written report and minidump of a 16-thread process against eu-stack reading the same process, naming
// 10,000 return addresses against eu-addr2line, and starting the handler up to its ready byte against
// running the same executable with --version.
#include "kesp/crash/crash_reporting.h"
#include "kesp/crash/handler_launch.h"
#include "kesp/crash/shared_state.h"
#include "kesp/crash/symbols.h"
#include "kesp/testing/temporary_folder.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times six benchmarks in pairs, one for the crash reporter's own code and one for the tool or
// plain run it is measured against. Outside programs run through one small child-process wrapper,
// which the callers drive in order: spawn, read lines, then wait. The crash, eu-stack and handler
// benchmarks take their own clock readings, so setup and teardown stay out of the result. The
// other three let the library time the whole loop body.
extern char** environ;

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child with piped standard input and output.
struct Child
{
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;

    // If a pipe can't be made, the constructor returns early with output still null, so readLine
    // gives an empty string. O_CLOEXEC keeps the parent's pipe ends out of the child, while the
    // copies that dup2 makes on 0 and 1 stay open. Without it the child would hold the write end
    // of its own input and never see end of file.
    explicit Child(std::vector<std::string> argv, bool quietErrors = true)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (quietErrors)
            ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The pointers lead into argv's strings, so argv must stay unchanged until the spawn call
        // returns.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = ::fdopen(out[0], "r");
    }
    // The newline is kept, so a blank line comes back as "\n" and an empty string means end of
    // output or a failed read. A line over 4095 bytes arrives in pieces.
    std::string readLine()
    {
        char line[4096];
        return output && std::fgets(line, sizeof line, output) ? std::string(line) : std::string();
    }
    void writeLine(const std::string& text) { (void)!::write(input, (text + "\n").data(), text.size() + 1); }
    // Closing the input first lets a child that reads until end of file finish. Output isn't
    // drained here, so a child that fills the pipe would block and never exit; callers expecting
    // much output read it to the end first. The result is the raw waitpid status, not the exit
    // code.
    int wait()
    {
        if (input >= 0)
            ::close(input);
        input = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (output)
            std::fclose(output);
        output = nullptr;
        return status;
    }
};

bool reportWritten(const fs::path& database)
{
    // With the error code, a pending folder that doesn't exist yet gives an empty loop and false
    // instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(database / "pending", error))
        if (fs::exists(entry.path() / "report.json") && fs::exists(entry.path() / "minidump.dmp"))
            return true;
    return false;
}

void BM_FaultToReportAndMinidump16Threads(benchmark::State& state)
{
    for (auto _ : state)
    {
        kesp::Testing::TemporaryFolder folder;
        Child program({CRASH_PROGRAM_PATH, (folder.path() / "db").string(), "crash-threads"});
        while (program.readLine() != "ready\n")
        {
        }
        const auto start = Clock::now();
        program.writeLine("crash");
        program.wait();
        // The program's exit alone doesn't show that the files exist, so the folder is polled. The
        // sleep adds roughly 200 microseconds at most, little on a millisecond scale.
        while (!reportWritten(folder.path() / "db"))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_FaultToReportAndMinidump16Threads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EuStackOf16Threads(benchmark::State& state)
{
    kesp::Testing::TemporaryFolder folder;
    // One process serves all iterations and stays up until it is told to end.
    Child program({CRASH_PROGRAM_PATH, (folder.path() / "db").string(), "threads"});
    while (program.readLine() != "ready\n")
    {
    }
    for (auto _ : state)
    {
        const auto start = Clock::now();
        Child stack({"eu-stack", "-p", std::to_string(program.pid)});
        while (!stack.readLine().empty())
        {
        }
        stack.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    program.writeLine("end");
    program.wait();
}
BENCHMARK(BM_EuStackOf16Threads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Return addresses spread over libc's code, the same for both sides.
struct Addresses
{
    std::string libc;
    std::vector<std::uint64_t> offsets;

    Addresses()
    {
        for (const auto& image : kesp::CrashReporting::Detail::readImageList(::getpid()))
            if (image.imagePath.find("libc.so") != std::string::npos)
            {
                libc = image.imagePath;
                // Each benchmark builds its own Addresses, and the fixed seed gives both the same
                // offsets.
                std::mt19937_64 random(7);
                // The image must be larger than 0x28000. With a size of 0x200000 the remainder
                // stays below 0x1d8000, so offsets run from 0x28000 to 0x1fffff.
                for (int i = 0; i < 10000; ++i)
                    offsets.push_back(0x28000 + random() % (image.imageSize - 0x28000));
            }
    }
};

void BM_SymbolizeTenThousandAddresses(benchmark::State& state)
{
    const Addresses addresses;
    for (auto _ : state)
    {
        // Built inside the loop so that opening the library counts, as it does for a tool started
        // afresh each time.
        const kesp::CrashReporting::Detail::LoadedLibrarySymbolReader reader{kesp::FilePath(addresses.libc)};
        std::size_t named = 0;
        // A return address points past its call, which may already be the next function. For a
        // function at 0x100 to 0x11f ending in a call, the address is 0x120, and subtracting 1
        // gives 0x11f, inside the caller.
        for (const auto offset : addresses.offsets)
            if (auto found = reader.findFunctionContainingOffset(offset - 1))
                named += !kesp::CrashReporting::Detail::demangleSymbol(found->first.c_str()).empty();
        benchmark::DoNotOptimize(named);
    }
}
BENCHMARK(BM_SymbolizeTenThousandAddresses)->Unit(benchmark::kMillisecond);

void BM_EuAddr2lineTenThousandAddresses(benchmark::State& state)
{
    const Addresses addresses;
    kesp::Testing::TemporaryFolder folder;
    const auto list = folder.path() / "addresses";
    {
        std::FILE* file = std::fopen(list.c_str(), "w");
        for (const auto offset : addresses.offsets)
            std::fprintf(file, "0x%llx\n", static_cast<unsigned long long>(offset - 1));
        std::fclose(file);
    }
    for (auto _ : state)
    {
        // The shell is needed for the input redirection.
        Child tool({"sh", "-c", "eu-addr2line -f -e '" + addresses.libc + "' < '" + list.string() + "'"});
        while (!tool.readLine().empty())
        {
        }
        tool.wait();
    }
}
BENCHMARK(BM_EuAddr2lineTenThousandAddresses)->Unit(benchmark::kMillisecond);

void BM_HandlerStartUntilReady(benchmark::State& state)
{
    using namespace kesp::CrashReporting::Detail;
    kesp::Testing::TemporaryFolder folder;
    const int fd = ::memfd_create("block", MFD_CLOEXEC);
    (void)!::ftruncate(fd, sharedStateSize);
    auto* block = static_cast<SharedState*>(::mmap(nullptr, sharedStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // The resized memory file starts as zeros, so only these two fields are set, before the first
    // launch. Every launch then shares this block.
    block->magic = sharedMagic;
    block->layoutVersion = sharedLayoutVersion;
    const auto argv = makeHandlerCommandLine(CRASH_PROGRAM_PATH, kesp::FilePath((folder.path() / "db").string()),
                                             false, {});
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const auto launch = launchHandler(argv, fd, std::chrono::seconds(30));
        // Taken before the handler is finished, so its shutdown isn't counted.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ::close(launch.eventFd);
        finishHandler(launch.pid, std::chrono::seconds(30));
    }
    ::munmap(block, sharedStateSize);
    ::close(fd);
}
BENCHMARK(BM_HandlerStartUntilReady)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RunSameExecutableWithVersion(benchmark::State& state)
{
    for (auto _ : state)
    {
        Child program({CRASH_PROGRAM_PATH, "--version"});
        // The output is never read, which works while it fits in the pipe.
        program.wait();
    }
}
BENCHMARK(BM_RunSameExecutableWithVersion)->Unit(benchmark::kMillisecond);

} // namespace
