// Crash report upload against what a user would do by hand, at the same loopback stand-in of the maker's
// API in the same run: one report with a 20 MB minidump and a 50 MB log, built and sent by the hub's
// upload, against `gzip -6` of both files and `curl -F` of the same parts. And the peak memory of a start
// of a program that reports crashes as the hub does, with 20 such reports pending against one.
#include "kesp/crash/report_database.h"
#include "kesp/http/client.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/crash/session.h"
#include "ostrel/crash/upload.h"
#include "ostrel/crash/upload_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using kesp::FilePath;
using kesp::CrashReporting::CrashReport;
using kesp::HTTP::Testing::runCommand;

constexpr size_t minidumpSize = 20u << 20;
constexpr size_t logSize = 50u << 20;

// Memory pages as a minidump holds them: zeroed pages, pages of random bytes and pages of repeated
// structures, so gzip works about as hard as on a real one.
std::string makeMinidump()
{
    std::mt19937 random(7);
    std::string bytes(minidumpSize, '\0');
    for (size_t page = 0; page < minidumpSize / 4096; ++page)
    {
        char* at = bytes.data() + page * 4096;
        if (page % 3 == 1)
            for (size_t i = 0; i < 4096; ++i)
                at[i] = static_cast<char>(random());
        else if (page % 3 == 2)
            for (size_t i = 0; i < 4096; ++i)
                at[i] = static_cast<char>((i % 24 < 8) ? (page >> (i % 8)) : i % 24);
    }
    return bytes;
}

// Log lines as the hub writes them, with varying numbers.
std::string makeLog()
{
    std::mt19937 random(11);
    static const char* const subsystems[] = {"[analytics]", "[channel]", "[crash-reporting]", "[marketing]"};
    std::string text;
    text.reserve(logSize + 256);
    for (unsigned i = 0; text.size() < logSize; ++i)
    {
        const unsigned r = random();
        text += std::to_string(10 + i / 360000 % 14) + ":" + std::to_string(10 + i / 6000 % 50) + ":" +
                std::to_string(10 + i / 100 % 50) + "." + std::to_string(100 + i % 900) + " | " + subsystems[r % 4] +
                " request " + std::to_string(r) + " took " + std::to_string(r % 977) + " ms, " +
                std::to_string(r % 65521) + " bytes\n";
    }
    text.resize(logSize);
    return text;
}

// One report folder as the crash handler leaves it, its files hard links to shared contents.
CrashReport makePendingReport(const FilePath& database, const fs::path& minidump, const fs::path& log)
{
    const kesp::CrashReporting::ReportDatabase reports(database);
    CrashReport report;
    report.id = kesp::CrashReporting::createReportId();
    report.reason = "SIGSEGV";
    report.folder = reports.createReportFolder(report.id);
    const fs::path folder = report.folder.toStdPath();
    fs::create_hard_link(minidump, folder / "minidump.dmp");
    fs::create_hard_link(log, folder / "attachments" / "hub-native.log");
    report.minidumpPath = FilePath(folder / "minidump.dmp");
    report.attachments = {FilePath(folder / "attachments" / "hub-native.log")};
    if (!reports.writeReport(report))
        throw std::runtime_error("cannot write a pending report");
    return report;
}

struct Files
{
    kesp::Testing::TemporaryFolder folder;
    fs::path minidump = folder.path() / "minidump.dmp";
    fs::path log = folder.path() / "hub-native.log";

    Files()
    {
        kesp::HTTP::Testing::writeFile(minidump.string(), makeMinidump());
        kesp::HTTP::Testing::writeFile(log.string(), makeLog());
    }

    static Files& get()
    {
        static Files files;
        return files;
    }
};

// The fixture reads the uploads and forgets them, so many large ones fit.
ostrel::crash_reporting::Testing::ApiServer& server()
{
    static auto* api = []
    {
        auto* started = new ostrel::crash_reporting::Testing::ApiServer;
        started->script(200, 0, false);
        return started;
    }();
    return *api;
}

void BM_UploadLargeReport(benchmark::State& state)
{
    Files& files = Files::get();
    const CrashReport report = makePendingReport(FilePath(files.folder.path() / "upload"), files.minidump, files.log);
    const ostrel::crash_reporting::ReportDestination destination{server().url("/api/crash-reports"), "", "2.2.0"};
    for (auto _ : state)
    {
        kesp::HTTP::Request request = ostrel::crash_reporting::buildReportUploadRequest(report, destination);
        const kesp::HTTP::Response response = kesp::HTTP::request(request);
        if (response.status != 200)
            state.SkipWithError(("upload answered " + std::to_string(response.status) + " " + response.error).c_str());
    }
}

void BM_UploadLargeReportGzipCurl(benchmark::State& state)
{
    Files& files = Files::get();
    const CrashReport report = makePendingReport(FilePath(files.folder.path() / "curl"), files.minidump, files.log);
    const fs::path folder = report.folder.toStdPath();
    kesp::HTTP::Testing::writeFile((folder / "report.json").string(), report.toJSON());
    const std::string command =
        "cd '" + folder.string() + "' && gzip -6 -c minidump.dmp > minidump.dmp.gz && " +
        "gzip -6 -c attachments/hub-native.log > hub-native.log.gz && " +
        "curl -sS -o /dev/null -w '%{http_code}' -H 'Idempotency-Key: " + report.id + "' " +
        "-H 'X-Ostrel-Uploaded-By-Release: 2.2.0' -F 'id=" + report.id + "' " +
        "-F 'report=@report.json;type=application/json' " +
        "-F 'minidump=@minidump.dmp.gz;type=application/gzip' " +
        "-F 'attachment=@hub-native.log.gz;type=application/gzip' '" + server().url("/api/crash-reports") + "'";
    for (auto _ : state)
    {
        const auto result = runCommand(command);
        if (result.exitCode != 0 || result.output != "200")
            state.SkipWithError(("curl answered " + result.output).c_str());
    }
}

// Runs the program until nothing is pending; its peak resident set in MB, the handler process included.
double startUntilDrained(const fs::path& dataHome)
{
    std::vector<std::string> env{"XDG_DATA_HOME=" + dataHome.string(), "OSTREL_API=" + server().url(""),
                                 "HUB_CRASH_PROGRAM_LOG=" + (dataHome / "hub-native.log").string()};
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string_view entry(*e);
        if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("OSTREL_API=") &&
            !entry.starts_with("OSTREL_HUB_"))
            env.emplace_back(entry);
    }
    std::vector<char*> rawEnv;
    for (auto& entry : env)
        rawEnv.push_back(entry.data());
    rawEnv.push_back(nullptr);
    std::string program = HUB_CRASH_PROGRAM_PATH;
    std::string what = "drain";
    char* argv[] = {program.data(), what.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, rawEnv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start the program");
    int status = 0;
    struct rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the program did not drain its reports");
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_StartPeakMemory(benchmark::State& state)
{
    Files& files = Files::get();
    const int pendingCount = static_cast<int>(state.range(0));
    double worst = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        kesp::Testing::TemporaryFolder dataHome;
        ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
        const FilePath database = ostrel::crash_reporting::detail::sessionOptions().databaseDirectory;
        ::unsetenv("XDG_DATA_HOME");
        for (int i = 0; i < pendingCount; ++i)
            makePendingReport(database, files.minidump, files.log);
        state.ResumeTiming();
        worst = std::max(worst, startUntilDrained(dataHome.path()));
    }
    state.counters["peakMB"] = worst;
}

BENCHMARK(BM_UploadLargeReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadLargeReportGzipCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StartPeakMemory)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
