#include "kesp/crash/report_database.h"

#include "kesp/core/directory_walk.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kesp::CrashReporting
{
namespace
{

// mkdir -p with mode 0700 for every folder made here; folders that exist keep their mode.
bool createPrivateDirectories(const FilePath& path)
{
    const std::string& text = path.toString();
    if (text.empty())
        return false;
    for (std::size_t at = 1; at <= text.size(); ++at)
    {
        if (at != text.size() && text[at] != '/')
            continue;
        const std::string part = text.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return Files::isDirectory(path);
}

// Takes group and other access away from an existing folder of the user's; a link is left alone.
void makePrivate(const FilePath& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status{};
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0)
        ::fchmod(fd, status.st_mode & 0700);
    ::close(fd);
}

enum class FileRead
{
    text,
    missing,
    // Planted, never the database's own: the folder is left alone.
    link,
    notRegular,
    // Larger than any record, or a read error.
    unreadable,
};

constexpr std::size_t maxRecordBytes = 16 << 20;

// A record file's text, read through one descriptor opened without following a link, so a link planted in
// the database cannot make it read (and the hub upload) a file from elsewhere.
FileRead readRecordFile(const FilePath& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileRead::missing : errno == ELOOP ? FileRead::link : FileRead::unreadable;
    struct stat status{};
    FileRead result = FileRead::unreadable;
    if (::fstat(fd, &status) != 0)
        result = FileRead::unreadable;
    else if (!S_ISREG(status.st_mode))
        result = FileRead::notRegular;
    // A hard link is a planted file as much as a symbolic one.
    else if (status.st_nlink != 1)
        result = FileRead::link;
    else if (std::size_t(status.st_size) <= maxRecordBytes)
    {
        text.clear();
        char buffer[65536];
        ssize_t count = 0;
        while (text.size() <= maxRecordBytes &&
               ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)))
            if (count > 0)
                text.append(buffer, std::size_t(count));
        if (count == 0 && text.size() <= maxRecordBytes)
            result = FileRead::text;
    }
    ::close(fd);
    return result;
}

// A regular file under this name only: a link, or a hard link to a file elsewhere, is none of the report's.
bool isSoleRegularFile(const FilePath& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// The report folders of a parent: its own, non-hidden entries that are directories themselves (links are
// not followed) and whose names are report ids.
Zu::Vector<FilePath> listReportFolders(const FilePath& parent)
{
    Zu::Vector<FilePath> folders;
    for (const auto& entry : Files::listDirectory(parent))
    {
        if (entry.kind != Files::EntryKind::Directory)
            continue;
        FilePath folder(entry.path);
        if (isReportId(folder.getFileName()))
            folders.push_back(std::move(folder));
    }
    return folders;
}

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t modificationTime(const FilePath& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// What a writer killed before its rename left: a temporary beside the report or an attachment's copy.
void removeAbandonedTemporaries(const FilePath& folder)
{
    for (const auto& place : {folder, folder.getChild(Detail::attachmentsFolderName)})
    {
        std::error_code error;
        for (std::filesystem::directory_iterator it(place.toStdPath(), error), end; !error && it != end;
             it.increment(error))
        {
            struct stat status{};
            if (it->path().filename().string().find(".kesp-tmp-") != std::string::npos &&
                ::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
                ::unlink(it->path().c_str());
        }
    }
}

// A handler killed after the minidump's rename, before the report's last write, left a report that calls
// the minidump lost while it stands whole beside it.
void adoptWholeMinidump(const ReportDatabase& database, CrashReport& report)
{
    const auto minidump = report.folder.getChild(Detail::minidumpFileName);
    if (!report.minidumpPath.isEmpty() || !isSoleRegularFile(minidump))
        return;
    report.minidumpPath = minidump;
    report.extra.erase(std::string(Detail::minidumpNoteKey));
    (void)database.writeReport(report);
}

} // namespace

namespace Detail
{

ReportFolderLock ReportFolderLock::tryTake(const FilePath& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ReportFolderLock(-1, errno);
    int taken;
    do
        taken = ::flock(fd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0)
    {
        const int failed = errno;
        ::close(fd);
        return ReportFolderLock(-1, failed);
    }
    return ReportFolderLock(fd, 0);
}

ReportFolderLock::ReportFolderLock(ReportFolderLock&& other) noexcept
    : fd(std::exchange(other.fd, -1)), error(other.error)
{
}

ReportFolderLock& ReportFolderLock::operator=(ReportFolderLock&& other) noexcept
{
    if (this != &other)
    {
        if (fd >= 0)
            ::close(fd);
        fd = std::exchange(other.fd, -1);
        error = other.error;
    }
    return *this;
}

ReportFolderLock::~ReportFolderLock()
{
    release();
}

void ReportFolderLock::release()
{
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

} // namespace Detail

bool ReportDatabase::createPendingFolder() const
{
    const auto pending = directory.getChild(Detail::pendingFolderName);
    const bool made = createPrivateDirectories(pending);
    makePrivate(directory);
    makePrivate(pending);
    return made;
}

bool ReportDatabase::markCrashedLastRun() const
{
    createPrivateDirectories(directory);
    const auto marker = directory.getChild(Detail::crashedLastRunName);
    Files::writeFile(marker, std::string_view());
    return Files::exists(marker);
}

void ReportDatabase::writeSessionMarker(const AppSession& session) const
{
    createPrivateDirectories(directory);
    Files::writeFile(directory.getChild(Detail::sessionMarkerName), session.toJSON());
}

std::optional<AppSession> ReportDatabase::readSessionMarker() const
{
    std::string text;
    const FileRead read = readRecordFile(directory.getChild(Detail::sessionMarkerName), text);
    if (read == FileRead::missing || read == FileRead::link || read == FileRead::notRegular)
        return std::nullopt;
    return AppSession::fromJSON(read == FileRead::text ? text : std::string());
}

FilePath ReportDatabase::createReportFolder(std::string_view id) const
{
    if (!isReportId(id))
        return {};
    const auto folder = directory.getChild(Detail::pendingFolderName).getChild(id);
    createPrivateDirectories(folder.getChild(Detail::attachmentsFolderName));
    return folder;
}

Zu::Vector<FilePath> ReportDatabase::copyAttachments(std::string_view id, const Zu::Vector<FilePath>& files) const
{
    Zu::Vector<FilePath> copies;
    if (!isReportId(id))
        return copies;
    const auto target =
        directory.getChild(Detail::pendingFolderName).getChild(id).getChild(Detail::attachmentsFolderName);
    for (const auto& source : files)
    {
        const auto bytes = readNewestLines(source.toString(), attachedLogBytes);
        if (!bytes)
            continue;
        auto destination = target.getChild(source.getFileName());
        try
        {
            // Renamed into place when whole: a full disk leaves no truncated copy behind.
            Files::replaceFileAtomically(destination, *bytes);
            copies.push_back(std::move(destination));
        }
        catch (const std::exception&)
        {
        }
    }
    return copies;
}

bool ReportDatabase::writeReport(const CrashReport& report) const
{
    if (!isReportId(report.id))
        return false;
    try
    {
        const auto folder = directory.getChild(Detail::pendingFolderName).getChild(report.id);
        if (!createPrivateDirectories(folder))
            return false;
        Files::replaceFileAtomically(folder.getChild(Detail::reportFileName), report.toJSON());
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

Zu::Vector<CrashReport> ReportDatabase::readPendingReports() const
{
    Zu::Vector<CrashReport> reports;
    for (auto& folder : listReportFolders(directory.getChild(Detail::pendingFolderName)))
    {
        // Held by a crash handler still writing the report, or by an upload: nothing is repaired under it.
        const auto lock = Detail::ReportFolderLock::tryTake(folder);
        std::string text;
        const FileRead read = readRecordFile(folder.getChild(Detail::reportFileName), text);
        // Not rewritten either: the folder is left as it was found.
        if (read == FileRead::link)
            continue;
        if (lock.isHeld())
            removeAbandonedTemporaries(folder);
        if (read == FileRead::text)
        {
            auto report = CrashReport::fromJSON(text);
            if (isReportId(report.id))
            {
                report.folder = folder;
                if (lock.isHeld())
                    adoptWholeMinidump(*this, report);
                reports.push_back(std::move(report));
                continue;
            }
        }
        if (!lock.isHeld())
            continue;
        // The handler died before it wrote the report, or left one that cannot be read: the folder still
        // stands for a crash, so it becomes a report that can be offered and handled like any other.
        CrashReport incomplete;
        incomplete.id = folder.getFileName();
        incomplete.timestamp = nowMs();
        incomplete.reason = "incomplete";
        incomplete.platform = "Linux";
        incomplete.capturedBy = CapturedBy::incomplete;
        const auto minidump = folder.getChild(Detail::minidumpFileName);
        if (isSoleRegularFile(minidump))
            incomplete.minidumpPath = minidump;
        else
            incomplete.extra[std::string(Detail::minidumpNoteKey)] = "lost: the crash handler did not finish the report";
        incomplete.folder = folder;
        (void)writeReport(incomplete);
        reports.push_back(std::move(incomplete));
    }
    std::sort(reports.begin(), reports.end(),
              [](const CrashReport& a, const CrashReport& b) { return a.timestamp < b.timestamp; });
    return reports;
}

bool ReportDatabase::markReportHandled(std::string_view id, int keep) const
{
    if (!isReportId(id))
        return false;
    const auto pending = directory.getChild(Detail::pendingFolderName).getChild(id);
    struct stat status{};
    if (::lstat(pending.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    const auto handledRoot = directory.getChild(Detail::handledFolderName);
    createPrivateDirectories(handledRoot);
    const auto handled = handledRoot.getChild(id);
    Files::removeRecursively(handled);
    if (!Files::move(pending, handled))
        return false;

    auto folders = listReportFolders(handledRoot);
    const auto kept = std::size_t(std::max(keep, 0));
    if (folders.size() > kept)
    {
        Zu::Vector<std::pair<std::int64_t, FilePath>> dated;
        for (auto& folder : folders)
            dated.emplace_back(modificationTime(folder), std::move(folder));
        std::sort(dated.begin(), dated.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = kept; i < dated.size(); ++i)
            Files::removeRecursively(dated[i].second);
    }
    return true;
}

} // namespace kesp::CrashReporting
