// The application's face of the crash reporter. A program calls start once, early, on its message thread;
// it may then set tags and a user, and calls stop last. Start spawns the crash handler (this executable
// again, with "--kesp-crash-handler"), installs signal, terminate and throw capture and the hang watch,
// and reports what the previous run left behind through the CrashHandler callbacks.
//
//     int main(int argc, char** argv)
//     {
//         if (auto code = kesp::CrashReporting::runHandlerIfRequested(argc, argv))
//             return *code;                     // this process was the crash handler
//         ...
//         kesp::CrashReporting::Options options;
//         options.databaseDirectory = folder;
//         if (!kesp::CrashReporting::start(options))
//             kesp::log("crash handler unavailable");   // capture still runs in-process
//         kesp::CrashReporting::setTag("channel", "beta");
//         ...
//         kesp::CrashReporting::stop();
//     }
//
// A product receives reports by registering a CrashHandler factory with a static
// Detail::CrashHandlerRegistration; the same registration is in effect in the handler process.
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/core/time.h"
#include "kesp/crash/report.h"
#include "zu/owning_pointer.h"
#include "zu/vector.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesp::CrashReporting
{

FilePath getDefaultDatabaseDirectory();

struct Options
{
    enum class HangDetection : std::int32_t
    {
        off = 0,
        mainThread = 1,
        // mainThread, and the watch records of threads that end are released.
        mainThreadAndThreadExits = 2,
    };
    enum class SignalStacks : std::int32_t
    {
        startingThread = 0,
        allThreads = 1,
        none = 2,
    };

    FilePath databaseDirectory = getDefaultDatabaseDirectory();
    std::int32_t maxHandledReports = 20;
    // Empty: this process's own executable.
    std::string handlerExecutable;
    // How long the handler has to say it is ready. Start never waits for it: a thread of its own does, and
    // a handler silent this long is ended and reported through handlerUnavailable.
    Time::MS handlerStartTimeout{5000};
    // Placed after "--" on the handler's command line.
    Zu::Vector<std::string> handlerArguments;
    std::string release = defaultRelease();
    std::string environment;
    std::string dist;
    // At most 16 are passed on, each shorter than 1024 bytes.
    Zu::Vector<FilePath> attachments;
    Time::MS heartbeatInterval{500};
    Time::MS hangThreshold{10000};
    HangDetection hangDetection = HangDetection::mainThreadAndThreadExits;
    SignalStacks signalStacks = SignalStacks::allThreads;
    // Lets the handler trace this process after a crash, for a minidump of every thread.
    bool useTaskPortHandshake = true;

private:
    static std::string defaultRelease();
};

// The product's callbacks. reportCaptured runs in the handler process; the others in the application on
// the message thread, posted by start. A fresh handler is made for every call and deleted after it.
class CrashHandler
{
public:
    virtual ~CrashHandler() = default;
    virtual void reportCaptured(const CrashReport& report) { (void)report; }
    virtual void pendingReportFound(const CrashReport& report) { (void)report; }
    virtual void handlerUnavailable(const std::string& message) { (void)message; }
    virtual void unreportedExit(const AppSession& previous) { (void)previous; }
};

// Message thread; returns without waiting for the handler. True when the handler process was started (a
// crash before it is ready waits for it); false when it could not be, for a second start, a start after
// stop and in the handler process (nothing happens then).
[[nodiscard]] bool start(const Options& options);
// Ends the hang watch and the capture, lets the handler end (killing it after 5 s, or at once when it was
// not yet ready) and removes the session marker. Does nothing unless started.
void stop();
bool isStarted();

// False before start and for keys of 64 bytes or more, values of 512 or more, or a full table.
bool setTag(std::string_view key, std::string_view value);
// False before start and when a field is 256 bytes or longer; the previous user stays then.
bool setUser(const User& user);
// Any thread: moves a pending report to "handled", keeping the start options' maxHandledReports.
bool markReportHandled(std::string_view id);

// The first thing main does: a value when this process was started as the crash handler (its exit code),
// nothing otherwise.
std::optional<int> runHandlerIfRequested(int argc, char** argv);

namespace Detail
{
using CrashHandlerFactory = std::function<Zu::OwningPointer<CrashHandler>()>;

// The current factory; initially one of plain handlers whose slots do nothing.
CrashHandlerFactory getCrashHandlerFactory();

// Replaces the process-wide factory; the last registration wins.
class CrashHandlerRegistration
{
public:
    explicit CrashHandlerRegistration(CrashHandlerFactory factory);
};

// The handler's command line as start builds it: executable, "--kesp-crash-handler", the database folder,
// the mode, "--", then the extra arguments.
Zu::Vector<std::string> makeHandlerCommandLine(const std::string& executable, const FilePath& database,
                                               bool tracing, const Zu::Vector<std::string>& extra);
inline constexpr std::string_view handlerFlag = "--kesp-crash-handler";
inline constexpr std::string_view plainMode = "inherited-descriptors";
inline constexpr std::string_view tracingMode = "inherited-descriptors-ptrace";
} // namespace Detail

} // namespace kesp::CrashReporting
