/*
 * Records a crash from inside the failing process into a shared block and then tells a separate
 * handler process about it. Installing stores the block, arms the capture, lists the loaded images
 * and only then hooks the signals, throws and terminate. An uncaught exception passes through the
 * terminate handler, which writes reason and message and aborts; the resulting SIGABRT reaches the
 * signal handler, which adds the stack and sends one byte. The crashing thread then waits to be
 * ended. A replacement pthread_create gives new threads their signal stacks and exit clean-up.
 */
#include "kesp/crash/capture.h"

#include "kesp/core/files.h"
#include "kesp/core/log.h"

#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <exception>
#include <execinfo.h>
#include <link.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

namespace kesp::CrashReporting::Detail
{
namespace
{

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t alternateStackSize = 262144;

struct CaptureState
{
    std::atomic<SharedState*> block{nullptr};
    std::atomic<bool> armed{false};
    std::atomic<pid_t> handlerPid{0};
    std::atomic<int> eventFd{-1};
    // Allocated with malloc, as __cxa_demangle requires, because it may reallocate the buffer to
    // fit a longer name.
    char* demangleBuffer = nullptr;
    std::size_t demangleSize = 0;
    struct sigaction previousActions[7] = {};
    bool actionsInstalled = false;
    std::terminate_handler previousTerminate = nullptr;
    // Set by the first thread to reach the signal handler and never cleared; later ones see it and
    // leave the record alone.
    std::atomic<bool> crashing{false};
    std::mutex imageMutex;
};

CaptureState& state()
{
    // Never destroyed, so a signal or a thread that ends during static destruction still finds
    // valid state.
    static auto* captureState = new CaptureState;
    return *captureState;
}

const char* signalName(int signal)
{
    switch (signal)
    {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "SIGNAL";
    }
}

// Ends the process by the signal itself, so that its parent sees the true cause in the exit
// status. The signal is blocked while its own handler runs, so it must be unblocked after the
// default action is back, or raise would only leave it pending.
[[noreturn]] void die(int signal)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    // A signal that was only sent, not caused, may be ignored by its default action: end regardless.
    ::_exit(128 + signal);
}

// The handler normally ends the process within this time; after it nothing recorded runs on.
constexpr int handlerGraceSeconds = 60;

// Waits on the handler's end of the event channel, which it never writes to: the channel becomes readable
// or hangs up only when the handler has gone, and then nobody will end this process but itself. Both
// poll and clock_gettime may be called in a signal handler.
[[noreturn]] void waitThenDie(int signal)
{
    struct timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    struct pollfd channel{state().eventFd.load(), POLLIN, 0};
    for (;;)
    {
        struct timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000
        // - 800 = 1200 ms.
        const long long waitedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waitedMs >= handlerGraceSeconds * 1000LL)
            break;
        // A negative descriptor (no handler) is skipped by poll, which then only sleeps.
        const int ready = ::poll(&channel, 1, int(handlerGraceSeconds * 1000LL - waitedMs));
        if (ready > 0)
            break;
        // An interrupted poll goes round again with the time left worked out anew, so repeated
        // signals cannot stretch the wait.
        if (ready < 0 && errno != EINTR)
            break;
    }
    die(signal);
}

// The header's virtual address and the size up to the end of the last executable segment.
bool readLoadedElf(const unsigned char* header, std::uint64_t& textSize)
{
    textSize = 0;
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0 || header[EI_CLASS] != ELFCLASS64)
        return false;
    const auto* elf = reinterpret_cast<const Elf64_Ehdr*>(header);
    const auto* phdrs = reinterpret_cast<const Elf64_Phdr*>(header + elf->e_phoff);
    std::uint64_t base = 0;
    bool haveBase = false;
    // The segment that maps file offset 0 holds the ELF header, so its p_vaddr is the header's
    // address before relocation.
    for (int i = 0; i < elf->e_phnum; ++i)
        if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_offset == 0)
        {
            base = phdrs[i].p_vaddr;
            haveBase = true;
            break;
        }
    if (!haveBase)
        return false;
    // Sizes count from the header: with base 0, an executable segment at 0x1000 of 0x5000 bytes
    // gives 0x6000. The test against base keeps the unsigned subtraction from wrapping.
    for (int i = 0; i < elf->e_phnum; ++i)
        if (phdrs[i].p_type == PT_LOAD && (phdrs[i].p_flags & PF_X) && phdrs[i].p_vaddr + phdrs[i].p_memsz > base)
            textSize = std::max(textSize, phdrs[i].p_vaddr + phdrs[i].p_memsz - base);
    return true;
}

// Called by dl_iterate_phdr for each loaded object; returning 0 asks for the next one. An object
// without a loaded segment at file offset 0 is passed over, since its header is not mapped.
int recordOneImage(struct dl_phdr_info* info, std::size_t, void* executablePath)
{
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& phdr = info->dlpi_phdr[i];
        if (phdr.p_type != PT_LOAD || phdr.p_offset != 0)
            continue;
        const char* name = info->dlpi_name;
        // The main program comes first, with an empty name.
        if (name == nullptr || name[0] == '\0')
            name = static_cast<const std::string*>(executablePath)->c_str();
        // dlpi_addr is the load offset, not the header's address; adding p_vaddr gives the place
        // where the header is mapped.
        recordImage(info->dlpi_addr + phdr.p_vaddr, name);
        break;
    }
    return 0;
}

// --- new threads ----------------------------------------------------------------------------------------

pthread_key_t stackKey;
// Holds no data of its own: any non-null value makes the key's destructor run when the thread
// ends.
pthread_key_t exitKey;
std::once_flag keysOnce;

// Destructor of stackKey, run on the ending thread. The stack is switched off before it is
// unmapped, or a late signal would be delivered onto memory that is gone. The mapping includes the
// guard page, hence the added page size.
void releaseAlternateStack(void* mapping)
{
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(mapping, std::size_t(::getpagesize()) + alternateStackSize);
}

// Destructor of exitKey: frees the watch slots of the ending thread, so its id does not linger in
// the block. It does nothing unless both the hang watch and the release switch are on. Slot 0 is
// never released here.
void releaseWatchRecords(void*)
{
    auto& flags = captureFlags();
    SharedState* block = state().block.load();
    if (block == nullptr || !flags.releaseExitingThreads.load() || !flags.hangWatchActive.load())
        return;
    const auto tid = std::uint64_t(::gettid());
    for (int i = 1; i < 32; ++i)
    {
        auto& record = block->hang.threads[i];
        if (__atomic_load_n(&record.state, __ATOMIC_ACQUIRE) == 2 && record.threadId == tid)
        {
            // Cleared before the state, whose release store makes this 0 visible to whoever then
            // reads the freed state with acquire order.
            __atomic_store_n(&record.lastActivityMs, 0, __ATOMIC_RELEASE);
            __atomic_store_n(&record.state, 0, __ATOMIC_RELEASE);
        }
    }
}

// Both installAlternateSignalStack and installThreadHook call this, in either order and from
// several threads; call_once makes each key just once.
void createKeys()
{
    std::call_once(keysOnce,
                   []
                   {
                       ::pthread_key_create(&stackKey, releaseAlternateStack);
                       ::pthread_key_create(&exitKey, releaseWatchRecords);
                   });
}

std::atomic<bool> threadHookInstalled{false};

struct ThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* startHookedThread(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    // Freed before the routine runs, since the routine may leave through pthread_exit and never
    // return here.
    delete static_cast<ThreadStart*>(raw);
    if (captureFlags().stacksForNewThreads.load())
        installAlternateSignalStack();
    ::pthread_setspecific(exitKey, reinterpret_cast<void*>(1));
    return start.routine(start.argument);
}

} // namespace

CaptureFlags& captureFlags()
{
    static auto* flags = new CaptureFlags;
    return *flags;
}

SharedState* capturedBlock()
{
    return state().block.load();
}

void setEventChannel(int eventFd, pid_t handlerPid)
{
    state().eventFd.store(eventFd);
    state().handlerPid.store(handlerPid);
}

int getEventChannel()
{
    return state().eventFd.load();
}

bool isCrashing()
{
    return state().crashing.load();
}

bool sendEventByte(char byte)
{
    const int fd = state().eventFd.load();
    if (fd < 0)
        return false;
    // A send interrupted by a signal has sent nothing, so it is repeated; any other failure is
    // reported to the caller.
    ssize_t sent;
    do
        sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

void onFatalSignal(int signal, siginfo_t* information, void* context)
{
    auto& capture = state();
    // The exchange returns false to one thread only, and that one records. The others wait, so
    // they neither overwrite the record nor end the process before the handler has read it.
    if (capture.crashing.exchange(true) || !capture.armed.load())
        waitThenDie(signal);
    SharedState* block = capture.block.load();
    auto& crash = block->crash;
    // A reason is already there when onTerminate led here through abort; it says more than
    // "SIGABRT" and is kept.
    if (crash.reason[0] == '\0')
        copyText(crash.reason, sizeof crash.reason, signalName(signal));
    crash.signal = signal;
    // A sent signal's si_addr holds the sender's pid and uid, not an address.
    crash.faultAddress =
        information != nullptr && information->si_code > 0 ? std::uint64_t(information->si_addr) : 0;
    crash.threadId = std::uint64_t(::gettid());
    auto* ucontext = static_cast<ucontext_t*>(context);
    crash.contextAddress = std::uint64_t(ucontext);
    // Frame 0 is the interrupted instruction, taken from the saved registers. The backtrace, which
    // begins in this handler, follows from index 1, so 127 traced frames make a frameCount of 128.
    crash.frames[0] = ucontext ? std::uint64_t(ucontext->uc_mcontext.gregs[REG_RIP]) & addressMask : 0;
    void* trace[127] = {};
    const int count = ::backtrace(trace, 127);
    for (int i = 0; i < count; ++i)
        crash.frames[i + 1] = std::uint64_t(trace[i]) & addressMask;
    crash.frameCount = std::uint32_t(count + 1);
    // The repeats held back are often the error that led here; the handler copies the log once told.
    writeHeldLogLinesOnCrash();
    // Raised by 2 after the fields are written and before the byte goes out: the count changes but
    // stays even, as it does after a finished key-value write.
    __atomic_add_fetch(&block->changeCount, 2, __ATOMIC_SEQ_CST);
    // The byte comes last because the handler may read the block as soon as it arrives. If it
    // cannot be sent, nobody will end this process, so it dies at once.
    if (sendEventByte('C'))
        waitThenDie(signal);
    die(signal);
}

void recordCrashMessage(std::string_view kind, std::string_view type, std::string_view text)
{
    auto& capture = state();
    SharedState* block = capture.block.load();
    if (!capture.armed.load() || block == nullptr || block->crash.reason[0] != '\0')
        return;
    auto& crash = block->crash;
    copyText(crash.reason, sizeof crash.reason, kind);
    char* message = crash.message;
    // One byte is kept for the terminating zero.
    const std::size_t room = sizeof crash.message - 1;
    std::size_t length = std::min(type.size(), room);
    std::memcpy(message, type.data(), length);
    // Text follows only a type that fitted whole; after a cut type it would read as part of the
    // name.
    if (!text.empty() && length == type.size())
    {
        for (const char c : std::string_view(type.empty() ? "" : ": "))
            if (length < room)
                message[length++] = c;
        // In a 1024-byte field, a type of 1000 characters and ": " reach 1002, so at most 1023 -
        // 1002 = 21 characters of text are copied.
        const std::size_t more = std::min(text.size(), room - length);
        std::memcpy(message + length, text.data(), more);
        length += more;
    }
    message[length] = '\0';
}

void onTerminate()
{
    auto& capture = state();
    SharedState* block = capture.block.load();
    if (capture.armed.load() && block != nullptr)
        copyThrowSiteOfCurrentException(block->crash);
    if (auto current = std::current_exception())
    {
        try
        {
            // Rethrowing is the way to reach the type and what() of an exception held only by
            // pointer.
            std::rethrow_exception(current);
        }
        catch (const std::exception& exception)
        {
            const char* mangled = typeid(exception).name();
            // Stays -1 when there is no buffer to demangle into, so the mangled name is used
            // below.
            int status = -1;
            char* demangled = capture.demangleBuffer != nullptr
                                  ? abi::__cxa_demangle(mangled, capture.demangleBuffer, &capture.demangleSize,
                                                        &status)
                                  : nullptr;
            // The call may have moved the buffer; the old pointer would then be freed memory.
            if (status == 0 && demangled != nullptr)
                capture.demangleBuffer = demangled;
            recordCrashMessage("std::terminate", status == 0 && demangled ? demangled : mangled,
                               exception.what());
        }
        catch (...)
        {
            recordCrashMessage("std::terminate", "unknown exception", "");
        }
    }
    else if (capture.armed.load() && block != nullptr && block->crash.reason[0] == '\0')
    {
        // Terminate was called with no exception in flight, for instance directly, so there is no
        // type or text to give.
        copyText(block->crash.reason, sizeof block->crash.reason, "std::terminate");
        block->crash.message[0] = '\0';
    }
    // Raises SIGABRT, through which onFatalSignal adds the stack and notifies the handler.
    std::abort();
}

bool copyThrowSiteOfCurrentException(SharedCrashInfo& info)
{
    void* object = nullptr;
    {
        // libstdc++'s exception_ptr holds just the thrown object's address.
        std::exception_ptr current = std::current_exception();
        static_assert(sizeof(current) == sizeof(void*));
        std::memcpy(&object, static_cast<void*>(&current), sizeof object);
    }
    const auto& record = currentThrowRecord();
    // The record describes a past throw, which need not be the exception now being handled; only a
    // matching object address proves that the frames belong to it.
    if (object == nullptr || record.object != object)
        return false;
    // Used when no frame resolves to __cxa_throw: only the innermost frame is then dropped.
    int first = 1;
    for (int i = 0; i < record.frameCount; ++i)
    {
        Dl_info symbol{};
        // A return address can lie just past the end of the calling function when the call was its
        // last instruction; one byte back is inside the call.
        if (::dladdr(static_cast<char*>(record.frames[i]) - 1, &symbol) != 0 && symbol.dli_sname != nullptr &&
            std::strcmp(symbol.dli_sname, "__cxa_throw") == 0)
        {
            // The throwing function is the caller of __cxa_throw: if that is frame 1 of 10,
            // copying starts at 2 and takes 8 frames.
            first = i + 1;
            break;
        }
    }
    if (first >= record.frameCount)
        return false;
    const int count = std::min(record.frameCount - first, 128);
    for (int i = 0; i < count; ++i)
        info.throwFrames[i] = std::uint64_t(record.frames[first + i]) & addressMask;
    info.throwFrameCount = std::uint32_t(count);
    return true;
}

void installAlternateSignalStack()
{
    stack_t current{};
    // An existing stack, whoever set it up, is left in place and not owned here, so it is not
    // unmapped at thread exit either.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    createKeys();
    const std::size_t page = std::size_t(::getpagesize());
    void* mapping = ::mmap(nullptr, page + alternateStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure is not reported: the thread goes on without an alternate stack.
    if (mapping == MAP_FAILED)
        return;
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    // Stacks grow downwards, so the guard page sits at the low end, where an overflow faults
    // instead of overwriting other memory.
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = alternateStackSize;
    if (::sigaltstack(&stack, nullptr) != 0)
    {
        ::munmap(mapping, page + alternateStackSize);
        return;
    }
    ::pthread_setspecific(stackKey, mapping);
}

void installThreadHook()
{
    // The keys must exist before the flag is seen, because startHookedThread sets exitKey without
    // checking.
    createKeys();
    threadHookInstalled.store(true);
}

void recordImage(std::uint64_t header, std::string_view path)
{
    auto& capture = state();
    SharedState* block = capture.block.load();
    if (!capture.armed.load() || block == nullptr)
        return;
    // Keeps two callers from filling the same slot. The signal handler never takes this lock.
    std::lock_guard lock(capture.imageMutex);
    if (block->imageCount >= 1024)
        return;
    auto& image = block->images[block->imageCount];
    image.header = header;
    // An image whose header cannot be read is still listed, with size 0.
    if (!readLoadedElf(reinterpret_cast<const unsigned char*>(header), image.textSize))
        image.textSize = 0;
    copyText(image.path, sizeof image.path, path);
    block->imageCount += 1;
}

void recordLoadedImages()
{
    // Must outlive the iteration, as the callback receives only its address; the callback just
    // reads it, which makes the const_cast harmless.
    const std::string executable = Files::getExecutablePath().toString();
    ::dl_iterate_phdr(recordOneImage, const_cast<std::string*>(&executable));
}

void installCapture(SharedState& block, SignalStackMode stacks)
{
    auto& capture = state();
    // Stored before armed is set: onFatalSignal uses the block without a null check once it sees
    // armed. Recording the images below needs both.
    capture.block.store(&block);
    capture.armed.store(true);
    // Loads the unwinder now: the first backtrace may allocate, the one in the signal handler must not.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    // Allocated ahead of any crash, and kept for a later install.
    if (capture.demangleBuffer == nullptr)
    {
        capture.demangleSize = 1024;
        capture.demangleBuffer = static_cast<char*>(std::malloc(capture.demangleSize));
    }
    recordLoadedImages();

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK lets a thread that has overflowed its stack still run the handler, on its
    // alternate one. SA_SIGINFO supplies the fault address and the registers.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (std::size_t i = 0; i < std::size(fatalSignals); ++i)
        ::sigaction(fatalSignals[i], &action, &capture.previousActions[i]);
    capture.actionsInstalled = true;

    // The real __cxa_throw must be known before recording is armed.
    lookUpNextThrow();
    captureFlags().throwRecordingArmed.store(1);
    capture.previousTerminate = std::set_terminate(onTerminate);

    if (stacks != SignalStackMode::none)
        installAlternateSignalStack();
    // Covers the calling thread and those created from now on; other threads already running get
    // no stack from here.
    if (stacks == SignalStackMode::allThreads)
    {
        installThreadHook();
        captureFlags().stacksForNewThreads.store(1);
    }
}

void uninstallCapture()
{
    auto& capture = state();
    if (capture.actionsInstalled)
    {
        // Guarded by actionsInstalled, so a second call cannot put the old actions back over ones
        // set since.
        for (std::size_t i = 0; i < std::size(fatalSignals); ++i)
            ::sigaction(fatalSignals[i], &capture.previousActions[i], nullptr);
        capture.actionsInstalled = false;
    }
    captureFlags().throwRecordingArmed.store(0);
    std::set_terminate(capture.previousTerminate);
    // The thread hook itself stays: new threads still start through it and run the exit clean-up,
    // but get no stack.
    captureFlags().stacksForNewThreads.store(0);
}

} // namespace kesp::CrashReporting::Detail

// Every thread of the program, GLib's, libcurl's and WebKitGTK's included, starts here once the hook is
// installed, so it can get an alternate signal stack and release its watch record when it ends.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*routine)(void*), void* __restrict argument) noexcept
{
    using namespace kesp::CrashReporting::Detail;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next definition after this one in the search order; a plain call by name
    // would come back here.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!threadHookInstalled.load())
        return next(thread, attributes, routine, argument);
    // This function is noexcept, so a throwing new would end the program; EAGAIN is how
    // pthread_create reports a lack of resources.
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr)
        return EAGAIN;
    // On success the new thread owns start and may already have deleted it; only after a failure
    // does it still belong here.
    const int result = next(thread, attributes, startHookedThread, start);
    if (result != 0)
        delete start;
    return result;
}
