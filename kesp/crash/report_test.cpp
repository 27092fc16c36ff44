/*
 * Checks the text forms that the crash handler and the application exchange: reports and sessions
 * as JSON, addresses as hex text, and report ids. Full values must survive writing and reading,
 * while missing, misspelt or wrongly typed fields must fall back to defaults, one by one, without
 * making the whole text unreadable. The enum and address tests are tables of inputs with their
 * expected values. Ids are held to a strict shape instead, because they become folder names.
 */
#include "kesp/crash/report.h"

#include "quor/json.h"

#include <gtest/gtest.h>
#include <set>

namespace kesp::CrashReporting
{
namespace
{

TEST(CrashReport, DefaultReportWritesEveryFieldWithItsDefault)
{
    CrashReport report;
    // Set only to show that it is left out of the JSON: the folder is where a report was found,
    // not part of its content.
    report.folder = FilePath("/somewhere/else");
    // Compares parsed values, so the order of keys and the spacing do not matter, but a missing or
    // additional field does.
    const auto json = Quor::Json::parse(report.toJSON());
    const auto expected = Quor::Json::parse(R"({
        "attachments": [], "breadcrumbs": [], "capturedBy": "handler",
        "crashingThread": {"frames": [], "name": "", "threadId": "0x0"},
        "extra": {}, "faultAddress": "0x0", "hangDuration": 0, "id": "", "kind": "crash", "level": "fatal",
        "message": "", "metadata": {}, "minidumpPath": "", "platform": "", "reason": "", "stalledThreads": [],
        "tags": {}, "terminateFrames": [], "threadName": "", "timestamp": 0,
        "user": {"email": "", "id": "", "username": ""}})");
    EXPECT_EQ(json, expected);
    EXPECT_EQ(report.toJSON().find("/somewhere/else"), std::string::npos);
}

TEST(CrashReport, FullReportSurvivesTheRoundTrip)
{
    // Gives each written field a value other than its default, so a field lost in either direction
    // breaks the equality below. A field added to the report should be added here too. `folder`
    // stays unset because the JSON cannot bring it back.
    CrashReport report;
    report.id = createReportId();
    report.kind = ReportKind::hang;
    report.level = Level::warning;
    report.timestamp = 1700000000123;
    report.reason = "Hang";
    report.message = "main thread unresponsive for 10.5 s";
    report.faultAddress = 0xdeadbeef;
    report.crashingThread = {42, "main", {{"/usr/lib/libc.so.6", 0x7f0000000000, 0x1234, "abort + 12", "AB"}}};
    // A frame of mostly empty values: it must come back as a frame and not be dropped as blank.
    report.terminateFrames = {{"", 0, 0x10, "", ""}};
    report.hangDuration = 10500;
    report.threadName = "main";
    report.stalledThreads = {report.crashingThread};
    report.minidumpPath = FilePath("/tmp/x/minidump.dmp");
    report.metadata = {{"appName", "Ostrel"}, {"os", "Linux 12"}};
    report.tags = {{"channel", "beta"}};
    report.extra = {{"k", "v"}};
    report.user = {"u1", "a@b.c", "ann"};
    report.breadcrumbs = {{"ui", "clicked", Level::error, 5}};
    report.attachments = {FilePath("/tmp/a.log")};
    report.platform = "Linux";
    report.capturedBy = CapturedBy::handlerMach;

    const auto text = report.toJSON();
    // The round trip alone would not notice a misspelling shared by writer and reader, so the
    // exact text is checked as well.
    EXPECT_NE(text.find("\"capturedBy\": \"handler-mach\""), std::string::npos);
    EXPECT_NE(text.find("\"faultAddress\": \"0xdeadbeef\""), std::string::npos);
    EXPECT_EQ(CrashReport::fromJSON(text), report);
}

TEST(CrashReport, EnumTextsAreMatchedExactlyWithTheirFallbacks)
{
    struct Case
    {
        const char* json;
        ReportKind kind;
        Level level;
        CapturedBy capturedBy;
        // Compared only when the JSON has breadcrumbs; in the other cases it is a filler.
        Level breadcrumbLevel;
    };
    // Unknown texts fall back to crash, fatal and handler, but a breadcrumb's level falls back to
    // info. Matching respects case, so "Hang" gives crash, and a value of the wrong type, such as
    // 1 or null, counts as unknown.
    const Case cases[] = {
        {R"({"kind": "Hang"})", ReportKind::crash, Level::fatal, CapturedBy::handler, Level::info},
        {R"({"kind": "hang", "level": "warning"})", ReportKind::hang, Level::warning, CapturedBy::handler,
         Level::info},
        {R"({"level": "FATAL", "capturedBy": "signal"})", ReportKind::crash, Level::fatal, CapturedBy::handler,
         Level::info},
        {R"({"kind": "event", "capturedBy": "exit-code", "breadcrumbs": [{"level": "trace"}]})",
         ReportKind::event, Level::fatal, CapturedBy::exitCode, Level::info},
        {R"({"level": "debug", "capturedBy": "incomplete", "breadcrumbs": [{"level": "error"}]})",
         ReportKind::crash, Level::debug, CapturedBy::incomplete, Level::error},
        {R"({"kind": 1, "level": null})", ReportKind::crash, Level::fatal, CapturedBy::handler, Level::info},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        const auto report = CrashReport::fromJSON(c.json);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.level, c.level);
        EXPECT_EQ(report.capturedBy, c.capturedBy);
        // Most cases have no breadcrumbs, and indexing the empty list would be undefined.
        if (!report.breadcrumbs.empty())
        {
            EXPECT_EQ(report.breadcrumbs[0].level, c.breadcrumbLevel);
        }
    }
}

TEST(CrashReport, EnumValueOutsideItsTableIsWrittenAsEmptyText)
{
    CrashReport report;
    // Casts give values without a name, one past the end of the table and one before its start.
    // Writing them must give empty text and not read outside the table.
    report.kind = static_cast<ReportKind>(7);
    report.capturedBy = static_cast<CapturedBy>(-1);
    EXPECT_NE(report.toJSON().find("\"kind\": \"\""), std::string::npos);
    EXPECT_NE(report.toJSON().find("\"capturedBy\": \"\""), std::string::npos);
}

TEST(CrashReport, AddressTextsReadBackLeniently)
{
    struct Case
    {
        const char* text;
        std::uint64_t value;
    };
    // Digits are hex even without the prefix, so "10" is 16. Only a lower case "0x" is a prefix,
    // though digits may have either case. The size of the value counts, not the number of digits:
    // 17 digits with leading zeros give 31, while 0x10000000000000000 is 2^64, does not fit and
    // gives 0. One bad character voids the whole text, so "0x1g" is 0 and not 1.
    const Case cases[] = {
        {"0x1000", 4096},
        {"10", 16},
        {"0x0000000000000001f", 31},
        {"0xFFFFffffFFFFffff", 0xFFFFFFFFFFFFFFFF},
        {"0X10", 0},
        {"0x", 0},
        {"", 0},
        {"-1", 0},
        {"0x1g", 0},
        {"0x10000000000000000", 0},
        {"x", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseAddressText(c.text), c.value);
        // Sends the same text through a whole report, so the field must follow the same rules as
        // the function.
        const auto report =
            CrashReport::fromJSON(std::string(R"({"faultAddress": ")") + c.text + R"("})");
        EXPECT_EQ(report.faultAddress, c.value);
    }
    // Written without leading zeros and in lower case, a form the parser above accepts.
    EXPECT_EQ(toAddressText(0), "0x0");
    EXPECT_EQ(toAddressText(31), "0x1f");
    EXPECT_EQ(toAddressText(4096), "0x1000");
}

TEST(CrashReport, LenientReadingOfNumbersAndKinds)
{
    EXPECT_EQ(CrashReport::fromJSON(R"({"timestamp": "12"})").timestamp, 0);
    EXPECT_EQ(CrashReport::fromJSON(R"({"timestamp": 1.9})").timestamp, 1);
    // Text that is not JSON gives a default report instead of an exception, so callers have to
    // recognise it by its empty id.
    EXPECT_EQ(CrashReport::fromJSON("not json").id, "");
    const auto report = CrashReport::fromJSON(R"({"tags": {"a": "1", "b": 2}, "metadata": [1]})");
    // A tag with a number as its value keeps its key, so both entries count.
    EXPECT_EQ(report.tags.size(), 2u);
    EXPECT_EQ(report.tags.at("a"), "1");
    // An array where an object is expected is read as no entries.
    EXPECT_TRUE(report.metadata.empty());
}

TEST(AppSession, RoundTripAndUnreadableText)
{
    const AppSession session{1234, 1700000000000, "2023-11-14T22:13:20.000Z"};
    EXPECT_EQ(AppSession::fromJSON(session.toJSON()), session);
    const auto empty = AppSession::fromJSON("");
    // Unreadable text still gives a session, with zero and empty fields. The database's marker
    // test expects the same of an empty marker file.
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, AppSession{});
    const auto wrongKinds = AppSession::fromJSON(R"({"processId": "7", "startTime": 5, "startTimeText": 3})");
    ASSERT_TRUE(wrongKinds.has_value());
    // Fields are judged one by one: the text "7" is no process id and 3 is no text, but startTime
    // keeps its 5.
    EXPECT_EQ(*wrongKinds, (AppSession{0, 5, ""}));
}

TEST(ReportId, FreshIdsHaveTheVersionFourShape)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i)
    {
        const auto id = createReportId();
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 36u);
        // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12, which makes 36
        // characters in all.
        for (std::size_t at : {8, 13, 18, 23})
            EXPECT_EQ(id[at], '-');
        // Index 14 opens the third group and holds the UUID version. Index 19 opens the fourth,
        // where the variant bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
        EXPECT_TRUE(isReportId(id));
        seen.insert(id);
    }
    // A set drops duplicates, so it reaches 64 only when all the ids differ.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(ReportId, HostileIdsAreRefused)
{
    // The longer texts each differ from the valid id below in one way: upper case, one digit
    // short, a slash or an underscore for a dash, or a trailing space. A check of the length or of
    // the characters alone would let some of them through.
    for (const char* id : {"", "..", "../../etc", "3F0C9A4E-51D2-4C8B-9E07-6B1D2A90C3F5",
                           "3f0c9a4e-51d2-4c8b-9e07-6b1d2a90c3f", "3f0c9a4e-51d2-4c8b-9e07/6b1d2a90c3f5",
                           "3f0c9a4e-51d2-4c8b-9e07-6b1d2a90c3f5 ", "3f0c9a4e_51d2-4c8b-9e07-6b1d2a90c3f5"})
    {
        SCOPED_TRACE(id);
        EXPECT_FALSE(isReportId(id));
    }
    // Shows that the near misses above fail through their one change and not through the id they
    // are built from.
    EXPECT_TRUE(isReportId("3f0c9a4e-51d2-4c8b-9e07-6b1d2a90c3f5"));
}

TEST(FindLevel, OnlyExactTextsName)
{
    EXPECT_EQ(findLevel("info"), Level::info);
    EXPECT_EQ(findLevel("fatal"), Level::fatal);
    // Unlike the reading of a report, which replaces an unknown level with a fallback, findLevel
    // answers with nothing, so a caller can tell an unknown text from a real level.
    for (const char* text : {"", "Info", "info ", "trace"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(findLevel(text).has_value());
    }
}

} // namespace
} // namespace kesp::CrashReporting
