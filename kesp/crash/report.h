// The record of one crash, hang or event report and of one application run, with their JSON forms
// ("report.json", "session.active"). The crash handler process builds reports; the application reads them
// back at its next start and hands them to the product, whose upload session sends the JSON text.
//
//     CrashReport report;
//     report.id = createReportId();          // "3f0c9a4e-51d2-4c8b-9e07-6b1d2a90c3f5"
//     report.faultAddress = 4096;
//     report.toJSON();                       // {..., "faultAddress": "0x1000", ...}
//
// Addresses and thread ids are written as "0x" and lower-case hexadecimal; enums by their texts.
#pragma once

#include "kesp/core/file_path.h"
#include "zu/vector.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Quor
{
class Reflector;
}

namespace kesp::CrashReporting
{

enum class ReportKind : std::int32_t
{
    crash = 0, // "crash"
    hang = 1,  // "hang"
    event = 2, // "event"
};

enum class Level : std::int32_t
{
    debug = 0,
    info = 1,
    warning = 2,
    error = 3,
    fatal = 4,
};

enum class CapturedBy : std::int32_t
{
    handler = 0,     // "handler": announced on the event pipe
    handlerMach = 1, // "handler-mach"
    exitCode = 2,    // "exit-code"
    app = 3,         // "app"
    incomplete = 4,  // "incomplete": the handler left a folder without a readable report
};

struct StackFrame
{
    std::string modulePath;
    std::uint64_t moduleBase = 0;
    // Address minus moduleBase; the absolute address when no image contains it.
    std::uint64_t offset = 0;
    // Demangled name, " + " and the decimal distance from the symbol's start; empty when unknown.
    std::string symbol;
    // The image's build id (first 16 bytes) as upper-case 8-4-4-4-12 text; empty when unknown.
    std::string moduleUuid;

    friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

struct CrashedThread
{
    std::uint64_t threadId = 0;
    std::string name;
    Zu::Vector<StackFrame> frames;

    friend bool operator==(const CrashedThread&, const CrashedThread&) = default;
};

struct Breadcrumb
{
    std::string category;
    std::string message;
    Level level = Level::info;
    std::int64_t timestamp = 0;

    friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

struct User
{
    std::string id;
    std::string email;
    std::string username;

    friend bool operator==(const User&, const User&) = default;
};

struct CrashReport
{
    std::string id;
    ReportKind kind = ReportKind::crash;
    Level level = Level::fatal;
    // Milliseconds since the Unix epoch.
    std::int64_t timestamp = 0;
    std::string reason;
    std::string message;
    std::uint64_t faultAddress = 0;
    CrashedThread crashingThread;
    // The frames of the crash itself when crashingThread holds the throw site of an exception.
    Zu::Vector<StackFrame> terminateFrames;
    // Milliseconds (hang reports).
    std::int64_t hangDuration = 0;
    std::string threadName;
    Zu::Vector<CrashedThread> stalledThreads;
    FilePath minidumpPath;
    std::map<std::string, std::string> metadata;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> extra;
    User user;
    Zu::Vector<Breadcrumb> breadcrumbs;
    Zu::Vector<FilePath> attachments;
    std::string platform;
    CapturedBy capturedBy = CapturedBy::handler;
    // The report's folder in the database; never part of the JSON. Other files of the report (the
    // minidump, the upload marker) live here.
    FilePath folder;

    // The JSON text with an indent of 2, keys in alphabetical order.
    std::string toJSON() const;
    // Reads leniently: absent or ill-typed keys keep their defaults; text that is not JSON reads as an
    // empty object.
    static CrashReport fromJSON(std::string_view text);

    friend bool operator==(const CrashReport&, const CrashReport&) = default;
};

// One run of the application, kept in "session.active" while it runs.
struct AppSession
{
    std::int64_t processId = 0;
    // Milliseconds since the Unix epoch when crash reporting started, and the same as ISO-8601 UTC text.
    std::int64_t startTime = 0;
    std::string startTimeText;

    std::string toJSON() const;
    // Empty only when reading threw; text that is not JSON gives a session of zero and empty fields.
    static std::optional<AppSession> fromJSON(std::string_view text);

    friend bool operator==(const AppSession&, const AppSession&) = default;
};

// A fresh random (version 4) UUID, 36 lower-case characters in groups 8-4-4-4-12, every byte from the
// system's random device.
std::string createReportId();

// True for text of createReportId's shape: only such ids become folder names.
bool isReportId(std::string_view id);

// "debug", "info", "warning", "error" or "fatal", matched exactly; anything else gives nothing.
std::optional<Level> findLevel(std::string_view text);

// "0x" and lower-case hexadecimal without leading zeros ("0x0" for 0).
std::string toAddressText(std::uint64_t value);
// The reverse, leniently: an optional "0x" (lower-case x), then 1 to 16 significant hexadecimal digits of
// either case; anything else gives 0.
std::uint64_t parseAddressText(std::string_view text);

void reflect(Quor::Reflector& reflector, StackFrame& frame);
void reflect(Quor::Reflector& reflector, CrashedThread& thread);
void reflect(Quor::Reflector& reflector, Breadcrumb& breadcrumb);
void reflect(Quor::Reflector& reflector, User& user);
void reflect(Quor::Reflector& reflector, CrashReport& report);
void reflect(Quor::Reflector& reflector, AppSession& session);

} // namespace kesp::CrashReporting
