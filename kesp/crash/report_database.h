// The on-disk report database shared by the application and its crash handler process: the handler
// creates report folders under fresh ids and writes "report.json" into them; the application reads the
// pending reports at its next start and moves each to "handled" once the product is done with it.
//
//     ReportDatabase database(directory);
//     auto folder = database.createReportFolder(report.id);   // directory/pending/<id>
//     database.writeReport(report);                           // folder/report.json, replaced atomically
//     for (auto& pending : database.readPendingReports())     // oldest first
//         database.markReportHandled(pending.id, 20);
//
// The object holds only its directory; every call works on the file system, synchronously, on the calling
// thread. Ids must have createReportId's shape before they become paths: calls given any other id answer
// false or empty and touch nothing. The folders it creates are private to the user (0700), since
// minidumps carry raw stack memory.
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/crash/report.h"
#include "zu/vector.h"

#include <optional>
#include <string_view>

namespace kesp::CrashReporting
{

class ReportDatabase
{
public:
    explicit ReportDatabase(FilePath directory) : directory(std::move(directory)) {}

    const FilePath& getDirectory() const { return directory; }

    // Creates the root and pending/ when missing and leaves both to the user alone (0700), also when an
    // older build made them open to others. False when pending/ is no folder afterwards.
    bool createPendingFolder() const;

    // Writes the empty marker "crashed-last-run"; true when it exists afterwards. Throws the file layer's
    // std::runtime_error when it cannot be written.
    bool markCrashedLastRun() const;

    // "session.active" as JSON text. Throws the file layer's std::runtime_error when it cannot be written.
    void writeSessionMarker(const AppSession& session) const;
    // Empty unless "session.active" is a regular file; an unreadable marker gives zero and empty fields.
    std::optional<AppSession> readSessionMarker() const;

    // Creates pending/<id>/attachments and returns pending/<id>; empty for an id of the wrong shape.
    FilePath createReportFolder(std::string_view id) const;
    // Copies each regular file into pending/<id>/attachments under its own name and returns the copies in
    // source order; sources that cannot be copied whole are left out, and no partial copy stays. A file
    // over 8 MiB gives its newest 8 MiB, from a whole line (a log that was never rotated).
    Zu::Vector<FilePath> copyAttachments(std::string_view id, const Zu::Vector<FilePath>& files) const;
    // Replaces pending/<id>/report.json atomically; false when it could not be written.
    [[nodiscard]] bool writeReport(const CrashReport& report) const;

    // Every pending report, oldest first by timestamp, with `folder` set. A folder without a readable report
    // (or with an id of the wrong shape) yields an "incomplete" report, which is written back; without a
    // whole minidump its "extra" notes the minidump as lost. A report that names no minidump while a
    // minidump.dmp stands beside it takes it (the handler renames one into place only when whole), and
    // temporaries a killed writer left are removed; folders another process holds locked are not repaired. Folders whose names are not ids, and folders
    // whose report.json is a link, are skipped. Never throws; nothing is moved.
    Zu::Vector<CrashReport> readPendingReports() const;

    // Moves pending/<id> to handled/<id> (replacing an older copy), then keeps only the `keep` newest
    // handled folders. False when there is no such pending folder or the move failed.
    bool markReportHandled(std::string_view id, int keep) const;

private:
    FilePath directory;
};

// ---------------------------------------------------------------------------------------------------

namespace Detail
{
// File names inside the database; one place for the handler, the application and the upload session.
inline constexpr std::string_view pendingFolderName = "pending";
inline constexpr std::string_view handledFolderName = "handled";
inline constexpr std::string_view attachmentsFolderName = "attachments";
inline constexpr std::string_view reportFileName = "report.json";
inline constexpr std::string_view minidumpFileName = "minidump.dmp";
inline constexpr std::string_view sessionMarkerName = "session.active";
inline constexpr std::string_view crashedLastRunName = "crashed-last-run";
// The key in a report's "extra" that says why a crash report carries no minidump.
inline constexpr std::string_view minidumpNoteKey = "minidump";

// An exclusive lock on a report's folder, taken on the folder's own descriptor (there is no lock file that
// could be planted). The crash handler holds it while it writes the report, an upload while it sends it;
// a start that finds it held leaves the folder as it is.
class ReportFolderLock
{
public:
    // Not held when the folder is missing, is a link, or another holder has it.
    static ReportFolderLock tryTake(const FilePath& folder);
    ReportFolderLock(ReportFolderLock&& other) noexcept;
    ReportFolderLock& operator=(ReportFolderLock&& other) noexcept;
    ~ReportFolderLock();
    bool isHeld() const { return fd >= 0; }
    void release();
    // Why it is not held: 0 when held, EWOULDBLOCK when another holder has it, else the open's error.
    int failure() const { return error; }

private:
    ReportFolderLock(int descriptor, int failed) : fd(descriptor), error(failed) {}
    int fd = -1;
    int error = 0;
};
} // namespace Detail

} // namespace kesp::CrashReporting
