// The whole road on the real crash reporter: a program that reports crashes as the hub does crashes or
// hangs, its crash-handler process uploads (or does not), and the next start of the program settles what
// is pending, all against the loopback stand-in of the maker's API, which also plays the analytics service.
#include "kesp/core/log.h"
#include "kesp/crash/report_database.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/context.h"
#include "ostrel/crash/upload.h"
#include "ostrel/crash/upload_testing.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::crash_reporting
{
namespace
{

using kesp::FilePath;
using kesp::CrashReporting::CrashReport;
using kesp::HTTP::Testing::readFile;
using kesp::Testing::ChildProcess;
using Testing::ApiServer;
using Testing::Received;

constexpr auto generous = std::chrono::seconds(120);

std::vector<Received> uploadsTo(const ApiServer& server)
{
    std::vector<Received> uploads;
    for (Received& received : server.requests())
        if (received.path == "/api/crash-reports")
            uploads.push_back(std::move(received));
    return uploads;
}

// The properties of every "crash_report_upload_failed" the analytics service received.
std::vector<Quor::Json::Value> failedUploadEvents(const ApiServer& server)
{
    std::vector<Quor::Json::Value> events;
    for (const Received& received : server.requests())
    {
        if (received.path != "/v1/track")
            continue;
        const Quor::Json::Value envelope = Quor::Json::parse(received.body);
        if (Testing::member(envelope, "event").asString() == "crash_report_upload_failed")
            events.push_back(Testing::member(envelope, "properties"));
    }
    return events;
}

size_t countOccurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

class HubCrashTest : public testing::Test
{
protected:
    // Starts the program; its API and analytics service are at `apiBase`.
    std::unique_ptr<ChildProcess> start(const std::string& what, const std::string& apiBase,
                                        const std::vector<std::string>& environment = {})
    {
        // The crash reporter, not the sanitizer, must own the fatal signals.
        std::string sanitizer = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1";
        if (const char* options = std::getenv("ASAN_OPTIONS"))
            sanitizer = std::string(options) + ":" + sanitizer;
        std::vector<std::string> argv{"env",
                                      "-u",
                                      "OSTREL_HUB_CHANNEL",
                                      "-u",
                                      "OSTREL_HUB_MANIFEST_URL",
                                      "ASAN_OPTIONS=" + sanitizer,
                                      "XDG_DATA_HOME=" + (scratch.path() / "data").string(),
                                      "OSTREL_API=" + apiBase,
                                      "HUB_CRASH_PROGRAM_LOG=" + logFile};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(HUB_CRASH_PROGRAM_PATH);
        argv.push_back(what);
        auto child = std::make_unique<ChildProcess>(argv);
        const std::string folder = awaitLine(*child, "database ");
        EXPECT_FALSE(folder.empty());
        if (!folder.empty())
            database = FilePath(folder);
        return child;
    }

    // The rest of the child's next line that starts with `prefix`, skipping log lines; empty when the
    // output ends first.
    static std::string awaitLine(ChildProcess& child, std::string_view prefix)
    {
        for (;;)
        {
            const std::string line = child.readLine(static_cast<int>(generous.count() * 1000));
            if (line.empty())
                return "";
            if (line.starts_with(prefix))
                return line.substr(prefix.size());
        }
    }

    std::vector<CrashReport> pending() const
    {
        std::vector<CrashReport> reports;
        for (CrashReport& report : kesp::CrashReporting::ReportDatabase(database).readPendingReports())
            reports.push_back(std::move(report));
        return reports;
    }

    bool isHandled(const std::string& id) const
    {
        return std::filesystem::is_directory(database.getChild("handled").getChild(id).toStdPath()) &&
               !std::filesystem::exists(database.getChild("pending").getChild(id).toStdPath());
    }

    // Starts the program again while the API answers `status` and lets it run until `settled` holds.
    void startAgain(ApiServer& server, int status, const std::function<bool()>& settled)
    {
        server.script(status);
        std::unique_ptr<ChildProcess> next = start("serve", server.url(""));
        EXPECT_TRUE(kesp::Testing::pumpUntil(settled, generous));
        next->writeLine("end");
        EXPECT_EQ(next->wait(), 0);
    }

    std::string log() const { return readFile(logFile); }

    kesp::Testing::TemporaryFolder scratch;
    std::string logFile = (scratch.path() / "hub-native.log").string();
    FilePath database;
};

TEST_F(HubCrashTest, CrashIsUploadedByTheHandlerAndHandledAtTheNextStartWithoutARequest)
{
    ApiServer server;
    std::unique_ptr<ChildProcess> program = start("crash", server.url(""));
    // The handler ends the program once it has the report.
    EXPECT_EQ(program->wait(), 128 + SIGKILL);
    // The handler process outlives the program while it uploads.
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&]
        {
            const std::vector<CrashReport> reports = pending();
            return reports.size() == 1 && hasReportBeenSent(reports[0]);
        },
        generous));
    const CrashReport report = pending()[0];

    const std::vector<Received> uploads = uploadsTo(server);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].headers.at("idempotency-key"), report.id);
    ASSERT_EQ(uploads[0].parts.size(), 4u);
    EXPECT_EQ(uploads[0].parts[0].name, "id");
    EXPECT_EQ(uploads[0].parts[0].data, report.id);
    EXPECT_EQ(uploads[0].parts[1].name, "report");
    const CrashReport sent = CrashReport::fromJSON(uploads[0].parts[1].data);
    EXPECT_EQ(sent.id, report.id);
    EXPECT_EQ(sent.kind, kesp::CrashReporting::ReportKind::crash);
    EXPECT_EQ(sent.tags.at("branch"), "develop");
    EXPECT_EQ(sent.user.id, ostrel::analytics::anonymousId());
    EXPECT_EQ(uploads[0].parts[2].name, "minidump");
    EXPECT_EQ(uploads[0].parts[2].fileName, "minidump.dmp.gz");
    const std::string minidump = readFile(report.minidumpPath.toString());
    EXPECT_FALSE(minidump.empty());
    EXPECT_EQ(Testing::gunzip(uploads[0].parts[2].data, scratch.path()), minidump);
    // The log the program had written up to the crash, copied into the report.
    EXPECT_EQ(uploads[0].parts[3].name, "attachment");
    EXPECT_EQ(uploads[0].parts[3].fileName, "hub-native.log.gz");
    ASSERT_EQ(report.attachments.size(), 1u);
    EXPECT_EQ(Testing::gunzip(uploads[0].parts[3].data, scratch.path()), readFile(report.attachments[0].toString()));
    EXPECT_NE(readFile(report.attachments[0].toString()).find("crashing on purpose"), std::string::npos);

    startAgain(server, 200, [&] { return isHandled(report.id); });
    EXPECT_EQ(uploadsTo(server).size(), 1u);
    EXPECT_EQ(countOccurrences(log(), "did not finish"), 0u);
}

TEST_F(HubCrashTest, FailedUploadInTheHandlerIsOnlyLoggedAndTheNextStartsRetry)
{
    struct Case
    {
        const char* label;
        int status; // 0 drops the connection
        bool serverGone;
        bool errorText;
    };
    const Case cases[] = {
        {"server error", 500, false, false},
        {"dropped connection", 0, false, true},
        {"server gone", 0, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(scratch.path() / "data");
        std::filesystem::remove(logFile);
        auto server = std::make_unique<ApiServer>();
        server->script(c.status);
        const std::string apiBase = server->url("");
        if (c.serverGone)
            server->stop();

        std::unique_ptr<ChildProcess> program = start("crash", apiBase);
        EXPECT_EQ(program->wait(), 128 + SIGKILL);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return log().find("did not finish") != std::string::npos; },
                                             generous));
        std::vector<CrashReport> reports = pending();
        ASSERT_EQ(reports.size(), 1u);
        const CrashReport report = reports[0];
        EXPECT_FALSE(hasReportBeenSent(report));
        const std::string prefix = "[crash-reporting] upload of report " + report.id + " did not finish: HTTP " +
                                   std::to_string(c.status) + ", ";
        const std::string text = log();
        ASSERT_EQ(countOccurrences(text, prefix), 1u) << text;
        const std::string line = text.substr(text.find(prefix), text.find('\n', text.find(prefix)) - text.find(prefix));
        EXPECT_NE(line.find(" bytes sent"), std::string::npos) << line;
        EXPECT_EQ(line.find(" bytes sent: ") != std::string::npos, c.errorText) << line;
        if (!c.serverGone)
        {
            EXPECT_EQ(uploadsTo(*server).size(), 1u);
            EXPECT_TRUE(failedUploadEvents(*server).empty());
        }

        // The next start fails too: now the hub reports it to analytics, and the report stays pending.
        if (c.serverGone)
            server = std::make_unique<ApiServer>();
        startAgain(*server, 503, [&] { return !failedUploadEvents(*server).empty(); });
        const std::vector<Quor::Json::Value> events = failedUploadEvents(*server);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].asObject().size(), 3u);
        EXPECT_EQ(Testing::member(events[0], "reportId").asString(), report.id);
        EXPECT_EQ(Testing::member(events[0], "httpStatus").asInt64(), 503);
        EXPECT_GT(Testing::member(events[0], "bytesSent").asInt64(), 0);
        ASSERT_EQ(pending().size(), 1u);
        EXPECT_FALSE(hasReportBeenSent(pending()[0]));

        // The start after that gets it through.
        const size_t before = uploadsTo(*server).size();
        startAgain(*server, 200, [&] { return isHandled(report.id); });
        const std::vector<Received> uploads = uploadsTo(*server);
        ASSERT_EQ(uploads.size(), before + 1);
        EXPECT_EQ(uploads.back().headers.at("idempotency-key"), report.id);
    }
}

// The crash-handler process outlives the crashed hub while it uploads; a hub started again meanwhile finds
// the report still pending and must leave it to that upload.
TEST_F(HubCrashTest, ARestartDuringTheHandlersUploadSendsTheReportOnce)
{
    ApiServer server;
    server.script(200, 10000);
    std::unique_ptr<ChildProcess> program = start("crash", server.url(""));
    EXPECT_EQ(program->wait(), 128 + SIGKILL);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return uploadsTo(server).size() == 1; }, generous));
    const std::string id = pending().at(0).id;

    std::unique_ptr<ChildProcess> next = start("serve", server.url(""));
    EXPECT_TRUE(kesp::Testing::pumpUntil(
        [&] { return log().find("report " + id + " is being uploaded by another process") != std::string::npos ||
                     uploadsTo(server).size() > 1; },
        generous));
    next->writeLine("end");
    EXPECT_EQ(next->wait(), 0);
    // The handler's upload is answered after the hold and marks the report sent.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return hasReportBeenSent(pending().at(0)); }, generous));
    EXPECT_EQ(uploadsTo(server).size(), 1u);

    startAgain(server, 200, [&] { return isHandled(id); });
    EXPECT_EQ(uploadsTo(server).size(), 1u);
}

TEST_F(HubCrashTest, HangIsUploadedOnlyAtTheNextStart)
{
    ApiServer server;
    std::unique_ptr<ChildProcess> program = start("hang", server.url(""));
    EXPECT_EQ(awaitLine(*program, "hang "), "reported");
    // Stopping waits for the handler process, so whatever it would have sent has gone by now.
    EXPECT_EQ(program->wait(), 0);
    const std::vector<CrashReport> hangs = pending();
    ASSERT_FALSE(hangs.empty());
    for (const CrashReport& report : hangs)
    {
        EXPECT_EQ(report.kind, kesp::CrashReporting::ReportKind::hang);
        EXPECT_FALSE(hasReportBeenSent(report));
    }
    EXPECT_TRUE(uploadsTo(server).empty());

    startAgain(server, 200,
               [&]
               {
                   for (const CrashReport& report : hangs)
                       if (!isHandled(report.id))
                           return false;
                   return true;
               });
    const std::vector<Received> uploads = uploadsTo(server);
    ASSERT_EQ(uploads.size(), hangs.size());
    for (const Received& upload : uploads)
    {
        ASSERT_GE(upload.parts.size(), 2u);
        EXPECT_EQ(CrashReport::fromJSON(upload.parts[1].data).kind, kesp::CrashReporting::ReportKind::hang);
    }
}

TEST_F(HubCrashTest, TagsInOrderThenTheUser)
{
    ApiServer server;
    const ostrel::analytics::Context& context = ostrel::analytics::currentContext();
    ASSERT_FALSE(context.appName.empty());
    ASSERT_FALSE(context.anonymousId.empty());
    struct Case
    {
        const char* label;
        std::vector<std::string> environment;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"a channel",
         {"OSTREL_HUB_CHANNEL=beta"},
         {"app.name=" + context.appName, "app.id=local.ostrel.hub", "channel=beta", "machine=" + context.anonymousId,
          "arch=x64", "branch=develop"}},
        {"no channel",
         {},
         {"app.name=" + context.appName, "app.id=local.ostrel.hub", "machine=" + context.anonymousId, "arch=x64",
          "branch=develop"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::unique_ptr<ChildProcess> program = start("tags", server.url(""), c.environment);
        std::vector<std::string> tags;
        std::string user;
        for (std::string line = program->readLine(); !line.empty(); line = program->readLine())
        {
            if (line.starts_with("tag "))
                tags.push_back(line.substr(4));
            if (line.starts_with("user ") || line == "no user")
            {
                user = line;
                break;
            }
        }
        EXPECT_EQ(tags, c.tags);
        // Nobody signed in yet: the anonymous id; then the signed-in user's id.
        EXPECT_EQ(user, "user " + context.anonymousId);
        EXPECT_EQ(awaitLine(*program, "user "), "user-7");
        EXPECT_EQ(program->wait(), 0);
    }
}

TEST_F(HubCrashTest, HandlerThatDoesNotStartIsLoggedAndNothingIsSet)
{
    ApiServer server;
    // No folder for the block the handler would share: the reporter captures in-process only.
    std::unique_ptr<ChildProcess> program =
        start("tags", server.url(""), {"XDG_RUNTIME_DIR=" + (scratch.path() / "missing").string()});
    std::vector<std::string> lines;
    for (std::string line = program->readLine(); !line.empty(); line = program->readLine())
        if (line.starts_with("tag ") || line.starts_with("user ") || line.starts_with("no user"))
            lines.push_back(line);
    EXPECT_EQ(program->wait(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "no user");
    EXPECT_EQ(countOccurrences(log(), "[crash-reporting] the crash handler did not start"), 1u);
}

} // namespace
} // namespace ostrel::crash_reporting
