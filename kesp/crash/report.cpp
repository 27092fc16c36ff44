/*
 * Turns crash reports and application sessions into JSON and back, and makes and checks the ids
 * and address texts they hold. One reflect function per record serves both directions: toJSON and
 * fromJSON hand the record to the reflector, which walks its fields and nested records. Enums,
 * addresses and paths pass through helpers that build a text first, let the reflector write or
 * replace it, and convert it back only when reading. Nothing here keeps state between calls or
 * touches the disk.
 */
#include "kesp/crash/report.h"

#include "quor/json_reflector.h"

#include <array>
#include <cstdio>
#include <random>

namespace kesp::CrashReporting
{
namespace
{

// The position in each table is the enumerator's numeric value, so the order must follow the enums
// in the header. These texts are also the stored form: renaming one makes reports already on disk
// read as the fallback.
constexpr std::array<std::string_view, 3> kindTexts = {"crash", "hang", "event"};
constexpr std::array<std::string_view, 5> levelTexts = {"debug", "info", "warning", "error", "fatal"};
constexpr std::array<std::string_view, 5> capturedByTexts = {"handler", "handler-mach", "exit-code", "app",
                                                             "incomplete"};

template <class E, std::size_t N> std::string enumText(E value, const std::array<std::string_view, N>& texts)
{
    // A value outside the table gives empty text instead of reading past the array. No table holds
    // an empty text, so such a value reads back as the caller's fallback.
    const auto index = static_cast<std::int64_t>(value);
    return index >= 0 && index < static_cast<std::int64_t>(N) ? std::string(texts[std::size_t(index)])
                                                              : std::string();
}

template <class E, std::size_t N>
std::optional<E> findEnum(std::string_view text, const std::array<std::string_view, N>& texts)
{
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text)
            return static_cast<E>(i);
    return std::nullopt;
}

// Enums go through their text in both directions, so an absent key keeps the current value and an unknown
// text falls back to the given one.
template <class E, std::size_t N>
void enumField(Quor::Reflector& r, std::string_view name, E& value, const std::array<std::string_view, N>& texts,
               E fallback)
{
    // For example, a breadcrumb read with "error" becomes Level::error, while "panic" matches
    // nothing and becomes Level::info.
    std::string text = enumText(value, texts);
    Quor::field(r, name, text);
    if (r.isReading())
        value = findEnum<E>(text, texts).value_or(fallback);
}

void addressField(Quor::Reflector& r, std::string_view name, std::uint64_t& value)
{
    // Reading starts from empty text rather than the current value, so an absent key sets the
    // address to 0, unlike enums and paths, which keep what they had.
    std::string text = r.isReading() ? std::string() : toAddressText(value);
    Quor::field(r, name, text);
    if (r.isReading())
        value = parseAddressText(text);
}

void pathField(Quor::Reflector& r, std::string_view name, FilePath& path)
{
    // Filled in when reading too, so that an absent key puts the same path back.
    std::string text = path.toString();
    Quor::field(r, name, text);
    if (r.isReading())
        path = FilePath(text);
}

template <class T> std::string writeJson(const T& record)
{
    return Quor::Json::stringify(Quor::toJson(record), 2);
}

} // namespace

void reflect(Quor::Reflector& r, StackFrame& frame)
{
    if (!Quor::beginRecord<StackFrame>(r))
        return;
    Quor::field(r, "modulePath", frame.modulePath);
    addressField(r, "moduleBase", frame.moduleBase);
    addressField(r, "offset", frame.offset);
    Quor::field(r, "symbol", frame.symbol);
    Quor::field(r, "moduleUuid", frame.moduleUuid);
}

void reflect(Quor::Reflector& r, CrashedThread& thread)
{
    if (!Quor::beginRecord<CrashedThread>(r))
        return;
    addressField(r, "threadId", thread.threadId);
    Quor::field(r, "name", thread.name);
    Quor::field(r, "frames", thread.frames);
}

void reflect(Quor::Reflector& r, Breadcrumb& breadcrumb)
{
    if (!Quor::beginRecord<Breadcrumb>(r))
        return;
    Quor::field(r, "category", breadcrumb.category);
    Quor::field(r, "message", breadcrumb.message);
    // The fallback equals the member's default, so in a fresh breadcrumb an unknown level and an
    // absent one read alike.
    enumField(r, "level", breadcrumb.level, levelTexts, Level::info);
    Quor::field(r, "timestamp", breadcrumb.timestamp);
}

void reflect(Quor::Reflector& r, User& user)
{
    if (!Quor::beginRecord<User>(r))
        return;
    Quor::field(r, "id", user.id);
    Quor::field(r, "email", user.email);
    Quor::field(r, "username", user.username);
}

void reflect(Quor::Reflector& r, CrashReport& report)
{
    if (!Quor::beginRecord<CrashReport>(r))
        return;
    Quor::field(r, "id", report.id);
    enumField(r, "kind", report.kind, kindTexts, ReportKind::crash);
    enumField(r, "level", report.level, levelTexts, Level::fatal);
    Quor::field(r, "timestamp", report.timestamp);
    Quor::field(r, "reason", report.reason);
    Quor::field(r, "message", report.message);
    addressField(r, "faultAddress", report.faultAddress);
    Quor::field(r, "crashingThread", report.crashingThread);
    Quor::field(r, "terminateFrames", report.terminateFrames);
    Quor::field(r, "hangDuration", report.hangDuration);
    Quor::field(r, "threadName", report.threadName);
    Quor::field(r, "stalledThreads", report.stalledThreads);
    pathField(r, "minidumpPath", report.minidumpPath);
    Quor::field(r, "metadata", report.metadata);
    Quor::field(r, "tags", report.tags);
    Quor::field(r, "extra", report.extra);
    Quor::field(r, "user", report.user);
    Quor::field(r, "breadcrumbs", report.breadcrumbs);
    // Paths travel as plain strings. The list is filled before the field call even when reading,
    // because the report's own list is cleared and rebuilt from it afterwards; without that, an
    // absent key would drop the existing attachments.
    Zu::Vector<std::string> attachments;
    for (const auto& path : report.attachments)
        attachments.push_back(path.toString());
    Quor::field(r, "attachments", attachments);
    if (r.isReading())
    {
        report.attachments.clear();
        for (auto& text : attachments)
            report.attachments.emplace_back(std::move(text));
    }
    // The folder member is not among these fields, so a report that was read back has none until
    // the caller sets it, as readPendingReports does.
    Quor::field(r, "platform", report.platform);
    enumField(r, "capturedBy", report.capturedBy, capturedByTexts, CapturedBy::handler);
}

void reflect(Quor::Reflector& r, AppSession& session)
{
    if (!Quor::beginRecord<AppSession>(r))
        return;
    Quor::field(r, "processId", session.processId);
    Quor::field(r, "startTime", session.startTime);
    Quor::field(r, "startTimeText", session.startTimeText);
}

std::string CrashReport::toJSON() const
{
    return writeJson(*this);
}

CrashReport CrashReport::fromJSON(std::string_view text)
{
    // The id is taken as it stands in the text; a caller that builds a path from it must check it
    // with isReportId first.
    CrashReport report;
    Quor::fromJsonText(text, report);
    return report;
}

std::string AppSession::toJSON() const
{
    return writeJson(*this);
}

std::optional<AppSession> AppSession::fromJSON(std::string_view text)
{
    // An exception becomes an empty result, which readSessionMarker passes on, so its caller
    // cannot tell it from a missing marker.
    try
    {
        AppSession session;
        Quor::fromJson(Quor::Json::parseOrNull(text), session);
        return session;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::string createReportId()
{
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(device() & 0xFF);
    // The high half of byte 6 becomes the version digit 4, so 0xAB turns into 0x4B. The top two
    // bits of byte 8 become binary 10, the UUID variant, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // These are byte indexes: two digits per byte put the hyphens at characters 8, 13, 18 and
        // 23, where isReportId expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        id += digits;
    }
    return id;
}

bool isReportId(std::string_view id)
{
    // The fixed length and narrow alphabet leave no room for a slash or a dot, so an accepted id
    // names a direct child of its parent folder. Upper-case digits are refused; the version and
    // variant bits are not checked.
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
                return false;
        }
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<Level> findLevel(std::string_view text)
{
    return findEnum<Level>(text, levelTexts);
}

std::string toAddressText(std::uint64_t value)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::uint64_t parseAddressText(std::string_view text)
{
    if (text.size() >= 2 && text.substr(0, 2) == "0x")
        text.remove_prefix(2);
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    int significant = 0;
    for (const char c : text)
    {
        // One character that is not a hexadecimal digit voids the whole text: "0x12g4" gives 0,
        // not 0x12.
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0;
        // Leading zeros are not counted, so any number of them may precede the value. Sixteen
        // significant digits fill exactly 64 bits; a seventeenth returns 0 before the
        // multiplication could overflow and yield a wrong address.
        if (significant > 0 || digit != 0)
            ++significant;
        if (significant > 16)
            return 0;
        value = value * 16 + std::uint64_t(digit);
    }
    return value;
}

} // namespace kesp::CrashReporting
