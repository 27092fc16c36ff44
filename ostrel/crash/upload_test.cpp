#include "ostrel/crash/upload.h"

#include "ostrel/crash/upload_testing.h"

#include "kesp/core/log.h"
#include "kesp/http/client.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/core/api_string.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::crash_reporting
{
namespace
{

using kesp::FilePath;
using kesp::CrashReporting::CrashReport;
using Testing::ApiServer;
using Testing::Received;
using Testing::ReceivedPart;
using kesp::HTTP::Testing::readFile;
using kesp::HTTP::Testing::writeFile;

class UploadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        logFile = scratch.path().string() + "/test.log";
        kesp::setLogFile(logFile);
    }
    void TearDown() override { kesp::setLogFile(""); }

    // A report folder as the crash reporter leaves it, with the given files inside.
    CrashReport makeReport(const std::map<std::string, std::string>& files)
    {
        CrashReport report;
        report.id = kesp::CrashReporting::createReportId();
        report.reason = "SIGSEGV";
        report.folder = FilePath(scratch.path().string() + "/pending/" + report.id);
        std::filesystem::create_directories(report.folder.toStdPath() / "attachments");
        for (const auto& [name, bytes] : files)
            writeFile(report.folder.getChild(name).toString(), bytes);
        return report;
    }

    std::string gunzip(const std::string& packed) { return Testing::gunzip(packed, scratch.path()); }

    kesp::Testing::TemporaryFolder scratch;
    std::string logFile;
};

TEST_F(UploadTest, RequestCarriesTheReportAndItsFilesInOrder)
{
    ApiServer server;
    // Repeats as minidumps do, so compression shows.
    std::string dump;
    for (int i = 0; i < 10; ++i)
        dump += kesp::HTTP::Testing::makeContent(7000, 3);
    const std::string log = "12:00:00.000 | started\n";
    const std::string extra = std::string("binary\0data", 11);

    struct Case
    {
        const char* label;
        bool withFiles;
        std::string appKey;
        std::string release;
    };
    const Case cases[] = {
        {"files and both headers", true, std::string(64, 'a'), "1.4.0"},
        {"files without key or release", true, "", ""},
        {"no files, key only", false, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
        {"no files, release only", false, "", "2.0.1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CrashReport report = makeReport({{"minidump.dmp", dump}, {"attachments/hub-native.log", log},
                                         {"attachments/extra.bin", extra}});
        if (c.withFiles)
        {
            report.minidumpPath = report.folder.getChild("minidump.dmp");
            report.attachments = {report.folder.getChild("attachments/hub-native.log"),
                                  report.folder.getChild("attachments/extra.bin")};
        }
        kesp::HTTP::Request request =
            buildReportUploadRequest(report, {server.url("/status/201/api/crash-reports"), c.appKey, c.release});
        EXPECT_FALSE(request.followRedirects);
        kesp::HTTP::Response response = kesp::HTTP::request(request);
        ASSERT_EQ(response.status, 201) << response.error;

        std::vector<Received> received = server.requests();
        ASSERT_FALSE(received.empty());
        const Received& last = received.back();
        EXPECT_EQ(last.path, "/status/201/api/crash-reports");
        EXPECT_EQ(last.headers.at("idempotency-key"), report.id);
        auto header = [&](const std::string& name) -> std::optional<std::string>
        {
            auto it = last.headers.find(name);
            return it == last.headers.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto unlessEmpty = [](const std::string& value)
        { return value.empty() ? std::nullopt : std::optional<std::string>(value); };
        EXPECT_EQ(header("x-ostrel-app-key"), unlessEmpty(c.appKey));
        EXPECT_EQ(header("x-ostrel-uploaded-by-release"), unlessEmpty(c.release));

        ASSERT_EQ(last.parts.size(), c.withFiles ? 5u : 2u);
        EXPECT_EQ(last.parts[0].name, "id");
        EXPECT_EQ(last.parts[0].fileName, "");
        EXPECT_EQ(last.parts[0].data, report.id);
        EXPECT_EQ(last.parts[1].name, "report");
        EXPECT_EQ(last.parts[1].fileName, "report.json");
        EXPECT_EQ(last.parts[1].type, "application/json");
        EXPECT_EQ(last.parts[1].data, report.toJSON());
        uint64_t fileBytes = last.parts[1].data.size();
        if (c.withFiles)
        {
            struct Expected
            {
                const char* name;
                const char* fileName;
                const std::string& content;
            };
            const Expected expected[] = {{"minidump", "minidump.dmp.gz", dump},
                                         {"attachment", "hub-native.log.gz", log},
                                         {"attachment", "extra.bin.gz", extra}};
            for (size_t i = 0; i < 3; ++i)
            {
                const ReceivedPart& part = last.parts[i + 2];
                EXPECT_EQ(part.name, expected[i].name);
                EXPECT_EQ(part.fileName, expected[i].fileName);
                EXPECT_EQ(part.type, "application/gzip");
                EXPECT_EQ(gunzip(part.data), expected[i].content);
                fileBytes += part.data.size();
            }
            // Compressed, not the raw bytes.
            EXPECT_LT(last.parts[2].data.size(), dump.size());
        }
        EXPECT_EQ(countUploadBytes(request), fileBytes);
    }
}

TEST_F(UploadTest, MissingFileInsideTheFolderGivesAnEmptyPart)
{
    CrashReport report = makeReport({});
    report.minidumpPath = report.folder.getChild("minidump.dmp");
    report.attachments = {report.folder.getChild("attachments/gone.log")};
    kesp::HTTP::Request request = buildReportUploadRequest(report, {"http://127.0.0.1:1/x", "", ""});
    ASSERT_EQ(request.fileParts.size(), 3u);
    EXPECT_EQ(request.fileParts[1].fileName, "minidump.dmp.gz");
    EXPECT_EQ(gunzip(request.fileParts[1].data), "");
    EXPECT_EQ(request.fileParts[2].fileName, "gone.log.gz");
    EXPECT_EQ(gunzip(request.fileParts[2].data), "");
}

// A report left by an older build may carry a whole log of gigabytes; only its newest part is read.
TEST_F(UploadTest, AnAttachmentGivesAtMostItsNewest8MiB)
{
    std::string log;
    for (int n = 0; log.size() <= (9u << 20); ++n)
        log += "line " + std::to_string(n) + " of an old log\n";
    CrashReport report = makeReport({{"attachments/hub-native.log", log}});
    report.attachments = {report.folder.getChild("attachments/hub-native.log")};
    kesp::HTTP::Request request = buildReportUploadRequest(report, {"http://127.0.0.1:1/x", "", ""});
    ASSERT_EQ(request.fileParts.size(), 2u);
    const std::string sent = gunzip(request.fileParts[1].data);
    EXPECT_LE(sent.size(), 8u << 20);
    EXPECT_GT(sent.size(), (8u << 20) - 100);
    EXPECT_TRUE(sent.starts_with("line ")) << sent.substr(0, 40);
    EXPECT_TRUE(log.ends_with(sent));
}

TEST_F(UploadTest, FilesOutsideTheReportFolderNeverLeave)
{
    const std::string secret = "outside secret";
    std::string outside = scratch.path().string() + "/outside.txt";
    writeFile(outside, secret);

    struct Case
    {
        const char* label;
        // Sets up the report; returns the path report.json names.
        std::function<std::string(const CrashReport&)> path;
    };
    const Case cases[] = {
        {"absolute path elsewhere", [&](const CrashReport&) { return outside; }},
        {"dot-dot out of the folder",
         [&](const CrashReport& report) { return report.folder.toString() + "/../../outside.txt"; }},
        {"link in the folder pointing out",
         [&](const CrashReport& report)
         {
             std::string link = report.folder.toString() + "/attachments/link.txt";
             std::filesystem::create_symlink(outside, link);
             return link;
         }},
        {"link in the folder pointing in",
         [&](const CrashReport& report)
         {
             std::string link = report.folder.toString() + "/attachments/inner-link.txt";
             std::filesystem::create_symlink(report.folder.toString() + "/minidump.dmp", link);
             return link;
         }},
        {"linked folder pointing out",
         [&](const CrashReport& report)
         {
             std::string link = report.folder.toString() + "/attachments/up";
             std::filesystem::create_directory_symlink(scratch.path(), link);
             return link + "/outside.txt";
         }},
        {"folder instead of a file",
         [&](const CrashReport& report) { return report.folder.toString() + "/attachments"; }},
        // A hard link cannot be told from the file it names by its path: refused by its link count.
        {"hard link in the folder to a file outside",
         [&](const CrashReport& report)
         {
             std::string link = report.folder.toString() + "/attachments/hard.txt";
             std::filesystem::create_hard_link(outside, link);
             return link;
         }},
        {"hard link as the minidump",
         [&](const CrashReport& report)
         {
             std::string link = report.folder.toString() + "/minidump.dmp";
             std::filesystem::remove(link);
             std::filesystem::create_hard_link(outside, link);
             return link;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CrashReport report = makeReport({{"minidump.dmp", "inside"}});
        std::string path = c.path(report);
        report.minidumpPath = FilePath(path);
        report.attachments = {FilePath(path)};
        kesp::HTTP::Request request = buildReportUploadRequest(report, {"http://127.0.0.1:1/x", "", ""});
        ASSERT_EQ(request.fileParts.size(), 1u);
        EXPECT_EQ(request.fileParts[0].name, "report");
        EXPECT_NE(readFile(logFile).find("left out of the upload of report " + report.id + ": " + path),
                  std::string::npos);
    }
}

// The lock is the report folder's own: nothing planted in the folder can hold a report back for ever, and
// one holder keeps every other out.
TEST_F(UploadTest, TheUploadLockIsTheFoldersOwnAndCannotBePlanted)
{
    CrashReport report = makeReport({});
    const auto folder = report.folder.toStdPath();
    std::filesystem::create_symlink(scratch.path() / "elsewhere", folder / ".upload-lock");
    {
        auto first = UploadLock::tryTake(report);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(UploadLock::tryTake(report).has_value());
        EXPECT_NE(readFile(logFile).find("report " + report.id + " is being uploaded by another process"),
                  std::string::npos);
    }
    EXPECT_TRUE(UploadLock::tryTake(report).has_value()) << "released with its holder";
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere"));

    // A folder replaced by a link is nobody's report: refused, and said so.
    CrashReport linked = makeReport({});
    std::filesystem::remove_all(linked.folder.toStdPath());
    std::filesystem::create_directory_symlink(scratch.path(), linked.folder.toStdPath());
    EXPECT_FALSE(UploadLock::tryTake(linked).has_value());
    EXPECT_NE(readFile(logFile).find("report " + linked.id + " cannot be locked for its upload"), std::string::npos);
}

TEST_F(UploadTest, StatusDecidesWhetherTheUploadIsSettled)
{
    ApiServer server;
    struct Case
    {
        const char* target;
        int status;
        bool finished;
    };
    const Case cases[] = {
        {"/status/200/u", 200, true},  {"/status/201/u", 201, true},  {"/status/204/u", 204, true},
        {"/status/301/u", 301, false}, {"/status/302/u", 302, false}, {"/status/307/u", 307, false},
        {"/status/308/u", 308, false}, {"/status/400/u", 400, true},  {"/status/403/u", 403, true},
        {"/status/409/u", 409, true},  {"/status/499/u", 499, true},  {"/status/401/u", 401, false},
        {"/status/404/u", 404, false}, {"/status/408/u", 408, false}, {"/status/429/u", 429, false},
        {"/status/500/u", 500, false}, {"/status/503/u", 503, false}, {"/drop/u", 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        CrashReport report = makeReport({});
        kesp::HTTP::Response response =
            kesp::HTTP::request(buildReportUploadRequest(report, {server.url(c.target), "k", "r"}));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.error.empty(), c.status != 0) << response.error;
        EXPECT_EQ(isUploadFinished(response), c.finished);
    }
    // The redirects were not followed: the app key went nowhere else.
    for (const Received& received : server.requests())
        EXPECT_NE(received.path, "/elsewhere");

    for (int status : {100, 199, 600})
    {
        kesp::HTTP::Response response;
        response.status = status;
        EXPECT_FALSE(isUploadFinished(response)) << status;
    }
}

TEST_F(UploadTest, SentMarkerOnlyInAnExistingFolder)
{
    CrashReport report = makeReport({});
    EXPECT_FALSE(hasReportBeenSent(report));
    EXPECT_TRUE(markReportSent(report));
    EXPECT_TRUE(hasReportBeenSent(report));
    EXPECT_TRUE(std::filesystem::is_regular_file(report.folder.toStdPath() / ".sent"));
    EXPECT_EQ(std::filesystem::file_size(report.folder.toStdPath() / ".sent"), 0u);

    // Moved away by the hub before the handler's marker came: the folder must not come back.
    CrashReport moved = makeReport({});
    std::filesystem::remove_all(moved.folder.toStdPath());
    EXPECT_FALSE(markReportSent(moved));
    EXPECT_FALSE(std::filesystem::exists(moved.folder.toStdPath()));
    EXPECT_FALSE(hasReportBeenSent(moved));
}

TEST(BackendEnvironmentName, BuiltInBasesAreNamedOthersPassThroughCleaned)
{
    ostrel::detail::ApiBases bases = ostrel::detail::builtInApiBases();
    struct Case
    {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {bases.production, "prod"},
        {bases.development, "dev"},
        {bases.production + "/", bases.production + "/"},
        {bases.production + "/v2", bases.production + "/v2"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://user:secret@api.example.test/base?token=1#frag", "https://api.example.test/base"},
        {"https://api.example.test/a@b", "https://api.example.test/a@b"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getBackendEnvironmentName(c.url), c.expected) << c.url;
}

TEST(ReportDestination, PointsAtTheUploadPathOfTheApiBase)
{
    ReportDestination destination = currentReportDestination("3.1.0");
    EXPECT_EQ(destination.url, ostrel::getApiString() + "/api/crash-reports");
    EXPECT_EQ(destination.release, "3.1.0");
}

} // namespace
} // namespace ostrel::crash_reporting
