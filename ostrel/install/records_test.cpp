/*
 * Pins down the JSON that the hub and the daemon exchange and the paths they both resolve. Writing
 * is checked against exact text, and reading is checked over records that already hold values,
 * since fields that are absent or of the wrong type must leave those values alone. The path test
 * changes process-wide environment variables and unsets each one before checking the default.
 */
#include "ostrel/install/records.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel::install
{
namespace
{

// Compares whole strings, so a renamed field, a changed enum name or added white space fails here.
TEST(PrivilegedRecords, WriteCompactJsonWithEnumNames)
{
    PrivilegedInstall request;
    request.root = PrivilegedRoot::clap;
    request.name = "Echo.clap";
    request.payloadPath = "/tmp/stage/Echo.clap";
    request.payloadSha256 = std::string(64, 'a');
    request.siblings.push_back({"Echo.txt", "/tmp/stage/Echo.txt", "ab"});
    // Keys come out in alphabetical order, not in the order of the record's declaration, within
    // the siblings too.
    EXPECT_EQ(Quor::toJsonText(request),
              R"({"name":"Echo.clap","payloadPath":"/tmp/stage/Echo.clap","payloadSha256":")" + std::string(64, 'a') +
                  R"(","root":"clap","siblings":[{"name":"Echo.txt","payloadPath":"/tmp/stage/Echo.txt",)"
                  R"("payloadSha256":"ab"}]})");
    // Default values are written out, not left out.
    EXPECT_EQ(Quor::toJsonText(PrivilegedInstall{}),
              R"({"name":"","payloadPath":"","payloadSha256":"","root":"applications","siblings":[]})");

    EXPECT_EQ(Quor::toJsonText(privilegedSuccess()), R"({"error":"","failure":"none","ok":true})");
    EXPECT_EQ(Quor::toJsonText(privilegedFailure(PrivilegedFailure::helperUnavailable, "gone")),
              R"({"error":"gone","failure":"helperUnavailable","ok":false})");
    // A value without a name is written as its number.
    EXPECT_EQ(Quor::toJsonText(PrivilegedResult{false, PrivilegedFailure(9), ""}),
              R"({"error":"","failure":9,"ok":false})");
    EXPECT_EQ(Quor::toJsonText(PrivilegedInstall{PrivilegedRoot(7), "x", "", "", {}}),
              R"({"name":"x","payloadPath":"","payloadSha256":"","root":7,"siblings":[]})");
}

// A caller presets the result to unavailable before reading a reply, so a reply without usable
// fields still reads as that failure.
TEST(PrivilegedRecords, ResultsReadLenientlyOverAPresetRecord)
{
    const PrivilegedResult preset{false, PrivilegedFailure::helperUnavailable, "did not answer"};
    struct Case
    {
        const char* text;
        PrivilegedResult expected;
    };
    // Fields are judged one by one. In the row with "ok" as a string, ok stays false while failure
    // and error are taken over. A lone "ok":true leaves the preset failure in place, so ok and
    // failure can disagree. An enum is also accepted as a number: 4 becomes failed.
    const Case cases[] = {
        {"{}", preset},
        {"not json", preset},
        {"", preset},
        {"[1,2]", preset},
        {R"({"ok":true})", {true, PrivilegedFailure::helperUnavailable, "did not answer"}},
        {R"({"ok":"true","failure":"rejected","error":"bad"})", {false, PrivilegedFailure::rejected, "bad"}},
        {R"({"ok":true,"failure":"none","error":""})", {true, PrivilegedFailure::none, ""}},
        {R"({"failure":4})", {false, PrivilegedFailure::failed, "did not answer"}},
        {R"({"failure":"nonsense","error":7})", preset},
        {R"({"failure":null,"error":null,"ok":null})", preset},
        {R"({"ok":false,"extra":{"deep":[1]}})", preset},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A fresh copy for each row, as reading changes just the fields it understands.
        auto result = preset;
        Quor::fromJsonText(c.text, result);
        EXPECT_EQ(result.ok, c.expected.ok);
        EXPECT_EQ(result.failure, c.expected.failure);
        EXPECT_EQ(result.error, c.expected.error);
    }
}

TEST(PrivilegedRecords, RequestsReadLeniently)
{
    PrivilegedInstall request;
    Quor::fromJsonText(R"({"root":"vst3","name":"A.vst3","payloadPath":"/p","payloadSha256":5,)"
                       R"("siblings":[{"name":"s","payloadPath":"/s","payloadSha256":"h"},{}]})",
                       request);
    EXPECT_EQ(request.root, PrivilegedRoot::vst3);
    EXPECT_EQ(request.name, "A.vst3");
    EXPECT_EQ(request.payloadPath, "/p");
    // The hash was given as the number 5, which is skipped, so the default empty text remains.
    EXPECT_EQ(request.payloadSha256, "");
    // An empty object still counts as a sibling, with default fields.
    ASSERT_EQ(request.siblings.size(), 2u);
    EXPECT_EQ(request.siblings[0].payloadSha256, "h");
    EXPECT_EQ(request.siblings[1].name, "");

    // An unknown root name keeps the root it had; siblings without an array become empty.
    Quor::fromJsonText(R"({"root":"Applications","siblings":"none"})", request);
    // Enum names are case-sensitive: "Applications" is unknown, so vst3 from the first read stays.
    // The siblings differ from the other fields, as a value of the wrong type clears them.
    EXPECT_EQ(request.root, PrivilegedRoot::vst3);
    EXPECT_TRUE(request.siblings.empty());
    PrivilegedInstall fresh;
    Quor::fromJsonText(R"({"root":"audio"})", fresh);
    // A new record shows its default root after an unknown name, so an unreadable root cannot be
    // told from a request for applications.
    EXPECT_EQ(fresh.root, PrivilegedRoot::applications);
    Quor::fromJsonText(R"({"root":3})", fresh);
    EXPECT_EQ(fresh.root, PrivilegedRoot::clap);
}

// The overrides count in developer mode alone, so this test needs that mode to be on in its
// process.
TEST(PrivilegedRecords, RootFoldersFollowTheSystemPrefix)
{
    ::setenv("OSTREL_SYSTEM_PREFIX", "/tmp/prefix", 1);
    EXPECT_EQ(privilegedRootPath(PrivilegedRoot::applications), "/tmp/prefix/opt/Ostrel/Applications");
    EXPECT_EQ(privilegedRootPath(PrivilegedRoot::vst3), "/tmp/prefix/usr/local/lib/vst3");
    EXPECT_EQ(privilegedRootPath(PrivilegedRoot::clap), "/tmp/prefix/usr/local/lib/clap");
    EXPECT_EQ(helperExecutablePath(), "/tmp/prefix/usr/local/libexec/ostrel/local.ostrel.installhelper");
    ::unsetenv("OSTREL_SYSTEM_PREFIX");
    // Checked after the variable is unset, which shows that the prefix is looked up on each call
    // and not kept from the first.
    EXPECT_EQ(privilegedRootFolder(PrivilegedRoot::applications), "/opt/Ostrel/Applications");
    EXPECT_EQ(privilegedRootFolder(PrivilegedRoot::audioUnits), "");
    // Numbers outside the named values, above and below, must give no folder instead of falling
    // back to a real one.
    EXPECT_EQ(privilegedRootFolder(PrivilegedRoot(7)), "");
    EXPECT_EQ(privilegedRootFolder(PrivilegedRoot(-1)), "");

    ::setenv("OSTREL_INSTALLHELPER_SOCKET", "/tmp/x.sock", 1);
    EXPECT_EQ(helperSocketPath(), "/tmp/x.sock");
    ::unsetenv("OSTREL_INSTALLHELPER_SOCKET");
    EXPECT_EQ(helperSocketPath(), "/run/local.ostrel.installhelper.sock");
}

} // namespace
} // namespace ostrel::install
