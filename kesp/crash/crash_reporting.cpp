/*
 * Starts and stops crash reporting for the process and keeps the data a report needs in memory
 * shared with a separate handler process. start() makes that block, spawns the handler, installs
 * the capture, begins the hang watch and then settles what the last run left: its reports and its
 * session marker. A background thread waits for the handler to come up, and news for the
 * application is posted to the message thread as calls on a fresh CrashHandler. One Session holds
 * the state, and a process can start only once.
 */
#include "kesp/crash/crash_reporting.h"

#include "kesp/core/app_info.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/crash/capture.h"
#include "kesp/crash/handler_launch.h"
#include "kesp/crash/hang_watch.h"
#include "kesp/crash/report_database.h"
#include "kesp/crash/session.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kesp::CrashReporting
{
namespace
{

std::mutex factoryMutex;

// Callers hold factoryMutex. Made on first use, so a static CrashHandlerRegistration in another
// source file works whatever the order of initialisation, and never destroyed, so late calls still
// find it.
Detail::CrashHandlerFactory& storedFactory()
{
    static auto* factory = new Detail::CrashHandlerFactory(
        [] { return Zu::OwningPointer<CrashHandler>(new CrashHandler); });
    return *factory;
}

// Wall time, not a steady clock: the next run, perhaps after a reboot, compares this start time
// with the timestamps of reports.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Posts one callback to the message thread; the handler is made when it runs and deleted after it.
template <class Call> void scheduleHandlerCall(std::string name, Call call)
{
    Threads::MessageLoop::post(
        [name = std::move(name), call = std::move(call)]
        {
            try
            {
                // The factory is looked up when the call runs, so a registration made after the
                // post still counts. A factory that returns null drops the call.
                auto handler = Detail::getCrashHandlerFactory()();
                if (handler)
                    call(*handler);
            }
            catch (const std::exception& exception)
            {
                writeToStandardError(name + " threw: " + exception.what());
            }
        });
}

// The shared block in an unlinked temporary file the handler inherits; an in-process block when that
// fails (capture still works, no handler can start).
Detail::SharedState* createBlock(int& fd)
{
    fd = -1;
    std::string pattern = Files::getTemporaryDirectory().getChild("kesp-crash-XXXXXX").toString();
    // mkostemp writes the real name into the pattern, which unlink then uses. The file lives on
    // through its descriptor and mapping, and nothing of it stays on disk once those are gone.
    const int file = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file >= 0)
    {
        ::unlink(pattern.c_str());
        if (::ftruncate(file, Detail::sharedStateSize) == 0)
        {
            void* mapped =
                ::mmap(nullptr, Detail::sharedStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            if (mapped != MAP_FAILED)
            {
                fd = file;
                return static_cast<Detail::SharedState*>(mapped);
            }
        }
        ::close(file);
    }
    return static_cast<Detail::SharedState*>(std::calloc(1, sizeof(Detail::SharedState)));
}

std::string osVersionText()
{
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line))
    {
        if (line.rfind("VERSION_ID=", 0) != 0)
            continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Runs under the session's mutex. What is too long is left out whole, not cut: an attachment path
// of 1023 bytes is taken, one of 1024 is skipped.
void writeMetadata(Detail::SharedState& block, const Options& options)
{
    const auto& info = Platform::getAppInfo();
    const std::pair<std::string_view, std::string> entries[] = {
        {"appName", info.name},
        {"appVersion", info.version},
        {"os", "Linux " + osVersionText()},
        {"arch", "x86_64"},
        {"release", options.release},
        {"environment", options.environment},
        {"dist", options.dist},
    };
    for (const auto& [key, value] : entries)
        if (value.size() < 512)
            Detail::writeSharedKeyValue(block, block.metadataCount, block.metadata, key, value);
    for (const auto& attachment : options.attachments)
    {
        if (attachment.toString().size() >= 1024 || block.attachmentCount >= 16)
            continue;
        // The increments on both sides of the copy let a reader in another process notice that it
        // read during a write; the attachment count rises only after the path is in place.
        __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
        Detail::copyText(block.attachments[block.attachmentCount], 1024, attachment.toString());
        block.attachmentCount += 1;
        __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
    }
}

std::string unavailableMessage(const std::string& executable, Time::MS budget)
{
    return "the handler process " + executable + " did not start within " + std::to_string(budget.count()) +
           " ms";
}

// The handler loads the whole program before it answers, which takes seconds on a busy machine: the
// wait runs here, never on the message thread. A crash meanwhile is not lost: its byte waits in the event
// socket for the handler to read once it is up.
void awaitHandler(pid_t pid, int readyFd, int cancelFd, Time::MS budget, std::string executable)
{
    auto& s = session();
    try
    {
        const auto readiness = Detail::awaitHandlerReady(readyFd, budget, cancelFd);
        ::close(readyFd);
        if (readiness == Detail::Readiness::ready)
            s.handlerReady.store(true);
        // Cancelled means stop() wrote to cancelFd. It ends the handler itself, so this thread
        // leaves the process alone.
        if (readiness == Detail::Readiness::ready || readiness == Detail::Readiness::cancelled)
            return;
        // The crashed thread waits for this handler, however late it comes up.
        if (Detail::isCrashing())
            return;
        Detail::killAndReapHandler(pid);
        // Tells stop() to leave this pid alone: once reaped, the system may give the number to
        // another process.
        s.handlerReaped.store(true);
        scheduleHandlerCall("handlerUnavailable", [message = unavailableMessage(executable, budget)](
                                                      CrashHandler& handler) { handler.handlerUnavailable(message); });
    }
    catch (...)
    {
        writeToStandardError("crash reporting's wait for its handler failed");
    }
}

// Spawns the handler and starts the wait for it; false, with nothing left running, when either fails.
bool startHandler(Session& s, const std::string& executable)
{
    auto spawned = Detail::spawnHandler(
        Detail::makeHandlerCommandLine(executable, s.options.databaseDirectory, s.options.useTaskPortHandshake,
                                       s.options.handlerArguments),
        s.blockFd);
    if (spawned.pid < 0)
        return false;
    s.cancelReadyWaitFd = ::eventfd(0, EFD_CLOEXEC);
    try
    {
        if (s.cancelReadyWaitFd < 0)
            throw std::runtime_error("no eventfd");
        // Captured by value, since startHandler returns while the thread still runs. From here
        // awaitHandler closes readyFd; if the start itself throws, the catch below does.
        s.readyWait.start([pid = spawned.pid, readyFd = spawned.readyFd, cancelFd = s.cancelReadyWaitFd,
                           budget = s.options.handlerStartTimeout, executable]
                          { awaitHandler(pid, readyFd, cancelFd, budget, executable); });
    }
    catch (const std::exception&)
    {
        for (const int fd : {spawned.readyFd, spawned.eventFd, s.cancelReadyWaitFd})
            if (fd >= 0)
                ::close(fd);
        s.cancelReadyWaitFd = -1;
        Detail::killAndReapHandler(spawned.pid);
        return false;
    }
    // Under Yama's restricted ptrace mode a process may trace only its descendants. With the
    // handshake option the handler, a child, has to trace its parent, so the application names it
    // as its tracer below.
    s.handlerPid = spawned.pid;
    Detail::setEventChannel(spawned.eventFd, spawned.pid);
    // Without Yama the call fails with EINVAL and tracing a child's parent is allowed anyway.
    if (s.options.useTaskPortHandshake)
        ::prctl(PR_SET_PTRACER, spawned.pid, 0, 0, 0);
    return true;
}

FilePath markerPathAtExit;

// Runs on exit() or a return from main, but not on a fatal signal or _exit, so a marker found at
// the next start means the session ended in such a way. It covers an application that never calls
// stop().
void removeMarkerAtExit()
{
    if (!markerPathAtExit.isEmpty())
        Files::removeFile(markerPathAtExit);
}

} // namespace

// Never destroyed, so the wait thread and code that runs at exit can use it while statics are torn
// down.
Session& session()
{
    static auto* made = new Session;
    return *made;
}

std::string Options::defaultRelease()
{
    return std::string(Platform::getApplicationVersion());
}

FilePath getDefaultDatabaseDirectory()
{
    return Files::getAppDataDirectory().getChild("Crashes");
}

Zu::Vector<std::string> Detail::makeHandlerCommandLine(const std::string& executable, const FilePath& database,
                                                       bool tracing, const Zu::Vector<std::string>& extra)
{
    Zu::Vector<std::string> argv{executable, std::string(handlerFlag), database.toString(),
                                 std::string(tracing ? tracingMode : plainMode), "--"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Returns a copy, so the factory itself runs outside the lock.
Detail::CrashHandlerFactory Detail::getCrashHandlerFactory()
{
    std::lock_guard lock(factoryMutex);
    return storedFactory();
}

Detail::CrashHandlerRegistration::CrashHandlerRegistration(CrashHandlerFactory factory)
{
    std::lock_guard lock(factoryMutex);
    storedFactory() = std::move(factory);
}

// True means a handler process was spawned, not that it is ready. When the spawn fails the result
// is false, yet the capture is installed and the session counts as started, so stop() still has
// work to do. A call after an earlier start() or stop(), or in the handler process, changes
// nothing.
bool start(const Options& options)
{
    auto& s = session();
    {
        std::lock_guard lock(s.mutex);
        if (s.started || s.stopped || s.isHandlerProcess)
            return false;
        s.started = true;
        s.options = options;
    }
    const ReportDatabase database(options.databaseDirectory);
    database.createPendingFolder();
    const std::string executable =
        options.handlerExecutable.empty() ? Files::getExecutablePath().toString() : options.handlerExecutable;

    Detail::SharedState* block = createBlock(s.blockFd);
    std::memset(reinterpret_cast<char*>(block) + 16, 0, Detail::sharedStateSize - 16);
    block->magic = Detail::sharedMagic;
    block->layoutVersion = Detail::sharedLayoutVersion;
    block->processId = std::uint64_t(::getpid());
    const bool watchHangs = options.hangDetection != Options::HangDetection::off;
    {
        std::lock_guard lock(s.mutex);
        s.block = block;
        s.blockReady = true;
        writeMetadata(*block, options);
        // A negative setting becomes 0, and a 0 in either field keeps the hang watch below from
        // starting.
        block->hang.hangThresholdMs = std::max<std::int64_t>(options.hangThreshold.count(), 0);
        block->hang.heartbeatIntervalMs = std::max<std::int64_t>(options.heartbeatInterval.count(), 0);
        if (watchHangs)
            Detail::registerWatchedThread(block->hang);
    }

    // Comes before installCapture, so that a fault caught from then on finds the event channel
    // already set if the spawn succeeded.
    const bool started = startHandler(s, executable);

    Detail::installCapture(*block, static_cast<Detail::SignalStackMode>(options.signalStacks));

    if (!started)
    {
        scheduleHandlerCall("handlerUnavailable",
                            [message = unavailableMessage(executable, options.handlerStartTimeout)](
                                CrashHandler& handler) { handler.handlerUnavailable(message); });
    }
    else if (watchHangs && block->hang.hangThresholdMs > 0 && block->hang.heartbeatIntervalMs > 0)
    {
        Detail::scheduleHeartbeat(block->hang);
        if (options.hangDetection == Options::HangDetection::mainThreadAndThreadExits)
        {
            Detail::captureFlags().releaseExitingThreads.store(1);
            Detail::installThreadHook();
        }
        Detail::observeEventWaitsOnCurrentThread(block->hang.threads[0]);
        Detail::startHangWatchdog(*block);
        s.hangWatchRunning = true;
    }

    // Both are read before the new marker replaces the old one. A leftover marker means the last
    // run did not end cleanly, and only a crash report from its start time on explains that: for a
    // start at 1000, a crash at 5000 does, while a crash at 900 or a hang report does not.
    const auto pending = database.readPendingReports();
    if (const auto previous = database.readSessionMarker())
    {
        const bool reported = std::any_of(pending.begin(), pending.end(),
                                          [&](const CrashReport& report) {
                                              return report.kind == ReportKind::crash &&
                                                     report.timestamp >= previous->startTime;
                                          });
        if (!reported)
            scheduleHandlerCall("unreportedExit", [previous = *previous](CrashHandler& handler)
                                { handler.unreportedExit(previous); });
    }
    AppSession current;
    current.processId = ::getpid();
    current.startTime = nowMs();
    current.startTimeText = Time::toIso8601(current.startTime);
    try
    {
        database.writeSessionMarker(current);
    }
    catch (const std::exception& exception)
    {
        writeToStandardError(std::string("crash reporting cannot write its session marker: ") + exception.what());
    }
    markerPathAtExit = options.databaseDirectory.getChild(Detail::sessionMarkerName);
    static std::once_flag exitHandlerOnce;
    std::call_once(exitHandlerOnce, [] { std::atexit(removeMarkerAtExit); });
    for (const auto& report : pending)
        scheduleHandlerCall("pendingReportFound",
                            [report](CrashHandler& handler) { handler.pendingReportFound(report); });
    return started;
}

// Hang watch and capture go first, then the wait for the handler, then the event channel, then the
// handler itself. The session's mutex is held through the join, which works because awaitHandler
// never takes it; a lock added there would deadlock. Afterwards neither stop() nor start() does
// anything more.
void stop()
{
    auto& s = session();
    std::lock_guard lock(s.mutex);
    if (!s.started || !s.blockReady)
        return;
    if (s.hangWatchRunning)
    {
        Detail::stopHangWatchdog();
        s.hangWatchRunning = false;
    }
    Detail::stopObservingEventWaits();
    auto& flags = Detail::captureFlags();
    flags.heartbeatActive.store(0);
    flags.releaseExitingThreads.store(0);
    flags.hangWatchActive.store(0);
    Detail::uninstallCapture();
    s.block->stoppedCleanly = 1;
    // An eventfd takes writes of 8 bytes. This one wakes awaitHandler; without it the join could
    // last the whole handlerStartTimeout. After the join handlerReady and handlerReaped no longer
    // change.
    if (s.cancelReadyWaitFd >= 0)
    {
        const std::uint64_t one = 1;
        (void)!::write(s.cancelReadyWaitFd, &one, sizeof one);
    }
    s.readyWait.join();
    if (s.cancelReadyWaitFd >= 0)
        ::close(s.cancelReadyWaitFd);
    s.cancelReadyWaitFd = -1;
    const int eventFd = Detail::getEventChannel();
    Detail::setEventChannel(-1, 0);
    if (eventFd >= 0)
        ::close(eventFd);
    if (s.handlerPid > 0)
    {
        // One not yet ready has nothing to finish: a quit never waits for it to come up.
        if (!s.handlerReaped.load())
            Detail::finishHandler(s.handlerPid, s.handlerReady.load() ? Time::MS(5000) : Time::MS(0));
        s.handlerPid = 0;
        ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    }
    // Removed only after the wait for the handler: if the application dies during that wait, the
    // marker stays for the next start to find.
    Files::removeFile(s.options.databaseDirectory.getChild(Detail::sessionMarkerName));
    s.started = false;
    s.stopped = true;
}

bool isStarted()
{
    return session().started;
}

// Refuses rather than cuts: a key may have up to 63 bytes and a value up to 511.
bool setTag(std::string_view key, std::string_view value)
{
    auto& s = session();
    std::lock_guard lock(s.mutex);
    if (!s.started || !s.blockReady || key.size() >= 64 || value.size() >= 512)
        return false;
    return Detail::writeSharedKeyValue(*s.block, s.block->tagCount, s.block->tags, key, value);
}

bool setUser(const User& user)
{
    auto& s = session();
    std::lock_guard lock(s.mutex);
    // All three lengths are checked before the first write, so a refused user leaves the former
    // one whole.
    if (!s.started || !s.blockReady || user.id.size() >= 256 || user.email.size() >= 256 ||
        user.username.size() >= 256)
        return false;
    auto& block = *s.block;
    __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
    Detail::copyText(block.userId, sizeof block.userId, user.id);
    Detail::copyText(block.userEmail, sizeof block.userEmail, user.email);
    Detail::copyText(block.userName, sizeof block.userName, user.username);
    block.userPresent = 1;
    __atomic_add_fetch(&block.changeCount, 1, __ATOMIC_SEQ_CST);
    return true;
}

// Needs no running session: the options stay after stop(), and before start() they are the
// defaults.
bool markReportHandled(std::string_view id)
{
    const auto& options = session().options;
    return ReportDatabase(options.databaseDirectory).markReportHandled(id, options.maxHandledReports);
}

} // namespace kesp::CrashReporting
