// The in-process half of the crash reporter: the fatal-signal handler, the terminate handler, the throw
// hook that remembers where each exception was thrown, alternate signal stacks and the image list. All of
// it writes into the shared block; the failure path takes no lock and allocates nothing. Start and stop
// (crash_reporting.h) install and remove it; the handler process (handler.h) reads what it wrote.
#pragma once

#include "kesp/crash/shared_state.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace kesp::CrashReporting::Detail
{

enum class SignalStackMode : std::int32_t
{
    startingThread = 0,
    allThreads = 1,
    none = 2,
};

// Switches read by other threads and by the thread hook.
struct CaptureFlags
{
    std::atomic<std::uint8_t> throwRecordingArmed{0};
    std::atomic<std::uint8_t> stacksForNewThreads{0};
    std::atomic<std::uint8_t> heartbeatActive{0};
    std::atomic<std::uint8_t> hangWatchActive{0};
    std::atomic<std::uint8_t> releaseExitingThreads{0};
};
CaptureFlags& captureFlags();

// Any thread. The block the capture writes to, null before start.
SharedState* capturedBlock();

// Message thread, from start: arms the capture on the block (it stays armed for the process's life),
// loads the unwinder, records the images, installs the seven signal actions, the throw hook and the
// terminate handler, and sets up alternate stacks.
void installCapture(SharedState& block, SignalStackMode stacks);
// From stop: puts back the saved signal actions and terminate handler and switches throw recording and
// stacks for new threads off.
void uninstallCapture();

// The write end of the event socket and the handler's process id; -1 and 0 when there is none.
void setEventChannel(int eventFd, pid_t handlerPid);
int getEventChannel();

// True once a fatal signal is being recorded.
bool isCrashing();

// One byte to the handler; true when it went out. Never raises SIGPIPE.
bool sendEventByte(char byte);

// The handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS.
void onFatalSignal(int signal, siginfo_t* information, void* context);
// Fills reason and message unless a reason is already there (first writer wins).
void recordCrashMessage(std::string_view kind, std::string_view type, std::string_view text);
[[noreturn]] void onTerminate();
// Copies the throw site of the exception being handled into throwFrames; false when none is known.
bool copyThrowSiteOfCurrentException(SharedCrashInfo& info);

// Gives the calling thread a 256 KiB alternate signal stack behind a guard page, unless it has one.
void installAlternateSignalStack();
// Lets new threads (through the program's own pthread_create) get stacks and release watch records.
void installThreadHook();

// Appends one image unless 1024 are stored; the header address must be mapped in this process.
void recordImage(std::uint64_t header, std::string_view path);
// Every image the dynamic loader has loaded now.
void recordLoadedImages();

// --- the throw hook (throw_hook.cpp) --------------------------------------------------------------------

struct ThrowRecord
{
    void* object = nullptr;
    int frameCount = 0;
    void* frames[132] = {};
};
ThrowRecord& currentThrowRecord();
// Looks up the runtime's own __cxa_throw once, before recording is armed.
void lookUpNextThrow();

} // namespace kesp::CrashReporting::Detail
