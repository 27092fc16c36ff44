#include "ostrel/crash/session.h"

#include "kesp/core/log.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/event_recorder_testing.h"
#include "ostrel/analytics/context.h"
#include "ostrel/core/version_info.h"
#include "ostrel/crash/upload.h"
#include "ostrel/crash/upload_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::crash_reporting
{
namespace
{

using kesp::FilePath;
using kesp::CrashReporting::CrashReport;
using kesp::HTTP::Testing::readFile;
using kesp::HTTP::Testing::writeFile;

class SessionUploadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("OSTREL_API", server.url("").c_str(), 1);
        logFile = scratch.path().string() + "/test.log";
        kesp::setLogFile(logFile);
    }
    void TearDown() override
    {
        kesp::setLogFile("");
        ::unsetenv("OSTREL_API");
    }

    CrashReport makePendingReport()
    {
        CrashReport report;
        report.id = kesp::CrashReporting::createReportId();
        report.folder = FilePath(scratch.path().string() + "/pending/" + report.id);
        std::filesystem::create_directories(report.folder.toStdPath());
        writeFile(report.folder.getChild("minidump.dmp").toString(), std::string(5000, 'm'));
        report.minidumpPath = report.folder.getChild("minidump.dmp");
        return report;
    }

    // What the crash reporter does for a report it finds pending at start.
    static void offerPending(const CrashReport& report)
    {
        kesp::CrashReporting::Detail::getCrashHandlerFactory()()->pendingReportFound(report);
    }

    Testing::ApiServer server;
    kesp::Testing::TemporaryFolder scratch;
    std::string logFile;
};

TEST_F(SessionUploadTest, PendingReportSettlesByStatus)
{
    struct Case
    {
        int status;
        bool sent;
    };
    const Case cases[] = {{200, true},  {201, true},  {204, true},  {400, true},  {403, true},  {409, true},
                          {301, false}, {302, false}, {307, false}, {308, false}, {401, false}, {404, false},
                          {408, false}, {429, false}, {500, false}, {503, false}, {0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        server.script(c.status);
        ostrel::analytics::Testing::EventRecorder recorder;
        CrashReport report = makePendingReport();
        size_t before = server.requests().size();
        offerPending(report);
        ASSERT_TRUE(kesp::Testing::pumpUntil(
            [&] { return hasReportBeenSent(report) || !recorder.events().empty(); }));
        EXPECT_EQ(hasReportBeenSent(report), c.sent);
        // An upload the server read and dropped without an answer is never sent a second time.
        EXPECT_EQ(server.requests().size(), before + 1);
        if (c.sent)
        {
            EXPECT_TRUE(recorder.events().empty());
            continue;
        }
        std::vector<ostrel::analytics::Testing::RecordedEvent> events = recorder.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "crash_report_upload_failed");
        const Quor::Json::Object& properties = events[0].properties.asObject();
        EXPECT_EQ(properties.size(), 3u);
        EXPECT_EQ(Testing::member(events[0].properties, "reportId").asString(), report.id);
        EXPECT_EQ(Testing::member(events[0].properties, "httpStatus").asInt64(), c.status);
        const int64_t bytes = Testing::member(events[0].properties, "bytesSent").asInt64();
        EXPECT_GT(bytes, 0);
        std::string expectedLine = "[crash-reporting] upload of report " + report.id + " did not finish: HTTP " +
                                   std::to_string(c.status) + ", " + std::to_string(bytes) + " bytes sent";
        std::string log = readFile(logFile);
        size_t at = log.find(expectedLine);
        ASSERT_NE(at, std::string::npos);
        // A dropped connection names the client's error; an answered request has none.
        std::string rest = log.substr(at + expectedLine.size(), log.find('\n', at) - at - expectedLine.size());
        EXPECT_EQ(rest.empty(), c.status != 0) << rest;
    }
    for (const Testing::Received& received : server.requests())
        EXPECT_NE(received.path, "/elsewhere");
}

TEST_F(SessionUploadTest, SentReportIsNotUploadedAgain)
{
    CrashReport report = makePendingReport();
    ASSERT_TRUE(markReportSent(report));
    ostrel::analytics::Testing::EventRecorder recorder;
    offerPending(report);
    // A later report goes through, so the first would have been seen before it.
    CrashReport later = makePendingReport();
    offerPending(later);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return hasReportBeenSent(later); }));
    std::vector<Testing::Received> received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].headers.at("idempotency-key"), later.id);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(SessionUploadTest, AtMostTwoUploadsAtOnceAndAllFinish)
{
    server.script(200, 300);
    std::vector<CrashReport> reports;
    for (int i = 0; i < 10; ++i)
        reports.push_back(makePendingReport());
    for (const CrashReport& report : reports)
        offerPending(report);
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&]
        {
            for (const CrashReport& report : reports)
                if (!hasReportBeenSent(report))
                    return false;
            return true;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_LE(server.maxConcurrent(), 2);
    // Oldest first: the first report is among the two that start at once.
    std::vector<Testing::Received> received = server.requests();
    EXPECT_TRUE(received[0].headers.at("idempotency-key") == reports[0].id ||
                received[1].headers.at("idempotency-key") == reports[0].id);
}

TEST(SessionOptions, HubFolderReleaseEnvironmentAndLog)
{
    kesp::Testing::TemporaryFolder scratch;
    std::string log = scratch.path().string() + "/hub-native.log";
    kesp::setLogFile(log);
    const char* oldDataHome = std::getenv("XDG_DATA_HOME");
    std::string savedDataHome = oldDataHome != nullptr ? oldDataHome : "";
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::setenv("OSTREL_API", "https://who:secret@api.example.test/base?x=1", 1);
    kesp::CrashReporting::Options options = detail::sessionOptions();
    ::unsetenv("OSTREL_API");
    if (oldDataHome != nullptr)
        ::setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    kesp::setLogFile("");

    const ostrel::analytics::Context& context = ostrel::analytics::currentContext();
    EXPECT_EQ(options.databaseDirectory.toString(),
              (scratch.path() / "data/Ostrel/crash-reports").string() + "/" + context.appName);
    EXPECT_EQ(options.release, context.version);
    EXPECT_EQ(options.environment, "https://api.example.test/base");
    EXPECT_EQ(options.dist, ostrel::currentVersionInfo().build);
    ASSERT_EQ(options.attachments.size(), 1u);
    EXPECT_EQ(options.attachments[0].toString(), log);
    EXPECT_EQ(options.maxHandledReports, 20);
    EXPECT_TRUE(options.handlerExecutable.empty());
    EXPECT_EQ(options.hangThreshold, kesp::Time::MS(10000));

    // Without a log file nothing is attached.
    EXPECT_TRUE(detail::sessionOptions().attachments.empty());
}

} // namespace
} // namespace ostrel::crash_reporting
