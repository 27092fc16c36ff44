#include "ostrel/crash/session.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/client.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/context.h"
#include "ostrel/core/api_string.h"
#include "ostrel/core/files.h"
#include "ostrel/core/version_info.h"
#include "ostrel/crash/upload.h"
#include "ostrel/packager/channel.h"
#include "quor/json.h"

#include <deque>
#include <memory>

namespace ostrel::crash_reporting
{

namespace
{

using kesp::CrashReporting::CrashReport;

// The reflector has no unsigned 64-bit field, so the byte count is written as a JSON integer here.
void sendUploadFailed(const std::string& id, std::int32_t status, std::uint64_t bytes)
{
    ostrel::analytics::sendEvent("crash_report_upload_failed",
                                 Quor::Json::Object{{"reportId", id}, {"httpStatus", status}, {"bytesSent", bytes}});
}

void logFailedUpload(const std::string& id, const kesp::HTTP::Response& response, std::uint64_t bytes)
{
    std::string line = "[crash-reporting] upload of report " + id + " did not finish: HTTP " +
                       std::to_string(response.status) + ", " + std::to_string(bytes) + " bytes sent";
    if (!response.error.empty())
        line += ": " + response.error;
    kesp::log(line);
}

ReportDestination destinationNow()
{
    return currentReportDestination(ostrel::analytics::currentContext().version);
}

// Uploads at start wait here, oldest first, so that at most two hold their files in memory at once.
// Message thread only.
constexpr int maxUploadsAtOnce = 2;
std::deque<CrashReport> waitingUploads;
int runningUploads = 0;

void startWaitingUploads()
{
    while (runningUploads < maxUploadsAtOnce && !waitingUploads.empty())
    {
        CrashReport report = std::move(waitingUploads.front());
        waitingUploads.pop_front();
        // The crash-handler process of the run that crashed may still be sending this report.
        std::optional<UploadLock> lock = UploadLock::tryTake(report);
        if (!lock)
            continue;
        if (hasReportBeenSent(report))
        {
            kesp::CrashReporting::markReportHandled(report.id);
            continue;
        }
        ++runningUploads;
        auto bytes = std::make_shared<std::uint64_t>(0);
        auto held = std::make_shared<UploadLock>(std::move(*lock));
        // Reading and compressing the files happens on the worker with the transfer.
        kesp::HTTP::start(
            kesp::HTTP::Request(), [report, bytes](const kesp::HTTP::Request&)
            {
                kesp::HTTP::Request request = buildReportUploadRequest(report, destinationNow());
                *bytes = countUploadBytes(request);
                return sendReportUpload(std::move(request));
            },
            [report, bytes, held](const kesp::HTTP::Response& response)
            {
                --runningUploads;
                if (isUploadFinished(response))
                {
                    if (markReportSent(report) && hasReportBeenSent(report))
                        kesp::CrashReporting::markReportHandled(report.id);
                }
                else
                {
                    logFailedUpload(report.id, response, *bytes);
                    sendUploadFailed(report.id, response.status, *bytes);
                }
                startWaitingUploads();
            });
    }
}

class ReportUploadingCrashHandler : public kesp::CrashReporting::CrashHandler
{
public:
    // The crash-handler process, on its own thread; blocks it for the upload.
    void reportCaptured(const CrashReport& report) override
    {
        // Hangs and events wait for the next start: the hub may still be running.
        if (report.kind != kesp::CrashReporting::ReportKind::crash)
            return;
        // Held until the marker is written: a hub started meanwhile leaves the report to this process.
        const std::optional<UploadLock> lock = UploadLock::tryTake(report);
        if (!lock)
            return;
        if (hasReportBeenSent(report))
            return;
        kesp::HTTP::Request request = buildReportUploadRequest(report, destinationNow());
        const std::uint64_t bytes = countUploadBytes(request);
        kesp::HTTP::Response response = sendReportUpload(std::move(request));
        if (isUploadFinished(response))
            markReportSent(report);
        else
            // Analytics lives on the hub's message thread only; the next start retries and reports.
            logFailedUpload(report.id, response, bytes);
    }

    // The hub, on the message thread: the handler comes up after start returned, or never.
    void handlerUnavailable(const std::string& message) override { kesp::log("[crash-reporting] ", message); }

    // The hub, on the message thread.
    void pendingReportFound(const CrashReport& report) override
    {
        if (hasReportBeenSent(report))
        {
            kesp::CrashReporting::markReportHandled(report.id);
            return;
        }
        waitingUploads.push_back(report);
        startWaitingUploads();
    }
};

// In every process of this executable, the crash-handler process included.
const kesp::CrashReporting::Detail::CrashHandlerRegistration registration(
    [] { return Zu::OwningPointer<kesp::CrashReporting::CrashHandler>(new ReportUploadingCrashHandler); });

} // namespace

namespace detail
{

kesp::CrashReporting::Options sessionOptions()
{
    const ostrel::analytics::Context& context = ostrel::analytics::currentContext();
    kesp::CrashReporting::Options options;
    options.databaseDirectory =
        kesp::FilePath(Ostrel::Files::getSharedAppDataDir() / "crash-reports" / context.appName);
    options.maxHandledReports = 20;
    options.handlerExecutable.clear();
    options.handlerStartTimeout = kesp::Time::MS(5000);
    options.handlerArguments.clear();
    options.release = context.version;
    options.environment = getBackendEnvironmentName(ostrel::getApiString());
    options.dist = ostrel::currentVersionInfo().build;
    options.attachments.clear();
    if (std::string logFile = kesp::getLogFile(); !logFile.empty())
        options.attachments.push_back(kesp::FilePath(logFile));
    options.heartbeatInterval = kesp::Time::MS(500);
    options.hangThreshold = kesp::Time::MS(10000);
    options.hangDetection = kesp::CrashReporting::Options::HangDetection::mainThreadAndThreadExits;
    options.signalStacks = kesp::CrashReporting::Options::SignalStacks::allThreads;
    options.useTaskPortHandshake = true;
    return options;
}

} // namespace detail

Session::Session()
{
    if (!kesp::CrashReporting::start(detail::sessionOptions()))
    {
        kesp::log("[crash-reporting] the crash handler did not start");
        return;
    }
    const ostrel::analytics::Context& context = ostrel::analytics::currentContext();
    const std::pair<const char*, std::string> tags[] = {
        {"app.name", context.appName},
        {"app.id", context.appId},
        {"channel", Ostrel::Packager::resolveChannel("").channel},
        {"machine", context.anonymousId},
        {"arch", Ostrel::Packager::currentTarget().arch},
        {"branch", "develop"},
    };
    for (const auto& [key, value] : tags)
        if (!value.empty())
            kesp::CrashReporting::setTag(key, value);
    attachUserIdToCrashReports();
}

Session::~Session()
{
    if (kesp::CrashReporting::isStarted())
        kesp::CrashReporting::stop();
}

void attachUserIdToCrashReports()
{
    if (!kesp::CrashReporting::isStarted())
        return;
    kesp::CrashReporting::User user;
    user.id = ostrel::analytics::currentIdentity().userId;
    if (user.id.empty())
        user.id = ostrel::analytics::anonymousId();
    if (!user.id.empty())
        kesp::CrashReporting::setUser(user);
}

} // namespace ostrel::crash_reporting
