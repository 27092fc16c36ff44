/*
 * Runs the report database on real folders: each test makes a temporary root, plants files under
 * it, calls the database, and checks both the answers and what lies on disk afterwards. writeText
 * plants what the database would not write itself, such as broken JSON or stray files, while
 * reportAt makes valid reports whose timestamps fix the expected order. A ReportDatabase holds
 * only a path, so state passes from call to call through the disk alone, and a second
 * readPendingReports in a test stands for the application's next start. Links, locks and folder
 * permissions are real ones, so these tests need a POSIX file system.
 */
#include "kesp/crash/report_database.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

namespace kesp::CrashReporting
{
namespace
{

namespace fs = std::filesystem;
using Testing::TemporaryFolder;

// Makes missing parents first, so a test can plant a report.json without asking the database for a
// folder. Folders made here get the process's default mode rather than 0700, which is why the
// permission checks use folders the database made. Existing content is replaced, since an ofstream
// truncates.
void writeText(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path)
{
    return Files::readFile(FilePath(path));
}

// The timestamp serves only to fix the sort order, and the fresh id gives each report its own
// folder. "SIGSEGV" is what later checks look for to tell a report read back as written from one
// rebuilt with the reason "incomplete".
CrashReport reportAt(std::int64_t timestamp)
{
    CrashReport report;
    report.id = createReportId();
    report.timestamp = timestamp;
    report.reason = "SIGSEGV";
    return report;
}

TEST(ReportDatabase, WrittenReportsComeBackOldestFirstWithTheirFolders)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto later = reportAt(2000);
    const auto first = reportAt(0);
    const auto middle = reportAt(1000);
    // Written as 2000, 0, 1000: neither this order nor its reverse is sorted, so the expected
    // result can only come from sorting by timestamp.
    for (const auto& report : {later, first, middle})
    {
        EXPECT_FALSE(database.createReportFolder(report.id).isEmpty());
        EXPECT_TRUE(database.writeReport(report));
    }
    const auto reports = database.readPendingReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].id, first.id);
    EXPECT_EQ(reports[1].id, middle.id);
    EXPECT_EQ(reports[2].id, later.id);
    EXPECT_EQ(reports[0].folder, FilePath(folder / "db/pending/" + first.id));
    EXPECT_EQ(reports[2].reason, "SIGSEGV");
    // Minidumps hold raw stack memory: the folders are the user's alone.
    for (const std::string& path : {std::string("db"), std::string("db/pending"), "db/pending/" + first.id})
    {
        struct stat status{};
        ASSERT_EQ(::stat((folder / path).c_str(), &status), 0) << path;
        // The mask drops the file type bits that st_mode also carries, leaving the permissions to
        // compare.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << path;
    }
    EXPECT_TRUE(fs::is_directory(folder / ("db/pending/" + first.id + "/attachments")));
}

TEST(ReportDatabase, PendingFolderEdgeCases)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    // The root does not exist yet. Reading must answer with an empty list instead of failing to
    // open the folder.
    EXPECT_TRUE(database.readPendingReports().empty());
    fs::create_directories(folder / "db/pending");
    EXPECT_TRUE(database.readPendingReports().empty());

    const auto good = reportAt(5);
    // No createReportFolder call comes first, so writeReport has to make the report's folder
    // itself.
    ASSERT_TRUE(database.writeReport(good));
    // The name has the shape of an id, so only being a plain file can rule this entry out.
    writeText(folder / "db/pending/3f0c9a4e-51d2-4c8b-9e07-6b1d2a90c3f5", "a plain file");
    // The target is a valid report; following the link would list a second entry next to the real
    // one.
    fs::create_directory_symlink(folder / ("db/pending/" + good.id),
                                 folder / "db/pending/aaaaaaaa-51d2-4c8b-9e07-6b1d2a90c3f5");
    // Right length and dashes, but a dot in place of the first hex digit.
    fs::create_directories(folder / "db/pending/.bbbbbbb-51d2-4c8b-9e07-6b1d2a90c3f5");
    fs::create_directories(folder / "db/pending/not-a-report");
    const auto reports = database.readPendingReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, good.id);
    // Skipping also means not repairing: a folder that is not the database's must not gain an
    // "incomplete" report.
    EXPECT_FALSE(fs::exists(folder / "db/pending/not-a-report/report.json"));
}

// A link planted as a report would have the hub upload whatever file it names; the folder is left alone.
TEST(ReportDatabase, ALinkedReportIsSkippedAndLeftAsFound)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto outside = reportAt(7);
    // The linked text is a complete, valid report, so only the link itself can be the reason for
    // skipping it.
    writeText(folder / "outside.json", outside.toJSON());
    const auto linked = createReportId();
    const auto reportFolder = database.createReportFolder(linked).toStdPath();
    fs::create_symlink(folder / "outside.json", reportFolder / "report.json");
    // A linked minidump in a folder without a report is no minidump of it either.
    const auto bare = createReportId();
    const auto bareFolder = database.createReportFolder(bare).toStdPath();
    writeText(folder / "outside.dmp", "MDMP");
    fs::create_symlink(folder / "outside.dmp", bareFolder / "minidump.dmp");

    const auto reports = database.readPendingReports();
    // Two folders are pending. The one with the linked report gives nothing, and the bare one
    // gives an "incomplete" report without a minidump.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, bare);
    EXPECT_TRUE(reports[0].minidumpPath.isEmpty());
    // Writing back an "incomplete" report would rename a regular file over the link, so the link
    // still being there shows that no repair took place.
    EXPECT_TRUE(fs::is_symlink(reportFolder / "report.json"));
    EXPECT_EQ(readText(folder / "outside.json"), outside.toJSON());

    // The same rule for the session marker: the target exists and is valid JSON, yet a link does
    // not count as a regular file.
    fs::create_symlink(folder / "outside.json", folder / "db/session.active");
    EXPECT_FALSE(database.readSessionMarker());
}

// A hard link reaches a file elsewhere as surely as a symbolic one: neither is the report's own.
TEST(ReportDatabase, AHardLinkedReportOrMinidumpIsNotTheReports)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto outside = reportAt(7);
    writeText(folder / "outside.json", outside.toJSON());
    writeText(folder / "outside.dmp", "MDMP");
    // The id is not kept, because this folder must yield no report to compare it with.
    const auto linked = database.createReportFolder(createReportId()).toStdPath();
    fs::create_hard_link(folder / "outside.json", linked / "report.json");
    const auto bare = createReportId();
    const auto bareFolder = database.createReportFolder(bare).toStdPath();
    fs::create_hard_link(folder / "outside.dmp", bareFolder / "minidump.dmp");
    const auto written = reportAt(8);
    ASSERT_TRUE(database.writeReport(written));
    // Here the report is the folder's own and only the minidump is a hard link: the report must
    // come back, without taking the minidump.
    fs::create_hard_link(folder / "outside.dmp", fs::path(folder / "db/pending") / written.id / "minidump.dmp");

    const auto reports = database.readPendingReports();
    // Of three folders, the one whose report.json is a hard link is skipped. The other two come
    // back, both without a minidump path.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports)
        EXPECT_TRUE(report.minidumpPath.isEmpty()) << report.id;
    // "written" has timestamp 8, while "bare" is stamped with the current time when it is rebuilt,
    // so it sorts last.
    EXPECT_EQ(reports[0].id, written.id);
    EXPECT_EQ(reports[1].id, bare);
    EXPECT_EQ(readText(folder / "outside.json"), outside.toJSON());
    // Replacing the file would leave a new one with a link count of 1. The count of 2 shows that
    // the planted link was left as it was.
    EXPECT_EQ(fs::hard_link_count(linked / "report.json"), 2u);
}

// The handler renames the minidump into place only when whole; a handler killed after that, while it
// copied the attachments, left a report that calls the minidump lost and temporaries that stay for good.
TEST(ReportDatabase, AWholeMinidumpBesideAReportIsTakenAndTemporariesGo)
{
    // The flag sets up the case and is also the expected value below: with the lock held
    // elsewhere, the minidump is not taken, the note stays and the temporaries stay.
    struct Case
    {
        const char* name;
        bool lockedByAnother;
    };
    for (const Case& c : {Case{"left by a killed handler", false}, Case{"a handler still writes it", true}})
    {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const ReportDatabase database(FilePath(folder / "db"));
        auto report = reportAt(5);
        // Must go once the minidump is taken, or the report would name a minidump and call it lost
        // at the same time.
        report.extra["minidump"] = "lost: the crash handler ended before it was written whole";
        const auto reportFolder = database.createReportFolder(report.id);
        ASSERT_TRUE(database.writeReport(report));
        const fs::path path = reportFolder.toStdPath();
        writeText(path / "minidump.dmp", "MDMP whole");
        // One temporary lies beside the report and one among the attachments, so the clean-up has
        // to look in both folders.
        const std::vector<fs::path> temporaries = {path / "report.json.kesp-tmp-3",
                                                   path / "attachments/log.txt.kesp-tmp-12"};
        for (const auto& temporary : temporaries)
            writeText(temporary, std::string(4096, 'x'));
        fs::create_directories(path / "attachments/mine.kesp-tmp-notes"); // a folder is not removed

        // Both branches must give a lock object. An empty path cannot be opened, so the second
        // gives one that is not held, as the assertion below confirms.
        auto holder = c.lockedByAnother ? Detail::ReportFolderLock::tryTake(reportFolder)
                                        : Detail::ReportFolderLock::tryTake(FilePath());
        ASSERT_EQ(holder.isHeld(), c.lockedByAnother);
        // Holder and reader share one process here, so this relies on the lock also shutting out a
        // second descriptor of the same process.
        const auto reports = database.readPendingReports();
        // A held lock prevents only the repair: the report that is already there is still
        // returned.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].minidumpPath.isEmpty(), c.lockedByAnother);
        EXPECT_EQ(reports[0].extra.contains("minidump"), c.lockedByAnother);
        for (const auto& temporary : temporaries)
            EXPECT_EQ(fs::exists(temporary), c.lockedByAnother) << temporary;
        EXPECT_TRUE(fs::is_directory(path / "attachments/mine.kesp-tmp-notes"));
        // Frees the folder so that both cases end alike: the reading below does the repair in the
        // locked case and finds it already done in the other.
        holder.release();

        // Written back: the next start finds the report whole as it stands.
        const auto again = database.readPendingReports();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].minidumpPath, reportFolder.getChild("minidump.dmp"));
        EXPECT_FALSE(again[0].extra.contains("minidump"));
        EXPECT_EQ(again[0].reason, "SIGSEGV");
    }
}

// A handler that has made the folder but not yet its report.json is still at work, not dead.
TEST(ReportDatabase, AFolderBeingWrittenIsNotTakenForAnIncompleteReport)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto reportFolder = database.createReportFolder(createReportId());
    auto holder = Detail::ReportFolderLock::tryTake(reportFolder);
    // Without this check a lock that failed to be taken would show up only as a puzzling failure
    // further down.
    ASSERT_TRUE(holder.isHeld());
    EXPECT_TRUE(database.readPendingReports().empty());
    EXPECT_FALSE(fs::exists(reportFolder.toStdPath() / "report.json"));
    holder.release();
    // The same folder now counts as incomplete, so the lock alone had held it back.
    ASSERT_EQ(database.readPendingReports().size(), 1u);
}

// Each case leaves a folder whose report cannot be used, because the text is missing, is not JSON,
// or carries no valid id. All must end as the same "incomplete" report, differing only in whether
// a minidump was found.
TEST(ReportDatabase, UnreadableReportsBecomeIncompleteAndAreWrittenBack)
{
    struct Case
    {
        const char* name;
        const char* reportJson; // null: no report.json
        bool minidump;
    };
    const Case cases[] = {
        {"no report", nullptr, false},
        {"no report, a minidump", nullptr, true},
        {"not json", "{{{", false},
        {"empty id", R"({"id": "", "reason": "x"})", false},
        {"missing id", R"({"reason": "x"})", false},
        {"numeric id", R"({"id": 12})", true},
        {"id of the wrong shape", R"({"id": "../../x"})", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const ReportDatabase database(FilePath(folder / "db"));
        const auto id = createReportId();
        const auto reportFolder = database.createReportFolder(id);
        const fs::path path = reportFolder.toStdPath();
        if (c.reportJson)
            writeText(path / "report.json", c.reportJson);
        if (c.minidump)
            writeText(path / "minidump.dmp", "MDMP");
        else
            fs::create_directories(path / "minidump.dmp"); // a folder is no minidump

        // A lower bound for the timestamp. The cases give none, so the rebuilt report must be
        // stamped during the reading, in milliseconds since the epoch like this value.
        const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const auto reports = database.readPendingReports();
        ASSERT_EQ(reports.size(), 1u);
        const auto& report = reports[0];
        // The id comes from the folder's name and not from the text, which in one case holds
        // "../../x".
        EXPECT_EQ(report.id, id);
        // Some cases carry a readable "reason": "x". It is not kept: a report without a valid id
        // is replaced as a whole.
        EXPECT_EQ(report.reason, "incomplete");
        EXPECT_EQ(report.platform, "Linux");
        EXPECT_EQ(report.capturedBy, CapturedBy::incomplete);
        EXPECT_EQ(report.level, Level::fatal);
        EXPECT_EQ(report.kind, ReportKind::crash);
        EXPECT_GE(report.timestamp, before);
        EXPECT_EQ(report.folder, reportFolder);
        EXPECT_EQ(report.minidumpPath.isEmpty(), !c.minidump);

        // Written back: the next reading parses the same report, first timestamp included.
        auto again = database.readPendingReports();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0], report);
        // Looks at the file itself, since an equal second result could also come from a
        // report.json that carries other text for this field.
        EXPECT_NE(readText(path / "report.json").find("\"capturedBy\": \"incomplete\""), std::string::npos);
    }
}

TEST(ReportDatabase, LenientFieldsAreAccepted)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto a = createReportId();
    const auto b = createReportId();
    // The id must match the folder's shape rules to be read at all. "late" is no number, so the
    // timestamp becomes 0 while the rest of the report is kept.
    writeText(folder / ("db/pending/" + a + "/report.json"),
              R"({"id": ")" + a + R"(", "timestamp": "late", "kind": "hang"})");
    // 1.9 is cut to 1, which also puts this report after the one above, whose timestamp is 0.
    writeText(folder / ("db/pending/" + b + "/report.json"), R"({"id": ")" + b + R"(", "timestamp": 1.9})");
    const auto reports = database.readPendingReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, a);
    EXPECT_EQ(reports[0].timestamp, 0);
    EXPECT_EQ(reports[0].kind, ReportKind::hang);
    EXPECT_EQ(reports[1].timestamp, 1);
}

TEST(ReportDatabase, HostileIdsTouchNothing)
{
    TemporaryFolder folder;
    // The root lies one level deeper than elsewhere so that "../../victim", taken from
    // db/inner/pending, would land on db/victim, a folder that exists and could be damaged.
    const ReportDatabase database(FilePath(folder / "db/inner"));
    fs::create_directories(folder / "db/inner/pending");
    fs::create_directories(folder / "db/victim");
    writeText(folder / "db/victim/keep.txt", "keep");
    writeText(folder / "source.txt", "x");
    // The last id is wrong only in its upper case letters; the others would leave pending/ or name
    // it.
    for (const char* id : {"../../victim", "..", "", "/etc", "A3F0C9A4-51D2-4C8B-9E07-6B1D2A90C3F5"})
    {
        SCOPED_TRACE(id);
        EXPECT_TRUE(database.createReportFolder(id).isEmpty());
        // The source file exists, so the empty answer can only come from the id.
        EXPECT_TRUE(database.copyAttachments(id, {FilePath(folder / "source.txt")}).empty());
        CrashReport report;
        report.id = id;
        EXPECT_FALSE(database.writeReport(report));
        EXPECT_FALSE(database.markReportHandled(id, 20));
    }
    EXPECT_TRUE(fs::exists(folder / "db/victim/keep.txt"));
    // The id must be refused before any folder is made, or a failed move would still leave
    // handled/ behind.
    EXPECT_FALSE(fs::exists(folder / "db/inner/handled"));
    EXPECT_TRUE(fs::is_empty(folder / "db/inner/pending"));
}

TEST(ReportDatabase, AttachmentsCopyOnlyRegularFiles)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto id = createReportId();
    const auto reportFolder = database.createReportFolder(id);
    writeText(folder / "one/app.log", "first");
    writeText(folder / "two/app.log", "second");
    writeText(folder / "notes.txt", "notes");
    fs::create_directories(folder / "a-folder");

    EXPECT_TRUE(database.copyAttachments(id, {}).empty());
    const auto copies = database.copyAttachments(
        id, {FilePath(folder / "missing.txt"), FilePath(folder / "one/app.log"), FilePath(folder / "a-folder"),
             FilePath(folder / "notes.txt"), FilePath(folder / "two/app.log")});
    const auto log = reportFolder.getChild("attachments").getChild("app.log");
    const auto notes = reportFolder.getChild("attachments").getChild("notes.txt");
    // Both app.log sources go to the same name. The path is listed once for each source, and the
    // later copy's text is the one that stays, while the missing file and the folder add no entry.
    EXPECT_EQ(copies, (Zu::Vector<FilePath>{log, notes, log}));
    EXPECT_EQ(Files::readFile(log), "second");
    EXPECT_EQ(Files::readFile(notes), "notes");
}

// The hub's log is never rotated: a report carries its newest part, never gigabytes.
TEST(ReportDatabase, ALogOver8MiBIsAttachedByItsNewest8MiB)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    const auto id = createReportId();
    const auto reportFolder = database.createReportFolder(id);
    std::string log;
    // Stops just above 9 MiB (9437184 bytes), safely over the limit of 8 MiB (8388608 bytes), so
    // at least 1 MiB has to be cut.
    for (int n = 0; log.size() <= (9u << 20); ++n)
        log += "line " + std::to_string(n) + " of the hub's log\n";
    writeText(folder / "hub-native.log", log);

    const auto copies = database.copyAttachments(id, {FilePath(folder / "hub-native.log")});
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = Files::readFile(copies[0]);
    EXPECT_LE(copy.size(), 8u << 20);
    // Only the broken first line may be dropped from the newest 8 MiB. A line here is about 29
    // bytes long, so a loss of 100 bytes or more would mean too much was cut.
    EXPECT_GT(copy.size(), (8u << 20) - 100);
    EXPECT_TRUE(copy.starts_with("line ")) << copy.substr(0, 40);
    EXPECT_TRUE(log.ends_with(copy));
    // The byte before the copied part ends a line in the source, so the copy begins exactly at a
    // line's start.
    EXPECT_EQ(log[log.size() - copy.size() - 1], '\n');
}

TEST(ReportDatabase, HandledReportsMoveAndArePruned)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    // A valid id without a pending folder: the call answers false instead of throwing.
    EXPECT_FALSE(database.markReportHandled(createReportId(), 20));

    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
    {
        const auto report = reportAt(i);
        ASSERT_TRUE(database.writeReport(report));
        ids.push_back(report.id);
    }
    // Handled folders are aged by their own times, oldest first.
    for (int i = 0; i < 3; ++i)
    {
        // With three reports and keep 3, nothing is pruned in this loop.
        ASSERT_TRUE(database.markReportHandled(ids[std::size_t(i)], 3));
        const auto handled = folder / ("db/handled/" + ids[std::size_t(i)]);
        // Sets the folders 100 seconds apart (1000000, 1000100, 1000200), since moves made in
        // quick succession could leave equal times. It has to follow the move, as handled/<id>
        // does not exist before it.
        const struct timeval times[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
        ASSERT_EQ(::utimes(handled.c_str(), times), 0);
    }
    EXPECT_FALSE(fs::exists(folder / ("db/pending/" + ids[0])));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "db/handled"), fs::directory_iterator()), 3);

    // The fourth folder keeps its recent time and is the newest. That makes four with keep 3, so
    // ids[0], with the oldest time, is deleted.
    ASSERT_TRUE(database.markReportHandled(ids[3], 3));
    EXPECT_FALSE(fs::exists(folder / ("db/handled/" + ids[0])));
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE(fs::exists(folder / ("db/handled/" + ids[std::size_t(i)]))) << i;

    // The same id handled again replaces the older copy.
    ASSERT_TRUE(database.writeReport(reportAt(77)));
    // Gives ids[3] a new pending folder while its earlier copy still lies in handled/.
    CrashReport again = reportAt(99);
    again.id = ids[3];
    ASSERT_TRUE(database.writeReport(again));
    // Present only in the older copy: if the move merged the two folders instead of replacing one,
    // this file would survive.
    writeText(folder / ("db/handled/" + ids[3] + "/stale.txt"), "old");
    ASSERT_TRUE(database.markReportHandled(ids[3], 3));
    EXPECT_FALSE(fs::exists(folder / ("db/handled/" + ids[3] + "/stale.txt")));
    EXPECT_NE(readText(folder / ("db/handled/" + ids[3] + "/report.json")).find("99"), std::string::npos);

    // keep 0 deletes every handled folder, the one just moved too, and still succeeds.
    const auto last = database.readPendingReports();
    // The report with timestamp 77 is the only one still pending, as the one with 99 has just been
    // moved.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(database.markReportHandled(last[0].id, 0));
    EXPECT_TRUE(fs::is_empty(folder / "db/handled"));
}

TEST(ReportDatabase, SessionMarkerAndCrashMarker)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    EXPECT_FALSE(database.readSessionMarker().has_value());
    const AppSession session{4321, 1700000000000, "2023-11-14T22:13:20.000Z"};
    // The root does not exist yet, so writing the marker has to create it.
    database.writeSessionMarker(session);
    EXPECT_EQ(database.readSessionMarker(), session);
    // An empty file is unreadable as JSON but still present, so the answer is a session with
    // default fields and not an empty optional.
    writeText(folder / "db/session.active", "");
    EXPECT_EQ(database.readSessionMarker(), AppSession{});
    fs::remove(folder / "db/session.active");
    fs::create_directories(folder / "db/session.active");
    EXPECT_FALSE(database.readSessionMarker().has_value());

    EXPECT_TRUE(database.markCrashedLastRun());
    EXPECT_TRUE(fs::is_regular_file(folder / "db/crashed-last-run"));
    // Marking again while the marker exists must also succeed.
    EXPECT_TRUE(database.markCrashedLastRun());

    // A folder under the marker's name makes the write fail, which must reach the caller as an
    // exception rather than as false.
    fs::create_directories(folder / "blocked/crashed-last-run");
    EXPECT_THROW(ReportDatabase(FilePath(folder / "blocked")).markCrashedLastRun(), std::runtime_error);
}

TEST(ReportDatabase, FailedWriteKeepsTheOldReport)
{
    TemporaryFolder folder;
    const ReportDatabase database(FilePath(folder / "db"));
    auto report = reportAt(1);
    ASSERT_TRUE(database.writeReport(report));
    const fs::path reportFolder = folder / ("db/pending/" + report.id);
    // Replacing a file atomically needs write permission on its folder, for the temporary and for
    // the rename. Taking that away makes the write fail although report.json itself stays
    // writable.
    fs::permissions(reportFolder, fs::perms::owner_read | fs::perms::owner_exec);
    report.reason = "changed";
    // Root may write in spite of the mode bits, so the failure this test needs could not be
    // brought about.
    if (::access(reportFolder.c_str(), W_OK) == 0)
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    EXPECT_FALSE(database.writeReport(report));
    // The old reason is still in the file: a failed write must not leave it empty or half changed.
    EXPECT_NE(readText(reportFolder / "report.json").find("SIGSEGV"), std::string::npos);
}

} // namespace
} // namespace kesp::CrashReporting
