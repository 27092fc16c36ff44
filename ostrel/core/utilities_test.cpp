/*
 * Tests the small helpers for strings, Base64, reachability, machine identity, version information
 * and the summon chord. The text helpers are driven by tables of inputs and exact results. The
 * machine identity test has no fixed answers, so it compares against what the system's own tools
 * print and otherwise checks only the shape of a value. Reachability uses a probe host set by the
 * test, or a resolver passed in directly when it must never answer.
 */
#include "ostrel/core/base64.h"
#include "ostrel/core/platform.h"
#include "ostrel/core/reachability.h"
#include "ostrel/core/strings.h"
#include "ostrel/core/summon_chord.h"
#include "ostrel/core/version_info.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/resources/resources.h"
#include "kesp/core/strings.h"
#include "quor/json_reflector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <unistd.h>

namespace
{

TEST(OstrelStrings, CaseInsensitiveComparison)
{
    struct Case
    {
        const char* a;
        const char* b;
        int order;
    };
    // Letters fold to lower case: "[" (91) sorts before "A" because that is compared as "a" (97),
    // whereas folding to upper case (65) would reverse it. The same holds for "_" (95) and "z"
    // (122). Bytes from 0x80 up sort before ASCII, as negative signed values do.
    const Case cases[] = {
        {"abc", "ABD", -1}, {"ab", "AB", 0},   {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0},
        {"Z", "a", 1},      {"\x80", "a", -1}, {"a", "\xff", 1},  {"[", "A", -1},   {"_", "z", -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Ostrel::Strings::compareIgnoreCase(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(Ostrel::Strings::equalsIgnoreCase(c.a, c.b), c.order == 0) << c.a << " vs " << c.b;
    }
}

TEST(OstrelStrings, TolerantParsing)
{
    struct IntCase
    {
        const char* text;
        int expected;
    };
    // Digits are read up to the first other character, but a leading space or plus sign is
    // refused. A number outside the int range gives the fallback -7 rather than a clamped value.
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal.
    const IntCase ints[] = {
        {"42abc", 42},
        {" 42", -7},
        {"+42", -7},
        {"99999999999", -7},
        {"-12", -12},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -7},
        {"-", -7},
        {"", -7},
        {"007", 7},
    };
    for (const auto& c : ints)
        EXPECT_EQ(Ostrel::Strings::parseInt(c.text, -7), c.expected) << c.text;

    struct BoolCase
    {
        const char* text;
        bool expected;
    };
    const BoolCase bools[] = {
        {"OFF", false}, {"No", false}, {"0", false},  {"FALSE", false},
        {"off ", true}, {"2", true},   {"yes", true}, {"true", true},
    };
    // The fallback is the opposite of the expected value, so a parse that merely returned it would
    // fail. Text that is not one of the false words counts as true, including "off " with its
    // trailing space.
    for (const auto& c : bools)
        EXPECT_EQ(Ostrel::Strings::parseBool(c.text, !c.expected), c.expected) << c.text;
    EXPECT_TRUE(Ostrel::Strings::parseBool("", true));
    EXPECT_FALSE(Ostrel::Strings::parseBool("", false));
}

TEST(OstrelStrings, JoinSkipsSeparatorsBeforeLeadingEmptyElements)
{
    EXPECT_EQ(Ostrel::Strings::join({"", "a", "b"}, ","), "a,b");
    // Once something has been written, an empty element keeps its separator, which leaves two in a
    // row.
    EXPECT_EQ(Ostrel::Strings::join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(Ostrel::Strings::join({}, ","), "");
}

TEST(Base64, EncodesWithPadding)
{
    struct Case
    {
        std::string in;
        const char* out;
    };
    // The last input needs an explicit length because it starts with a zero byte. Its bytes 00 ff
    // fe split into the 6-bit values 0, 15, 63 and 62, which are "A", "P", "/" and "+", so both
    // symbols of the alphabet are covered.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"user:secret", "dXNlcjpzZWNyZXQ="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ostrel::toBase64(c.in), c.out) << c.in;
}

TEST(Reachability, ResolvesTheProbeHostWithinTheTimeLimit)
{
    // Replaces the host used by the two calls that follow, so it must come before them.
    ostrel::setProbeHost("localhost");
    EXPECT_TRUE(ostrel::probeHostResolves());
    EXPECT_TRUE(ostrel::isNetworkReachable(5000));
    // An empty label is refused by the resolver itself, so no query leaves the machine.
    ostrel::setProbeHost("kesp-probe..invalid");
    EXPECT_FALSE(ostrel::probeHostResolves());
    EXPECT_FALSE(ostrel::isNetworkReachable(5000));
}

TEST(Reachability, AResolverThatNeverAnswersTimesOut)
{
    std::promise<void> release;
    // A shared future can be copied into the resolver, and the copy keeps the state alive if the
    // resolver outlives this test.
    auto released = release.get_future().share();
    auto start = std::chrono::steady_clock::now();
    // The resolver blocks until release is set further down, so only the 100 ms limit can end this
    // call.
    EXPECT_FALSE(ostrel::detail::isReachableWith(
        [released]
        {
            released.wait();
            return true;
        },
        100));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // A loose upper bound, so a busy machine does not fail the test.
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The probe finishes later on its own; its answer has nowhere to go but must not crash.
    release.set_value();
}

TEST(MachineIdentity, FieldsComeFromTheSystem)
{
    auto id = Ostrel::Platform::getMachineId();
    // A machine id is 32 lowercase hexadecimal digits: the one D-Bus reports for this machine.
    EXPECT_EQ(id.uuid.size(), 32u) << id.uuid;
    EXPECT_TRUE(std::all_of(id.uuid.begin(), id.uuid.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << id.uuid;
    auto dbus = kesp::Processes::runAndCapture("dbus-uuidgen", {"--get"});
    ASSERT_EQ(dbus.exitCode, 0) << dbus.errorOutput;
    // The tool ends its output with a newline, which the stored id does not have.
    EXPECT_EQ(id.uuid + "\n", dbus.output);
    // The host name is the one the system's own tool shows the user.
    auto shown = kesp::Processes::runAndCapture("hostname", {});
    ASSERT_EQ(shown.exitCode, 0) << shown.errorOutput;
    EXPECT_EQ(id.localHostname + "\n", shown.output);
    EXPECT_FALSE(id.computerName.empty());
    // An empty address is accepted; otherwise it must be six lower-case hexadecimal pairs.
    EXPECT_TRUE(id.macAddress.empty() ||
                std::regex_match(id.macAddress, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")))
        << id.macAddress;
    EXPECT_TRUE(std::regex_match(id.osVersion, std::regex("[0-9]+\\.[0-9]+(\\.[0-9]+)?"))) << id.osVersion;
    // The platform answers follow the kernel the system names.
    auto kernel = kesp::Processes::runAndCapture("uname", {"-s"});
    ASSERT_EQ(kernel.exitCode, 0) << kernel.errorOutput;
    EXPECT_EQ(Ostrel::Platform::isMac(), kernel.output == "Darwin\n");
    EXPECT_EQ(Ostrel::Platform::isWindows(),
              kernel.output.starts_with("MINGW") || kernel.output.starts_with("CYGWIN"));
}

TEST(MachineIdentity, VersionsAndKeyValueFiles)
{
    struct Case
    {
        const char* versionId;
        const char* formatted;
    };
    // The parts are treated as numbers, so "22.04" loses its leading zero and becomes "22.4". A
    // missing second part becomes 0, a third part of 0 is dropped, and text that is not numeric
    // gives an empty result.
    const Case cases[] = {{"12", "12.0"},   {"22.04", "22.4"}, {"3.18.2", "3.18.2"},
                          {"1.2.0", "1.2"}, {"", ""},          {"rolling", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(Ostrel::Platform::detail::formatOsVersion(c.versionId), c.formatted) << c.versionId;

    // Covers double-quoted, single-quoted and bare values. Names must match whole: "ID" must not
    // pick up the earlier VERSION_ID line, and "VERSION" finds nothing.
    const std::string osRelease = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\nPRETTY='x y'\n";
    EXPECT_EQ(Ostrel::Platform::detail::readShellVariable(osRelease, "VERSION_ID"), "12");
    EXPECT_EQ(Ostrel::Platform::detail::readShellVariable(osRelease, "ID"), "debian");
    EXPECT_EQ(Ostrel::Platform::detail::readShellVariable(osRelease, "PRETTY"), "x y");
    EXPECT_EQ(Ostrel::Platform::detail::readShellVariable(osRelease, "VERSION"), "");
}

TEST(VersionInfo, FallsBackToTheEmbeddedApplicationInformation)
{
    // This test program's identity hooks answer empty.
    const auto& info = ostrel::currentVersionInfo();
    EXPECT_EQ(info.appName, "Ostrel");
    EXPECT_EQ(info.version, "2.2.0");
    EXPECT_TRUE(std::regex_match(info.build, std::regex("[0-9a-f]{12}"))) << info.build;
    // Both calls must return the same object, so a reference kept by a caller still refers to the
    // current information.
    EXPECT_EQ(&ostrel::currentVersionInfo(), &info);

    auto hooked = ostrel::detail::makeVersionInfo("Hub", "2.2.0-9d41a7c");
    EXPECT_EQ(hooked.appName, "Hub");
    EXPECT_EQ(hooked.version, "2.2.0-9d41a7c");
    // Keys come out in alphabetical order. The build is taken from the object because it differs
    // between builds.
    EXPECT_EQ(Quor::Json::stringify(Quor::toJson(hooked)),
              "{\"appName\":\"Hub\",\"build\":\"" + hooked.build + "\",\"version\":\"2.2.0-9d41a7c\"}");
}

TEST(VersionInfo, EmbeddedApplicationInformationIsTheShippedFile)
{
    auto bytes = res_embed::getResource("AppInfo.json", "AppInfo");
    // Counts exactly the text compared below, so an added terminating zero byte or a changed line
    // ending would fail.
    EXPECT_EQ(bytes.size(), 68u);
    EXPECT_EQ(bytes.asStringView(),
              "{\n    \"name\": \"Ostrel\",\n    \"company\": \"\",\n    \"version\": \"2.2.0\"\n}\n");
    EXPECT_EQ(kesp::Files::getAppDataDirectory(),
              kesp::Files::getApplicationSupportDirectory().getChild("Ostrel"));
}

TEST(SummonChord, DefaultIsCommandAndControl)
{
    auto chord = ostrel::defaultSummonChord("T");
    EXPECT_TRUE(chord.command);
    EXPECT_FALSE(chord.alt);
    EXPECT_TRUE(chord.control);
    EXPECT_FALSE(chord.shift);
    EXPECT_EQ(chord.key, "T");
    // The keys are sorted, so "alt" comes first although the record lists command before it.
    EXPECT_EQ(Quor::Json::stringify(Quor::toJson(chord)),
              "{\"alt\":false,\"command\":true,\"control\":true,\"key\":\"T\",\"shift\":false}");
}

} // namespace
