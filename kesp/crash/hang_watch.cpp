/*
 * Finds watched threads that stopped making progress, records their stacks in the shared block and
 * tells the handler process with an 'H' byte. Activity stamps come from a repeating delayed call
 * and from a wrapper around GLib's poll function, which also marks idle waits. A watchdog thread
 * compares the stamps with the clock once per heartbeat interval and sends each newly stalled
 * thread a signal, whose handler walks that thread's own stack into a slot of the block.
 * registerWatchedThread has to fill the record before a thread can count as stalled, and the slots
 * must be complete before the byte is sent.
 */
#include "kesp/crash/hang_watch.h"

#include "kesp/core/threads.h"
#include "kesp/crash/capture.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <glib.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace kesp::CrashReporting::Detail
{
namespace
{

// --- the GLib poll wrapper ----------------------------------------------------------------------------

std::atomic<SharedWatchedThread*> observedRecord{nullptr};
// Written once, before observingPoll is installed, so the wrapper can call it without a check.
GPollFunc previousPoll = nullptr;
std::once_flag pollOnce;

// Marks the observed thread as waiting while it sits in poll, so an idle event loop does not count
// as a hang. Polls on other threads, or after observation stopped, pass straight through.
gint observingPoll(GPollFD* fds, guint count, gint timeout)
{
    SharedWatchedThread* record = observedRecord.load();
    if (record == nullptr || record->threadId != std::uint64_t(::gettid()))
        return previousPoll(fds, count, timeout);
    __atomic_store_n(&record->waiting, 1, __ATOMIC_RELEASE);
    const gint result = previousPoll(fds, count, timeout);
    // The stamp must come before waiting is cleared. In the other order the watchdog could see a
    // thread that is not waiting with a stamp from before a long idle wait, and report a false
    // stall.
    __atomic_store_n(&record->lastActivityMs, monotonicNowMs(), __ATOMIC_RELEASE);
    __atomic_store_n(&record->waiting, 0, __ATOMIC_RELEASE);
    return result;
}

// --- the heartbeat --------------------------------------------------------------------------------------

void heartbeat(SharedHangInfo* hang)
{
    // Clearing the flag ends the chain: the next call returns before it touches the block and
    // schedules nothing.
    if (!captureFlags().heartbeatActive.load())
        return;
    // Slot 0 is the one registerWatchedThread fills. When these delayed calls stop running, the
    // stamp ages until takeNewStalls picks it up.
    __atomic_store_n(&hang->threads[0].lastActivityMs, monotonicNowMs(), __ATOMIC_RELEASE);
    Threads::callAfterDelay(Time::MS(hang->heartbeatIntervalMs), [hang] { heartbeat(hang); });
}

// --- suspension by signal -------------------------------------------------------------------------------

// One capture at a time: the watchdog asks, the stalled thread's signal handler answers. A handler that
// comes too late finds the request withdrawn and writes nothing.
struct StallRequest
{
    // 0 idle or withdrawn, 1 asked, 2 being answered, 3 answered.
    std::atomic<int> phase{0};
    // Points into the shared block, so the signal handler writes its frames where the handler
    // process reads them. This and the stack bounds are set before phase becomes 1.
    SharedStall* slot = nullptr;
    std::uint64_t stackLow = 0;
    std::uint64_t stackHigh = 0;
    sem_t answered;
};

// Never freed, so a late signal still finds a valid request.
StallRequest& stallRequest()
{
    static auto* request = []
    {
        auto* made = new StallRequest;
        ::sem_init(&made->answered, 0, 0);
        return made;
    }();
    return *request;
}

int stallSignal = 0;

// Runs on the stalled thread and walks its frame pointers: the word at fp is the caller's frame
// pointer, the next one the return address. It uses just atomics, plain memory and sem_post,
// because the interrupted code may hold any lock.
void onStallSignal(int, siginfo_t*, void* context)
{
    auto& request = stallRequest();
    int expected = 1;
    // Claims the request. If the watchdog has withdrawn it, phase is 0 and nothing is written.
    if (!request.phase.compare_exchange_strong(expected, 2))
        return;
    const int savedErrno = errno;
    auto* ucontext = static_cast<ucontext_t*>(context);
    SharedStall& stall = *request.slot;
    stall.frames[0] = std::uint64_t(ucontext->uc_mcontext.gregs[REG_RIP]);
    std::uint32_t count = 1;
    std::uint64_t fp = std::uint64_t(ucontext->uc_mcontext.gregs[REG_RBP]);
    while (count < 128)
    {
        // Both words of the frame must lie inside the thread's stack: with stackHigh 0x8000, fp
        // 0x7ff0 is still read and 0x7ff8 ends the walk. Bounds left at 0 stop it after the
        // instruction pointer.
        if (fp % 8 != 0 || fp < request.stackLow || fp + 16 > request.stackHigh)
            break;
        const auto* frame = reinterpret_cast<const std::uint64_t*>(fp);
        const std::uint64_t returnAddress = frame[1] & addressMask;
        if (returnAddress == 0)
            break;
        stall.frames[count++] = returnAddress;
        const std::uint64_t next = frame[0];
        // Callers lie at higher addresses, so a pointer that does not grow is damaged or circular
        // and would keep the walk going round.
        if (next <= fp)
            break;
        fp = next;
    }
    stall.frameCount = count;
    request.phase.store(3);
    ::sem_post(&request.answered);
    // The interrupted code may be about to read errno, which sem_post can change.
    errno = savedErrno;
}

// A real-time signal nobody else handles.
int findFreeSignal()
{
    for (int signal = SIGRTMIN + 1; signal <= SIGRTMAX; ++signal)
    {
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            return signal;
    }
    // 0 means none was free; startHangWatchdog then starts no thread.
    return 0;
}

// Captures the record's thread into the slot; false when it did not answer within 250 ms.
bool captureStalledThread(const SharedWatchedThread& record, SharedStall& slot)
{
    auto& request = stallRequest();
    request.slot = &slot;
    request.stackLow = record.stackLow;
    request.stackHigh = record.stackHigh;
    // Drops posts left from earlier requests, which would otherwise end the wait below before this
    // thread has answered.
    while (::sem_trywait(&request.answered) == 0)
    {
    }
    // Publishes the request; slot and bounds must be in place by now, as the signal handler may
    // run at once.
    request.phase.store(1);
    if (::syscall(SYS_tgkill, ::getpid(), pid_t(record.threadId), stallSignal) != 0)
    {
        request.phase.store(0);
        return false;
    }
    struct timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    // sem_timedwait takes an absolute real-time deadline with nanoseconds below one second. From
    // 900000000 ns the sum is 1150000000, which carries to one second more and 150000000 ns.
    deadline.tv_nsec += 250 * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while (::sem_timedwait(&request.answered, &deadline) != 0)
    {
        if (errno == EINTR)
            continue;
        // Withdraws the request if nobody has claimed it. When the exchange fails the signal
        // handler is in the slot, and returning now would let the slot be reused while it is being
        // written.
        int expected = 1;
        if (request.phase.compare_exchange_strong(expected, 0))
            return false;
        // The handler is already writing: it finishes at once.
        while (::sem_wait(&request.answered) != 0 && errno == EINTR)
        {
        }
        break;
    }
    request.phase.store(0);
    return true;
}

// --- the watchdog ---------------------------------------------------------------------------------------

struct WatchdogState
{
    SharedState* block = nullptr;
    // The activity stamp each thread had when its stall was last taken, by record index; 0 means
    // none.
    StallTracker tracker{};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::atomic<pid_t> watchdogTid{0};
    Threads::Thread thread;
};

WatchdogState& watchdog()
{
    static auto* state = new WatchdogState;
    return *state;
}

// Captures the new stalls into consecutive slots. k advances only after a capture that held up, so
// a failed one leaves its slot to the next candidate.
void watchdogCycle(WatchdogState& dog)
{
    auto& hang = dog.block->hang;
    const auto candidates = takeNewStalls(hang, dog.tracker, monotonicNowMs());
    // takeNewStalls has already marked these stalls, so one seen under a debugger is not reported
    // later unless the thread stamps again and stalls anew.
    if (candidates.empty() || isBeingTraced())
        return;
    std::uint32_t k = 0;
    for (const auto& candidate : candidates)
    {
        const auto& record = hang.threads[candidate.index];
        // The watchdog cannot capture itself, as it would wait for its own answer.
        if (record.machThread == 0 || pid_t(record.threadId) == dog.watchdogTid.load())
            continue;
        auto& slot = hang.stalls[k];
        if (!captureStalledThread(record, slot))
            continue;
        // The record may have been given up or registered again during the capture; its frames and
        // name could then belong to different threads, so the slot is dropped.
        if (__atomic_load_n(&record.state, __ATOMIC_ACQUIRE) != 2 ||
            __atomic_load_n(&record.generation, __ATOMIC_ACQUIRE) != candidate.generation)
            continue;
        slot.threadId = record.threadId;
        copyText(slot.name, sizeof slot.name, fieldText(record.name));
        slot.stalledForMs = candidate.stalledForMs;
        ++k;
    }
    if (k == 0)
        return;
    // The count goes in before the byte that makes the handler process read the slots.
    hang.stallCount = k;
    notifyHandlerOfHang();
}

void runWatchdog()
{
    auto& dog = watchdog();
    dog.watchdogTid.store(::gettid());
    try
    {
        std::unique_lock lock(dog.mutex);
        const auto& hang = dog.block->hang;
        std::uint64_t lastCycle = monotonicNowMs();
        for (;;)
        {
            const auto interval = std::chrono::milliseconds(hang.heartbeatIntervalMs);
            // The predicate is tested before waiting as well, so a stop requested during a cycle
            // is not missed.
            if (dog.wake.wait_for(lock, interval, [&] { return dog.stopRequested; }))
                return;
            // A cycle can wait 250 ms or more for each thread; without the lock held,
            // stopHangWatchdog can set its flag meanwhile.
            lock.unlock();
            // The monotonic clock runs on while the whole process is stopped (SIGSTOP, a debugger): a
            // watchdog that itself woke that late skips one cycle, so the message thread can stamp first.
            const std::uint64_t now = monotonicNowMs();
            // With an interval of 500 ms and a threshold of 10000 ms, a gap above 5500 ms between
            // cycles counts as frozen.
            const bool processWasFrozen =
                now - lastCycle > std::uint64_t(hang.heartbeatIntervalMs + hang.hangThresholdMs / 2);
            lastCycle = now;
            if (!processWasFrozen)
                watchdogCycle(dog);
            lock.lock();
        }
    }
    catch (...)
    {
        // The watchdog only ever loses its watch; the application runs on.
    }
}

} // namespace

std::uint64_t monotonicNowMs()
{
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1000000;
}

// Returns stalls not yet taken, but only once one of them has lasted threshold plus a whole
// interval; threads past threshold plus half an interval join it in the same report. With 10000
// and 500 ms, stalls of 10600 and 10300 ms come back together, while 10300 alone returns nothing
// and stays unmarked for a later cycle.
std::vector<StallCandidate> takeNewStalls(const SharedHangInfo& hang, StallTracker& tracker, std::uint64_t now)
{
    std::vector<StallCandidate> candidates;
    const auto threshold = std::uint64_t(hang.hangThresholdMs > 0 ? hang.hangThresholdMs : 0);
    const auto interval = std::uint64_t(hang.heartbeatIntervalMs > 0 ? hang.heartbeatIntervalMs : 0);
    if (threshold == 0)
        return candidates;
    bool anyLongEnough = false;
    for (std::uint32_t i = 0; i < 32; ++i)
    {
        const auto& record = hang.threads[i];
        const auto last = __atomic_load_n(&record.lastActivityMs, __ATOMIC_ACQUIRE);
        // A stamp of 0 means no activity yet. One at or after now, set since the clock was read,
        // would make the unsigned subtraction wrap.
        if (__atomic_load_n(&record.state, __ATOMIC_ACQUIRE) != 2 || record.suppressed != 0 ||
            __atomic_load_n(&record.waiting, __ATOMIC_ACQUIRE) != 0 || last == 0 || last >= now)
            continue;
        const std::uint64_t stalledFor = now - last;
        if (stalledFor < threshold + interval / 2 || tracker[i] == last)
            continue;
        candidates.push_back({i, __atomic_load_n(&record.generation, __ATOMIC_ACQUIRE), stalledFor});
        anyLongEnough = anyLongEnough || stalledFor >= threshold + interval;
    }
    if (!anyLongEnough)
        return {};
    for (const auto& candidate : candidates)
        tracker[candidate.index] = hang.threads[candidate.index].lastActivityMs;
    return candidates;
}

void registerWatchedThread(SharedHangInfo& hang)
{
    auto& record = hang.threads[0];
    // Raised before the fields change, so watchdogCycle can tell that a capture spanned a new
    // registration.
    __atomic_add_fetch(&record.generation, 1, __ATOMIC_SEQ_CST);
    record.waiting = 0;
    record.threadId = std::uint64_t(::gettid());
    copyText(record.name, sizeof record.name, "main");
    record.machThread = record.threadId;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0)
    {
        void* low = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attributes, &low, &size) == 0)
        {
            record.stackLow = std::uint64_t(low);
            record.stackHigh = std::uint64_t(low) + size;
        }
        ::pthread_attr_destroy(&attributes);
    }
    // Stored last with release order: a watchdog that reads state 2 also sees the fields written
    // above.
    __atomic_store_n(&record.state, 2, __ATOMIC_RELEASE);
}

// Can be called again with another record; the poll function is wrapped just once, since a second
// wrapping would make observingPoll its own predecessor and recurse.
void observeEventWaitsOnCurrentThread(SharedWatchedThread& record)
{
    observedRecord.store(&record);
    std::call_once(pollOnce,
                   []
                   {
                       GMainContext* context = g_main_context_default();
                       previousPoll = g_main_context_get_poll_func(context);
                       if (previousPoll == nullptr)
                           previousPoll = g_poll;
                       g_main_context_set_poll_func(context, observingPoll);
                   });
}

void stopObservingEventWaits()
{
    observedRecord.store(nullptr);
}

void scheduleHeartbeat(SharedHangInfo& hang)
{
    captureFlags().heartbeatActive.store(1);
    captureFlags().hangWatchActive.store(1);
    SharedHangInfo* target = &hang;
    // The block has to stay mapped while the heartbeat is active, as each delayed call keeps this
    // bare pointer.
    Threads::callAfterDelay(Time::MS(hang.heartbeatIntervalMs), [target] { heartbeat(target); });
}

void startHangWatchdog(SharedState& block)
{
    auto& dog = watchdog();
    // A watchdog that is already running keeps its block; the new one is ignored.
    if (dog.thread.joinable())
        return;
    if (stallSignal == 0)
    {
        stallSignal = findFreeSignal();
        if (stallSignal == 0)
            return;
        struct sigaction action{};
        action.sa_sigaction = onStallSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets many system calls of the stalled thread resume after the capture instead
        // of failing with EINTR.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(stallSignal, &action, nullptr);
    }
    {
        std::lock_guard lock(dog.mutex);
        dog.block = &block;
        dog.tracker.fill(0);
        dog.stopRequested = false;
    }
    dog.thread.start(runWatchdog);
}

// Returns once the thread has ended, which can take as long as a capture in progress.
void stopHangWatchdog()
{
    auto& dog = watchdog();
    {
        std::lock_guard lock(dog.mutex);
        dog.stopRequested = true;
    }
    dog.wake.notify_all();
    dog.thread.join();
}

// Returns whether the byte was sent; with no channel or during a crash nothing is sent.
bool notifyHandlerOfHang()
{
    return getEventChannel() >= 0 && !isCrashing() && sendEventByte('H');
}

// Linux lists the tracer's pid in this file, 0 for none. The label is 10 characters long and stol
// skips the tab after it, so \"TracerPid:\t0\" gives false.
bool isBeingTraced()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    return false;
}

} // namespace kesp::CrashReporting::Detail
