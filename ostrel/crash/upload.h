// Uploading crash reports to the maker's API: the multipart request one report becomes, how an answer
// settles it, and the ".sent" marker that tells the hub and the crash-handler process a report arrived.
//
//     ReportDestination destination{.url = base + "/api/crash-reports", .appKey = key, .release = "1.4.0"};
//     kesp::HTTP::Request request = buildReportUploadRequest(report, destination);
//     kesp::HTTP::Response response = kesp::HTTP::request(request);   // a worker thread
//     if (isUploadFinished(response))
//         markReportSent(report);                                       // "<folder>/.sent"
#pragma once

#include "kesp/crash/report.h"
#include "kesp/crash/report_database.h"
#include "kesp/http/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::crash_reporting
{

struct ReportDestination
{
    std::string url;
    // Sent only when not empty; never logged.
    std::string appKey;
    std::string release;
};

// Where an upload goes now: the API base followed by "/api/crash-reports", this build's app key and the
// analytics release. Read afresh on every call; any thread.
ReportDestination currentReportDestination(const std::string& release);

// "prod" for the built-in production base exactly, "dev" for the development base exactly, otherwise the
// URL without its user-info, query and fragment (they can carry credentials).
std::string getBackendEnvironmentName(const std::string& apiUrl);

// The POST of one report: "Idempotency-Key", the field "id", the part "report" (the JSON text), then the
// minidump and each attachment gzipped. Follows no redirect, so the app key reaches no other host. Only
// regular files inside the report's folder, opened without following a link, are sent; any other path is
// left out with a log line. A missing file inside the folder gives an empty part; an attachment gives at
// most its newest 8 MiB. Reads the files on the calling thread.
kesp::HTTP::Request buildReportUploadRequest(const kesp::CrashReporting::CrashReport& report,
                                             const ReportDestination& destination);

// The sum of the sizes of the request's file parts.
std::uint64_t countUploadBytes(const kesp::HTTP::Request& request);

// Performs the upload, blocking. The parts are joined into the body and dropped before the transfer, so
// the files are held once, not twice, while they go out.
kesp::HTTP::Response sendReportUpload(kesp::HTTP::Request request);

// Settled: delivered (200 to 299) or refused for good (400 to 499 but 401, 404, 408 and 429). A redirect,
// a failed exchange (0), 1xx and 5xx are not: the report stays pending.
bool isUploadFinished(const kesp::HTTP::Response& response);

// Whether ".sent" exists in the report's folder.
bool hasReportBeenSent(const kesp::CrashReporting::CrashReport& report);

// Writes the empty ".sent" into the report's folder when that folder exists; creates no folder, so a late
// marker cannot bring back a report that was already moved away. False when it could not be written.
bool markReportSent(const kesp::CrashReporting::CrashReport& report);

// Held by whichever process uploads a report (the crash-handler process, or the hub at its next start),
// so the other leaves the report alone rather than send it a second time: the report folder's own lock,
// the one the crash handler holds while it writes the report, released when the object goes.
class UploadLock
{
public:
    // Empty when the report's folder is gone or is no folder of its own, or when another process holds the
    // lock; each logged.
    static std::optional<UploadLock> tryTake(const kesp::CrashReporting::CrashReport& report);

private:
    explicit UploadLock(kesp::CrashReporting::Detail::ReportFolderLock held) : lock(std::move(held)) {}
    kesp::CrashReporting::Detail::ReportFolderLock lock;
};

namespace detail
{
inline constexpr const char* sentMarkerName = ".sent";
inline constexpr const char* uploadPath = "/api/crash-reports";
} // namespace detail

} // namespace ostrel::crash_reporting
