/*
 * Runs the separate process that turns a crash or hang recorded in shared memory into a stored
 * report. Control passes from runHandlerIfRequested to runHandlerProcess, which maps the block at
 * descriptor 3, claims the parent, reports itself ready on descriptor 5 and then reads one-byte
 * events from descriptor 4. A 'C' leads to reportCrash and ends the process; an 'H' leads to
 * reportHang, after which the wait goes on. Both begin with makeBaseReport, write a first version
 * early, complete it with attachments and then tell the product. The application may go on writing
 * to the block, so its tables are copied through readConsistently.
 */
#include "kesp/crash/handler.h"

#include "kesp/core/apps.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/crash/crash_reporting.h"
#include "kesp/crash/minidump.h"
#include "kesp/crash/session.h"
#include "kesp/crash/symbols.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace kesp::CrashReporting
{

// Takes the layout of makeHandlerCommandLine: flag at 1, database folder at 2, mode at 3, "--" at
// 4, extra arguments from 5. With fewer than four arguments or another first one, the process is
// an ordinary application run and nothing is touched.
std::optional<int> runHandlerIfRequested(int argc, char** argv)
{
    if (argc < 4 || argv[1] != Detail::handlerFlag)
        return std::nullopt;
    {
        auto& s = session();
        std::lock_guard lock(s.mutex);
        // Set before any product callback can run, so that the process is known as a handler from
        // then on; start refuses to work in one.
        s.isHandlerProcess = true;
    }
    // Product code should see the command line without the handler's own part: {exe, flag, folder,
    // mode, "--", "first", "second"} becomes {exe, "first", "second"}.
    std::vector<const char*> commandLine{argv[0]};
    for (int i = 5; i < argc; ++i)
        commandLine.push_back(argv[i]);
    Apps::setCommandLine(int(commandLine.size()), commandLine.data());
    Detail::HandlerArguments arguments;
    arguments.databaseDirectory = argv[2];
    if (argv[3] == Detail::plainMode)
        arguments.useTracing = false;
    else if (argv[3] == Detail::tracingMode)
        arguments.useTracing = true;
    else
        return 1;
    return Detail::runHandlerProcess(arguments);
}

namespace Detail
{
namespace
{

// These numbers are an agreement with the code that spawns the handler, which must place the
// shared block, the event pipe and the ready pipe exactly here.
constexpr int blockDescriptor = 3;
constexpr int eventDescriptor = 4;
constexpr int readyDescriptor = 5;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies under the change-counter rule.
template <class Copy> auto readConsistently(const SharedState& block, Copy copy)
{
    decltype(copy()) result;
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const auto before = __atomic_load_n(&block.changeCount, __ATOMIC_ACQUIRE);
        result = copy();
        if (before % 2 == 0 && before == __atomic_load_n(&block.changeCount, __ATOMIC_ACQUIRE))
            break;
    }
    return result;
}

// The application, when it is this process's parent: the only process the handler may signal.
struct Application
{
    pid_t pid = 0;
    int pidfd = -1;
};

// Returns an empty Application (pid 0, pidfd -1) when the parent has gone or is not the process
// named in the block. The report is still written then, from the block alone: no minidump, no
// kill, and images from the block's list.
Application claimParent(const SharedState& block)
{
    Application application;
    // An orphan is handed to another process, often the one with id 1, so a parent that differs
    // from the block's process id means that the application has ended.
    const pid_t parent = ::getppid();
    if (parent <= 1 || std::uint64_t(parent) != block.processId)
        return application;
    const int pidfd = int(::syscall(SYS_pidfd_open, parent, 0));
    // Checked again after opening: the pidfd now names the parent, not a process that reused its id.
    if (pidfd < 0 || ::getppid() != parent)
    {
        if (pidfd >= 0)
            ::close(pidfd);
        return application;
    }
    application.pid = parent;
    // Stays open for the rest of the process, since killApplication signals through it.
    application.pidfd = pidfd;
    return application;
}

// Signalling through the pidfd cannot hit a process that took over the id later. Does nothing when
// no parent was claimed.
void killApplication(const Application& application)
{
    if (application.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, application.pidfd, SIGKILL, nullptr, 0);
}

TaskThreadRegisters fromUserRegisters(const user_regs_struct& r)
{
    TaskThreadRegisters registers;
    // The order is that of TaskThreadRegisters::threadState and has to match fromSignalContext
    // value for value, as both feed the same minidump.
    registers.threadState = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rsi, r.rbp, r.rsp, r.r8,     r.r9, r.r10,
                             r.r11, r.r12, r.r13, r.r14, r.r15, r.rip, r.eflags, r.cs, r.fs, r.gs};
    registers.deriveShortcuts();
    return registers;
}

TaskThreadRegisters fromSignalContext(const ucontext_t& context)
{
    const auto* g = context.uc_mcontext.gregs;
    const auto word = [g](int index) { return std::uint64_t(g[index]); };
    // One word holds several 16-bit segment registers: cs lowest, then gs, then fs.
    // 0x0000000200010033 gives cs 0x33, gs 1 and fs 2. They are stored as cs, fs, gs, which is why
    // the shift by 32 comes before the one by 16.
    const std::uint64_t segments = word(REG_CSGSFS);
    TaskThreadRegisters registers;
    registers.threadState = {word(REG_RAX), word(REG_RBX), word(REG_RCX), word(REG_RDX), word(REG_RDI),
                             word(REG_RSI), word(REG_RBP), word(REG_RSP), word(REG_R8),  word(REG_R9),
                             word(REG_R10), word(REG_R11), word(REG_R12), word(REG_R13), word(REG_R14),
                             word(REG_R15), word(REG_RIP), word(REG_EFL), segments & 0xFFFF,
                             (segments >> 32) & 0xFFFF, (segments >> 16) & 0xFFFF};
    registers.deriveShortcuts();
    return registers;
}

// Every thread of the crashed application stopped under this process's trace, detached on destruction.
class TracedApplication
{
public:
    // Attaches to all threads first and waits for their stops afterwards, so that they halt close
    // together and share one deadline. A thread that cannot be seized is left out.
    explicit TracedApplication(pid_t pid) : pid(pid)
    {
        DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        if (tasks == nullptr)
            return;
        while (const dirent* entry = ::readdir(tasks))
        {
            // "." and ".." turn into 0 here and are skipped by the check below.
            const pid_t tid = pid_t(std::atol(entry->d_name));
            if (tid <= 0 || ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
                continue;
            seized.push_back({tid, {}, false});
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        }
        ::closedir(tasks);
        // A thread deep in the kernel may take a moment to stop; none is waited for beyond the deadline.
        const Time::Deadline deadline(std::chrono::seconds(2));
        for (auto& thread : seized)
        {
            int status = 0;
            pid_t waited = 0;
            // __WALL is needed to wait for threads made by clone. WNOHANG with a 1 ms sleep keeps
            // the wait bounded, and a thread that has already stopped is still collected after the
            // deadline has passed.
            while ((waited = ::waitpid(thread.tid, &status, __WALL | WNOHANG)) == 0 && !deadline.hasPassed())
                ::usleep(1000);
            if (waited != thread.tid)
                continue;
            user_regs_struct registers{};
            // Fails for a thread that ended instead of stopping; it then stays without registers
            // and out of the minidump.
            if (::ptrace(PTRACE_GETREGS, thread.tid, nullptr, &registers) == 0)
            {
                thread.registers = fromUserRegisters(registers);
                thread.haveRegisters = true;
            }
        }
    }
    // Lets the threads run again. The object must outlive the reading of memory, or stacks would
    // change while they are copied.
    ~TracedApplication()
    {
        for (const auto& thread : seized)
            ::ptrace(PTRACE_DETACH, thread.tid, nullptr, nullptr);
    }
    TracedApplication(const TracedApplication&) = delete;
    TracedApplication& operator=(const TracedApplication&) = delete;

    bool isTraced() const { return !seized.empty(); }

    struct Thread
    {
        pid_t tid;
        TaskThreadRegisters registers;
        bool haveRegisters;
    };
    const std::vector<Thread>& threads() const { return seized; }

private:
    pid_t pid;
    std::vector<Thread> seized;
};

// Keeps the leading digits and dots: "6.1.0-18-amd64" gives "6.1.0". A release that starts with
// anything else gives an empty string.
std::string leadingVersion(std::string_view release)
{
    std::string version;
    for (const char c : release)
    {
        if ((c < '0' || c > '9') && c != '.')
            break;
        version += c;
    }
    return version;
}

// The minidump of a traced application: the crashed thread from its signal context, every other thread
// from its trace stop. False when the application could not be traced.
bool writeTracedMinidump(const Application& application, const SharedState& block, const FilePath& path)
{
    // Lives until the return below, so the threads stay stopped while stacks and modules are read
    // and the file is written.
    TracedApplication traced(application.pid);
    if (!traced.isTraced())
        return false;
    const auto& crash = block.crash;
    ucontext_t context{};
    TaskThreadRegisters crashed;
    // The address belongs to the application's memory, so the context is read across processes.
    // When that fails the crashed thread keeps its default registers and is still listed.
    if (crash.contextAddress != 0 &&
        readProcessMemory(application.pid, crash.contextAddress, &context, sizeof context))
        crashed = fromSignalContext(context);

    MinidumpContents contents;
    contents.exceptionType = std::uint32_t(crash.signal);
    contents.exceptionCodes = {0, std::int64_t(crash.faultAddress)};
    // A signal without a fault address is placed at the instruction the thread was executing.
    contents.exceptionAddress = crash.faultAddress != 0 ? crash.faultAddress : crashed.threadState[TaskThreadRegisters::rip];
    // The crashed thread goes first. The loop below leaves it out, since its trace stop would show
    // the capture code waiting and not the place of the fault.
    contents.threads.push_back(captureThread(application.pid, crash.threadId, crashed));
    for (const auto& thread : traced.threads())
        if (thread.haveRegisters && std::uint64_t(thread.tid) != crash.threadId)
            contents.threads.push_back(captureThread(application.pid, std::uint64_t(thread.tid), thread.registers));
    contents.modules = readImageList(application.pid);
    struct utsname name{};
    if (::uname(&name) == 0)
    {
        contents.osProductVersion = leadingVersion(name.release);
        contents.osBuild = std::string(name.release) + " " + name.version;
    }
    contents.processorCount = ::get_nprocs();
    return writeMinidump(path, contents);
}

std::vector<ImageRange> imagesFor(const Application& application, const SharedState& block)
{
    // Libraries opened after start are only in the process's own maps.
    if (application.pid > 0)
    {
        auto images = toImageRanges(readImageList(application.pid));
        // An empty list means that the maps could not be used, for instance because the process
        // has ended; the block's list then serves.
        if (!images.empty())
            return images;
    }
    return imagesFromBlock(block);
}

// Returns the process's exit code. The application must stay alive until the minidump and report
// are written, because frames, modules and stacks are read from it; the kill therefore comes after
// them and before the product's callback, which may take its time.
int reportCrash(const ReportDatabase& database, const SharedState& block, const Application& application,
                bool useTracing)
{
    auto report = makeBaseReport(database, block, CapturedBy::handler);
    const auto& crash = block.crash;
    const auto images = imagesFor(application, block);
    // The count comes from shared memory and is clamped to the 128 entries read from the array.
    const std::size_t count = std::min<std::uint32_t>(crash.frameCount, 128);
    auto frames = symbolizeFrames(images, application.pid, crash.frames, count, false);
    trimSignalFrames(frames, crash.frames, count);
    report.crashingThread.frames = frames;
    // With a recorded throw, the place of the throw tells more than the place of the terminate.
    // The throw frames become the crashing thread's stack and the frames captured at the end move
    // to terminateFrames.
    if (crash.throwFrameCount != 0)
    {
        report.terminateFrames = std::move(frames);
        report.crashingThread.frames = symbolizeFrames(images, application.pid, crash.throwFrames,
                                                       std::min<std::uint32_t>(crash.throwFrameCount, 128), true);
    }
    // Held until the report is whole: a hub started meanwhile neither repairs nor uploads it half-written.
    auto writing = ReportFolderLock::tryTake(report.folder);
    const std::string noteKey(minidumpNoteKey);
    const bool takesMinidump = useTracing && application.pid > 0 && !report.folder.isEmpty();
    // Written into the first report in advance: if this process dies while taking the minidump,
    // the report on disk already says why there is none. Success erases the note and failure
    // replaces it.
    if (takesMinidump)
        report.extra[noteKey] = "lost: the crash handler ended before it was written whole";
    writeFirstReport(database, report);
    if (takesMinidump)
    {
        const auto path = report.folder.getChild(minidumpFileName);
        if (writeTracedMinidump(application, block, path))
        {
            report.minidumpPath = path;
            report.extra.erase(noteKey);
        }
        else
            report.extra[noteKey] = "lost: it could not be written whole";
    }
    completeAndWriteReport(database, report, block);
    // Released before the callback, so that the finished report is open to others while product
    // code runs.
    writing.release();
    killApplication(application);
    return notifyReportCaptured(report);
}

// Unlike a crash, a hang leaves the application running: no minidump is taken, nothing is killed,
// and the handler returns to its event loop whatever the callback did.
void reportHang(const ReportDatabase& database, const SharedState& block, const Application& application)
{
    auto report = makeBaseReport(database, block, CapturedBy::handler);
    const auto& hang = block.hang;
    const std::uint32_t count = std::min<std::uint32_t>(hang.stallCount, 32);
    std::int64_t duration = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        report.stalledThreads.push_back({hang.stalls[i].threadId, std::string(fieldText(hang.stalls[i].name)), {}});
        // The report's duration is that of the longest stall: stalls of 10200 and 12500 ms give
        // 12500.
        duration = std::max(duration, std::int64_t(hang.stalls[i].stalledForMs));
    }
    // Must be set before writeFirstReport, which marks the run as crashed for reports of kind
    // crash.
    report.kind = ReportKind::hang;
    report.reason = "Hang";
    // The base report was filled from the block's crash record, which does not describe a hang.
    report.faultAddress = 0;
    report.hangDuration = duration;
    report.message = describeHang(report.stalledThreads, duration);
    adoptFirstStalledThread(report);
    const auto images = imagesFor(application, block);
    for (std::uint32_t i = 0; i < count; ++i)
        report.stalledThreads[i].frames = symbolizeFrames(images, application.pid, hang.stalls[i].frames,
                                                          std::min<std::uint32_t>(hang.stalls[i].frameCount, 128),
                                                          false);
    // Adopting copies the thread, so it is done again now that the frames are filled in; the
    // earlier copy has none.
    adoptFirstStalledThread(report);
    {
        const auto writing = ReportFolderLock::tryTake(report.folder);
        writeFirstReport(database, report);
        completeAndWriteReport(database, report, block);
    }
    notifyReportCaptured(report);
}

} // namespace

// The count is taken by reference so that it is read inside the copy, anew at each attempt. Passed
// by value, it would be read before the counter check and could belong to another state than the
// entries. If a key appears twice, the later slot wins.
std::map<std::string, std::string> readSharedTable(const SharedState& block, const std::uint32_t& count,
                                                   const SharedKeyValue (&table)[64])
{
    return readConsistently(block,
                            [&]
                            {
                                std::map<std::string, std::string> entries;
                                const std::uint32_t used = std::min<std::uint32_t>(count, 64);
                                for (std::uint32_t i = 0; i < used; ++i)
                                    entries[std::string(fieldText(table[i].key))] =
                                        std::string(fieldText(table[i].value));
                                return entries;
                            });
}

User readSharedUser(const SharedState& block)
{
    return readConsistently(block,
                            [&]
                            {
                                // Checked inside the copy, so that the flag and the three fields
                                // come from the same state.
                                if (block.userPresent == 0)
                                    return User{};
                                return User{std::string(fieldText(block.userId)),
                                            std::string(fieldText(block.userEmail)),
                                            std::string(fieldText(block.userName))};
                            });
}

Zu::Vector<Breadcrumb> readSharedBreadcrumbs(const SharedState& block)
{
    return readConsistently(block,
                            [&]
                            {
                                Zu::Vector<Breadcrumb> breadcrumbs;
                                const std::uint64_t total = block.breadcrumbCount;
                                // The 64 slots form a ring and the count keeps growing. With a
                                // total of 70, i runs from 6 to 69 and visits the slots 6 to 63
                                // and then 0 to 5, which is oldest first. An unknown level reads
                                // as info.
                                for (std::uint64_t i = total > 64 ? total - 64 : 0; i < total; ++i)
                                {
                                    const auto& slot = block.breadcrumbs[i % 64];
                                    breadcrumbs.push_back({std::string(fieldText(slot.category)),
                                                           std::string(fieldText(slot.message)),
                                                           findLevel(fieldText(slot.level)).value_or(Level::info),
                                                           std::int64_t(slot.timestamp)});
                                }
                                return breadcrumbs;
                            });
}

Zu::Vector<FilePath> readSharedAttachments(const SharedState& block)
{
    return readConsistently(block,
                            [&]
                            {
                                Zu::Vector<FilePath> paths;
                                const std::uint32_t count = std::min<std::uint32_t>(block.attachmentCount, 16);
                                for (std::uint32_t i = 0; i < count; ++i)
                                    paths.emplace_back(std::string(fieldText(block.attachments[i], 1024)));
                                return paths;
                            });
}

// Fills what crash and hang reports share and creates the report's folder. reportHang then
// overwrites the fields that come from the crash record. The folder may come back empty, which
// reportCrash checks before it plans a minidump.
CrashReport makeBaseReport(const ReportDatabase& database, const SharedState& block, CapturedBy source)
{
    CrashReport report;
    report.id = createReportId();
    report.timestamp = nowMs();
    report.reason = std::string(fieldText(block.crash.reason));
    report.message = std::string(fieldText(block.crash.message));
    report.faultAddress = block.crash.faultAddress;
    report.crashingThread.threadId = block.crash.threadId;
    report.metadata = readSharedTable(block, block.metadataCount, block.metadata);
    report.tags = readSharedTable(block, block.tagCount, block.tags);
    report.extra = readSharedTable(block, block.extraCount, block.extra);
    report.user = readSharedUser(block);
    report.breadcrumbs = readSharedBreadcrumbs(block);
    report.platform = "Linux";
    report.capturedBy = source;
    report.folder = database.createReportFolder(report.id);
    return report;
}

// Joins the names with commas and cuts the time to tenths without rounding. "main" and "loader"
// with 12390 ms give "main, loader threads unresponsive for 12.3 s"; a single name is followed by
// "thread".
std::string describeHang(const Zu::Vector<CrashedThread>& threads, std::int64_t durationMs)
{
    std::string names;
    for (const auto& thread : threads)
        names += (names.empty() && &thread == &threads.front() ? "" : ", ") + thread.name;
    return names + (threads.size() == 1 ? " thread" : " threads") + " unresponsive for " +
           std::to_string(durationMs / 1000) + "." + std::to_string((durationMs % 1000) / 100) + " s";
}

// Expects frames and addresses to run in parallel. For the addresses A, T, A, B the repeat is at i
// = 2, so frames 1 and 2 go and A, B remain. Without a repeat nothing is removed.
void trimSignalFrames(Zu::Vector<StackFrame>& frames, const std::uint64_t* addresses, std::size_t count)
{
    // Debian's libc leaves the signal trampoline unnamed; the backtrace taken in the handler reaches the
    // interrupted instruction again right after it.
    const std::size_t usable = std::min(frames.size(), count);
    for (std::size_t i = 1; i < usable; ++i)
        if (addresses[i] == addresses[0])
        {
            frames.erase(frames.begin() + 1, frames.begin() + std::ptrdiff_t(i) + 1);
            return;
        }
}

void adoptFirstStalledThread(CrashReport& report)
{
    if (report.stalledThreads.empty())
        return;
    report.crashingThread = report.stalledThreads.front();
    report.threadName = report.stalledThreads.front().name;
}

// Puts a version on disk before the slow or risky steps, so that something remains if they fail.
// The result of the write is ignored because completeAndWriteReport writes the report again.
void writeFirstReport(const ReportDatabase& database, const CrashReport& report)
{
    if (report.kind == ReportKind::crash)
    {
        try
        {
            database.markCrashedLastRun();
        }
        catch (const std::exception& exception)
        {
            // The report matters more than the marker: it is still written and the product still told.
            writeToStandardError(std::string("the crash handler cannot mark the crash: ") + exception.what());
        }
    }
    (void)database.writeReport(report);
}

void completeAndWriteReport(const ReportDatabase& database, CrashReport& report, const SharedState& block)
{
    // Copies, not the application's own files, are listed here, which is why the fallback below
    // may delete them.
    report.attachments = database.copyAttachments(report.id, readSharedAttachments(block));
    if (database.writeReport(report))
        return;
    // The new report.json is written beside the old one before it takes its place: on a full disk the
    // files it would point at give way, so no report ever names a file that is not there. The copies go
    // first; the minidump, the one thing no later start can take again, goes only when that was not enough.
    if (!report.attachments.empty())
    {
        for (const auto& copy : report.attachments)
            Files::removeFile(copy);
        report.attachments.clear();
        if (database.writeReport(report))
            return;
    }
    if (!report.minidumpPath.isEmpty())
    {
        Files::removeFile(report.minidumpPath);
        report.minidumpPath = FilePath();
        // Takes the place of the path just cleared, so that the last version of the report
        // explains the missing minidump.
        report.extra[std::string(minidumpNoteKey)] = "lost: no room was left for the report beside it";
        (void)database.writeReport(report);
    }
}

// Keeps exceptions from product code inside. The result, 0 for success and 1 for a failure,
// becomes the process's exit code after a crash; reportHang ignores it.
int notifyReportCaptured(const CrashReport& report)
{
    try
    {
        auto handler = getCrashHandlerFactory()();
        // Thrown to take the same way out as a failing callback: a message on standard error and
        // the result 1.
        if (!handler)
            throw std::runtime_error("no crash handler");
        handler->reportCaptured(report);
        return 0;
    }
    catch (const std::exception& exception)
    {
        writeToStandardError(std::string("the crash handler threw: ") + exception.what());
        return 1;
    }
    catch (...)
    {
        writeToStandardError("the crash handler threw");
        return 1;
    }
}

// Returns 1 when the shared block cannot be used, 0 when the application closes the event pipe or
// sends an unknown event, and the result of reportCrash after a crash.
int runHandlerProcess(const HandlerArguments& arguments)
{
    // Mapped as shared, so tags, breadcrumbs and the crash record written after this point are
    // visible here.
    void* mapped = ::mmap(nullptr, sharedStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, blockDescriptor, 0);
    if (mapped == MAP_FAILED)
        return 1;
    const auto& block = *static_cast<const SharedState*>(mapped);
    // Checked before any other field is read, because a different layout would put them at other
    // offsets.
    if (block.magic != sharedMagic || block.layoutVersion != sharedLayoutVersion)
        return 1;
    const Application application = claimParent(block);
    const ReportDatabase database{FilePath(arguments.databaseDirectory)};

    const char ready = 'R';
    // Sent once the block is mapped and the parent claimed, so the application hears of a handler
    // that can take an event at once. A write interrupted by a signal is repeated; another failure
    // is passed over.
    while (::write(readyDescriptor, &ready, 1) < 0 && errno == EINTR)
    {
    }
    ::close(readyDescriptor);

    for (;;)
    {
        char event = 0;
        ssize_t got;
        do
            got = ::read(eventDescriptor, &event, 1);
        while (got < 0 && errno == EINTR);
        // Zero bytes mean that the writing end is closed, because the application stopped the
        // handler or has ended. A read error ends the process in the same way.
        if (got != 1)
            return 0;
        if (event == 'C')
            return reportCrash(database, block, application, arguments.useTracing);
        if (event != 'H')
            return 0;
        reportHang(database, block, application);
    }
}

} // namespace Detail
} // namespace kesp::CrashReporting
