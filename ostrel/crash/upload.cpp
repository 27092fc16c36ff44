#include "ostrel/crash/upload.h"

#include "kesp/core/compression.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/http/client.h"
#include "ostrel/core/api_string.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::crash_reporting
{

namespace
{

using kesp::FilePath;
using kesp::CrashReporting::CrashReport;

// The path comes from the report's text, which may have been planted: escaped and cut.
void logLeftOut(const CrashReport& report, const FilePath& path, std::string_view why)
{
    kesp::log("[crash-reporting] left out of the upload of report ", report.id, ": ", kesp::textForLog(path.toString()),
              why);
}

// The file's bytes, read through one descriptor opened without following a link, so the bytes sent are
// those of the file that was checked. Empty optional when the path must not leave the machine.
std::optional<std::string> readReportFile(const CrashReport& report, const FilePath& path, bool newestLogPart)
{
    if (report.folder.isEmpty() || !kesp::Files::detail::isWithin(path, report.folder))
    {
        logLeftOut(report, path, " is not in the report's folder");
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return std::string();
        logLeftOut(report, path, std::string(" cannot be opened: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(fd);
        logLeftOut(report, path, " is not a regular file");
        return std::nullopt;
    }
    // Every file of a report is made in its folder under one name; a second name is a link from elsewhere.
    if (status.st_nlink != 1)
    {
        ::close(fd);
        logLeftOut(report, path, " has more than one link");
        return std::nullopt;
    }
    if (newestLogPart)
    {
        // A report an older build left may hold a whole log of gigabytes; its newest part is what is read.
        std::optional<std::string> newest = kesp::readNewestLines(fd, kesp::attachedLogBytes);
        ::close(fd);
        return newest ? std::move(newest) : std::string();
    }
    bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[1 << 16];
    for (;;)
    {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return bytes;
}

void addCompressedPart(kesp::HTTP::Request& request, const CrashReport& report, const char* name,
                       const FilePath& path, bool newestLogPart)
{
    std::optional<std::string> bytes = readReportFile(report, path, newestLogPart);
    if (!bytes)
        return;
    // Level index 2 is deflate level 6.
    Zu::Vector<std::uint8_t> packed = kesp::Compression::gzip(Zu::Span<>(*bytes), 2);
    // The file itself is no longer needed before its packed copy is made.
    bytes.reset();
    request.addFilePart(name, path.getFileName() + ".gz",
                        std::string(reinterpret_cast<const char*>(packed.data()), packed.size()),
                        "application/gzip");
}

} // namespace

ReportDestination currentReportDestination(const std::string& release)
{
    return {getApiString() + detail::uploadPath, OSTREL_CRASH_UPLOAD_APP_KEY, release};
}

std::string getBackendEnvironmentName(const std::string& apiUrl)
{
    ostrel::detail::ApiBases bases = ostrel::detail::builtInApiBases();
    if (!bases.production.empty() && apiUrl == bases.production)
        return "prod";
    if (!bases.development.empty() && apiUrl == bases.development)
        return "dev";
    std::string url = apiUrl.substr(0, apiUrl.find_first_of("?#"));
    size_t scheme = url.find("://");
    size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authorityEnd = url.find('/', authorityStart);
    size_t at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authorityStart)
        url.erase(authorityStart, at + 1 - authorityStart);
    return url;
}

kesp::HTTP::Request buildReportUploadRequest(const CrashReport& report, const ReportDestination& destination)
{
    kesp::HTTP::Request request(destination.url);
    request.method = "POST";
    request.followRedirects = false;
    request.headers["Idempotency-Key"] = report.id;
    if (!destination.appKey.empty())
        request.headers["X-Ostrel-App-Key"] = destination.appKey;
    if (!destination.release.empty())
        request.headers["X-Ostrel-Uploaded-By-Release"] = destination.release;
    request.addFormField("id", report.id);
    request.addFilePart("report", "report.json", report.toJSON(), "application/json");
    if (!report.minidumpPath.isEmpty())
        addCompressedPart(request, report, "minidump", report.minidumpPath, false);
    for (const FilePath& attachment : report.attachments)
        addCompressedPart(request, report, "attachment", attachment, true);
    return request;
}

std::uint64_t countUploadBytes(const kesp::HTTP::Request& request)
{
    std::uint64_t total = 0;
    for (const kesp::HTTP::FilePart& part : request.fileParts)
        total += part.data.size();
    return total;
}

kesp::HTTP::Response sendReportUpload(kesp::HTTP::Request request)
{
    if (std::string failure = kesp::HTTP::applyMultipartBody(request); !failure.empty())
    {
        kesp::HTTP::Response response;
        response.error = failure;
        return response;
    }
    request.fileParts.clear();
    request.fileParts.shrink_to_fit();
    request.formFields.clear();
    return kesp::HTTP::performRequest(request);
}

bool isUploadFinished(const kesp::HTTP::Response& response)
{
    int32_t status = response.status;
    if (status >= 200 && status <= 299)
        return true;
    if (status >= 400 && status <= 499)
        return status != 401 && status != 404 && status != 408 && status != 429;
    return false;
}

std::optional<UploadLock> UploadLock::tryTake(const CrashReport& report)
{
    if (report.folder.isEmpty())
        return std::nullopt;
    // No folders are made: a report already moved away is nobody's to upload.
    auto held = kesp::CrashReporting::Detail::ReportFolderLock::tryTake(report.folder);
    if (held.isHeld())
        return UploadLock(std::move(held));
    if (held.failure() == EWOULDBLOCK)
        kesp::log("[crash-reporting] report ", report.id, " is being uploaded by another process — left to it");
    else if (held.failure() != ENOENT)
        kesp::log("[crash-reporting] report ", report.id, " cannot be locked for its upload: ",
                  std::strerror(held.failure()));
    return std::nullopt;
}

bool hasReportBeenSent(const CrashReport& report)
{
    if (report.folder.isEmpty())
        return false;
    struct stat status{};
    return ::lstat(report.folder.getChild(detail::sentMarkerName).c_str(), &status) == 0;
}

bool markReportSent(const CrashReport& report)
{
    if (report.folder.isEmpty())
        return false;
    // No O_CREAT of folders: a folder moved away by the hub stays gone.
    int fd = ::open(report.folder.getChild(detail::sentMarkerName).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        kesp::log("[crash-reporting] the sent marker of report ", report.id,
                  " cannot be written: ", std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace ostrel::crash_reporting
