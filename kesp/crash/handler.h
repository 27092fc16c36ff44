// The crash handler process: this executable started again by start with "--kesp-crash-handler". It maps
// the shared block, answers 'R', then waits for the application's event bytes: on 'C' it writes a crash
// report (and, when allowed to trace its parent, a minidump of every thread) and kills the crashed
// application; on 'H' it writes a hang report and leaves the application running. It kills nothing but
// its own parent, and only through a pidfd taken at start-up.
#pragma once

#include "kesp/crash/report.h"
#include "kesp/crash/report_database.h"
#include "kesp/crash/shared_state.h"

#include <map>
#include <string>

namespace kesp::CrashReporting::Detail
{

struct HandlerArguments
{
    std::string databaseDirectory;
    // Trace the application after a crash for the minidump.
    bool useTracing = false;
};

// The handler's body on descriptors 3, 4 and 5; returns its exit code.
int runHandlerProcess(const HandlerArguments& arguments);

// Reading the block while the application may write: copies are retried (at most 8 times) until the change
// counter was even and unchanged around them.
std::map<std::string, std::string> readSharedTable(const SharedState& block, const std::uint32_t& count,
                                                   const SharedKeyValue (&table)[64]);
User readSharedUser(const SharedState& block);
Zu::Vector<Breadcrumb> readSharedBreadcrumbs(const SharedState& block);
Zu::Vector<FilePath> readSharedAttachments(const SharedState& block);

CrashReport makeBaseReport(const ReportDatabase& database, const SharedState& block, CapturedBy source);
// "main thread unresponsive for 10.5 s", "main, worker threads unresponsive for 12.3 s".
std::string describeHang(const Zu::Vector<CrashedThread>& threads, std::int64_t durationMs);
// Drops the signal handler's own frames: entries 1 up to the first later one equal to entry 0.
void trimSignalFrames(Zu::Vector<StackFrame>& frames, const std::uint64_t* addresses, std::size_t count);
void adoptFirstStalledThread(CrashReport& report);
// Marks a crash and writes the report as it stands: the small record that must survive a disk the
// minidump and the attachments may fill.
void writeFirstReport(const ReportDatabase& database, const CrashReport& report);
// Copies the attachments and writes the report again. When that last write finds no room, the copies give
// way first; only when the report still finds no room does the minidump go, noted as lost.
void completeAndWriteReport(const ReportDatabase& database, CrashReport& report, const SharedState& block);
// The product's reportCaptured; 0, or 1 when it threw.
int notifyReportCaptured(const CrashReport& report);

} // namespace kesp::CrashReporting::Detail
