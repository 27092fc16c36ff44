#include "ostrel/shell/command_line.h"

#include "kesp/core/files.h"
#include "kesp/core/strings.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace Ostrel
{
namespace
{

namespace fs = std::filesystem;

struct Outcome
{
    int code = -1;
    std::string out;
    std::string err;
};

// The driver runs as a terminal would run it, in a home of its own and without a display.
class ShellCommandLineTest : public ::testing::Test
{
protected:
    ShellCommandLineTest()
    {
        for (const char* name : {"a", "b"})
        {
            kesp::Files::writeFile((tree() / name / name / "payload.txt").string(), std::string("payload of ") + name);
            zip(tree() / name, served() / (std::string(name) + ".zip"));
        }
        kesp::Files::writeFile((served() / "big.bin").string(), kesp::HTTP::Testing::makeContent(300000));
        zip(served(), served() / "big.zip", "big.bin");
    }

    fs::path tree() const { return folder.path() / "tree"; }
    fs::path served() const { return folder.path() / "served"; }

    static void zip(const fs::path& from, const fs::path& to, const std::string& entry = ".")
    {
        const auto made = kesp::HTTP::Testing::runCommand("cd '" + from.string() + "' && zip -q -r '" + to.string() +
                                                          "' '" + entry + "'");
        ASSERT_EQ(made.exitCode, 0);
    }

    std::string variant(const std::string& url, const fs::path& archive) const
    {
        return R"({"platform": "any", "arch": "any", "version": "1.0", "archiveUrl": ")" + url +
               R"(", "sha256": ")" + (fs::exists(archive) ? kesp::Testing::sha256sum(archive) : "") + "\"}";
    }

    // Components of the helper kind, which every start boots; `urls` maps a name to its archive's URL.
    void writeManifest(const std::vector<std::pair<std::string, std::string>>& urls, const std::string& archive = "")
    {
        std::string text = R"({"components": [)";
        for (size_t i = 0; i < urls.size(); ++i)
        {
            const auto file = served() / (archive.empty() ? urls[i].first + ".zip" : archive);
            text += std::string(i ? ", " : "") + R"({"name": ")" + urls[i].first + R"(", "kind": "", "variants": [)" +
                    variant(urls[i].second, file) + "]}";
        }
        kesp::Files::writeFile(manifestPath().string(), text + "]}");
    }

    fs::path manifestPath() const { return folder.path() / "manifest.json"; }

    Outcome run(const std::vector<std::string>& arguments, bool withManifest = true,
                const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> environment = {
            "HOME=" + (folder.path() / "home").string(),
            "XDG_DATA_HOME=" + (folder.path() / "data").string(),
            "XDG_CACHE_HOME=" + (folder.path() / "cache").string(),
            "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
            "OSTREL_SYSTEM_PREFIX=" + (folder.path() / "system").string(),
            "PATH=" + std::string(std::getenv("PATH")),
        };
        // Without a display the driver is headless; with one, whatever its command line says.
        if (display.empty())
            environment.push_back("KESP_HEADLESS=1");
        else
            environment.insert(environment.end(), {"KESP_HEADLESS=0", "DISPLAY=" + display, "NO_AT_BRIDGE=1"});
        // The sanitizers' settings reach the driver as they reach this test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        if (withManifest)
            environment.push_back("SHELL_DRIVER_MANIFEST=" + manifestPath().string());
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<std::string> argv;
        // In a mount namespace of its own the folder is read-only for the driver alone, root as it may be.
        if (!readOnly.empty())
            argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && shift && exec \"$@\"", "sh",
                    readOnly.string()};
        argv.push_back(SHELL_DRIVER_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto run = kesp::Testing::runToEnd(argv, environment);
        return {run.code, run.out, run.err};
    }

    kesp::Testing::TemporaryFolder folder;
    // The X display the driver runs on; none by default.
    std::string display;
    // A folder the driver cannot write in; none by default.
    fs::path readOnly;
    bool made = fs::create_directories(served());
    kesp::HTTP::Testing::PythonServer server{served().string()};
};

// Standard output without the packager's own log line: what a user follows in the terminal.
std::string progressLines(const std::string& out)
{
    std::string result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
    {
        if (line == "Producing the component manifest")
            continue;
        result += line + "\n";
    }
    return result;
}

// The lines of a pass that installs `count` components: checked, then each line naming a component under
// way (one of the parallel jobs, named until it is done, as "downloading a (1/2)…", or between jobs the one
// just installed), none told twice, then ready.
void expectAnInstallPass(const std::string& progress, size_t count)
{
    std::vector<std::string> lines;
    std::istringstream in(progress);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << progress;
    EXPECT_EQ(lines.front(), "checking components…");
    EXPECT_EQ(lines.back(), "components ready");
    size_t named = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
    {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[i]), 1) << lines[i] << " is told twice in\n" << progress;
        if (lines[i] == "installing components…")
            continue;
        const bool underWay = lines[i].starts_with("downloading ") || lines[i].starts_with("extracting ") ||
                              lines[i].starts_with("installed ");
        EXPECT_TRUE(underWay && lines[i].ends_with("/" + std::to_string(count) + ")…")) << lines[i];
        named += underWay;
    }
    EXPECT_GE(named, 1u) << progress;
}

std::string usage()
{
    return "Usage: shell_driver" + std::string(shellUsageText);
}

TEST(ShellUsage, IsTheDocumentedText)
{
    EXPECT_EQ(shellUsageText.size(), 385u);
}

TEST_F(ShellCommandLineTest, AnswersWithoutAPass)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool withManifest;
        int code;
        std::string out;
        std::string err;
    };
    const std::string noManifest = "error: no embedded component manifest 'manifest.json' (category "
                                   "'OstrelManifest') — res_embed_add it to the app target, or pass "
                                   "ShellOptions::manifestJson\n";
    const Case cases[] = {
        {{"--version"}, true, 0, "3.1.4-0a1b2c3\n", ""},
        {{"SHELL", "--HELP"}, true, 0, usage(), ""},
        {{"shell", "--ensure", "--check"}, true, 4, usage(), "shell: --ensure and --check are mutually exclusive\n\n"},
        {{"shell", "--check"}, false, 2, "", noManifest},
        {{}, true, 99, "not handled\n", ""},
        {{"open", "--version"}, true, 99, "not handled\n", ""},
    };
    writeManifest({});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments.front() + " ...");
        const auto outcome = run(c.arguments, c.withManifest);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(ShellCommandLineTest, CheckListsWhatIsMissingAndInstallsNothing)
{
    writeManifest({{"a", server.url("/file/a.zip")}, {"b", server.url("/file/b.zip")}});
    const auto outcome = run({"shell", "--check"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(progressLines(outcome.out), "checking components…\ncomponents missing\nmissing: a, b\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(fs::exists(folder.path() / "data/Ostrel/components/a"));
}

TEST_F(ShellCommandLineTest, EnsureDownloadsThenACheckFindsEverything)
{
    writeManifest({{"a", server.url("/file/a.zip")}, {"b", server.url("/file/b.zip")}});
    // A word after --check is its value: this is an ensure pass.
    const auto ensured = run({"shell", "--check", "word", "--timeout", "0"});
    EXPECT_EQ(ensured.code, 0) << ensured.out << ensured.err;
    expectAnInstallPass(progressLines(ensured.out), 2);
    EXPECT_EQ(ensured.err, "");

    const auto checked = run({"shell", "--check", "--timeout", "abc"});
    EXPECT_EQ(checked.code, 0);
    EXPECT_EQ(progressLines(checked.out), "checking components…\ncomponents ready\n");
    EXPECT_EQ(kesp::Files::readFile((folder.path() / "data/Ostrel/components/b/b/payload.txt").string()),
              "payload of b");
}

TEST_F(ShellCommandLineTest, AMissingArchiveFailsThePass)
{
    writeManifest({{"a", server.url("/file/gone.zip")}});
    const auto outcome = run({"shell"});
    EXPECT_EQ(outcome.code, 2);
    const auto failed = outcome.out.find("failed: a: ");
    ASSERT_NE(failed, std::string::npos) << outcome.out;
    const auto line = outcome.out.substr(failed, outcome.out.find('\n', failed) - failed);
    const auto text = line.substr(std::string("failed: ").size());
    // Told once, then the log's line.
    EXPECT_TRUE(outcome.out.ends_with(line + "\nComponent install failed: " + text + "\n")) << outcome.out;
    EXPECT_EQ(outcome.err, "error: " + text + "\n");
}

TEST_F(ShellCommandLineTest, AThrottledDownloadTimesOut)
{
    kesp::HTTP::Testing::NginxServer throttled(served().string(), "20k");
    writeManifest({{"big", throttled.url("/limited/big.zip")}}, "big.zip");
    const auto outcome = run({"shell", "--timeout", "2"});
    EXPECT_EQ(outcome.code, 3) << outcome.out;
    EXPECT_EQ(outcome.err, "timed out after 2s\n");
}

// A component whose name cannot be a file name is never put in place, so a pass that was to install it fails
// and names it, rather than reporting the components ready.
TEST_F(ShellCommandLineTest, AComponentWithARefusedNameFailsThePass)
{
    struct Case
    {
        std::string name; // as the manifest's JSON writes it
        std::string shown;
    };
    // A name can carry terminal escapes and line breaks: shown as text, never written to the terminal.
    const Case cases[] = {
        {"../../escape", "../../escape"},
        {"/abs/path", "/abs/path"},
        {"..", ".."},
        {R"(\u001b]0;owned\u0007../escape)", R"(\x1b]0;owned\x07../escape)"},
        {R"(\u009b2J../escape)", R"(\xc2\x9b2J../escape)"},
        {R"(../escape\nerror: forged)", R"(../escape\nerror: forged)"},
    };
    for (const auto& [name, shown] : cases)
    {
        SCOPED_TRACE(name);
        writeManifest({{"a", server.url("/file/a.zip")}, {name, server.url("/file/a.zip")}}, "a.zip");
        const auto outcome = run({"shell", "--ensure", "--timeout", "0"});
        EXPECT_EQ(outcome.code, 2) << outcome.out << outcome.err;
        for (const auto* stream : {&outcome.out, &outcome.err})
            for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\nerror: forged"})
                EXPECT_EQ(stream->find(raw), std::string::npos) << *stream;
        const std::string text = shown + ": Its name or version cannot be used as a file name";
        EXPECT_NE(outcome.out.find("failed: " + text + "\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("components ready"), std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.err, "error: " + text + "\n");
        EXPECT_FALSE(fs::exists(folder.path() / "escape"));
        EXPECT_FALSE(fs::exists(folder.path() / "data/escape"));
    }
}

// A folder that cannot be written (a read-only home, data or components folder) is named in the failure, with
// what to do about it.
TEST_F(ShellCommandLineTest, AFolderThatCannotBeWrittenIsNamedInTheFailure)
{
    writeManifest({{"a", server.url("/file/a.zip")}});
    struct Case
    {
        const char* folder;
        const char* failure;
    };
    const Case cases[] = {
        {"data", "a: Couldn't save the download \u2014 "},
        // The download and its extraction succeed; the components cannot be put in place.
        {"data/Ostrel/components", "a: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        fs::remove_all(folder.path() / "data");
        readOnly = folder.path() / c.folder;
        fs::create_directories(readOnly);
        const auto outcome = run({"shell", "--ensure", "--timeout", "0"});
        EXPECT_EQ(outcome.code, 2) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, "error: " + std::string(c.failure) + "Ostrel cannot write in " + readOnly.string() +
                                   "; make it writable, then retry.\n");
        EXPECT_TRUE(fs::is_empty(readOnly));
    }
}

// A server that sends its headers and then nothing ends a pass without a time-out after the idle time, with
// the stall's text and a retryable failure, instead of waiting for ever.
TEST_F(ShellCommandLineTest, AStalledServerFailsAPassThatHasNoTimeOut)
{
    writeManifest({{"a", server.url("/stall")}});
    const auto outcome = run({"shell", "--ensure", "--timeout", "0"}, true, {"OSTREL_DOWNLOAD_IDLE_MS=700"});
    EXPECT_EQ(outcome.code, 2) << outcome.out << outcome.err;
    const std::string text = "a: The download stalled \u2014 The server stopped sending; retry in a moment.";
    EXPECT_NE(outcome.out.find("failed: " + text + "\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "error: " + text + "\n");
}

// With a display and --headless false the pass shows its window and sets the taskbar hint, and a terminal
// still sees the same lines and exit codes.
TEST_F(ShellCommandLineTest, AWindowedPassOnADisplayEndsAsAHeadlessOne)
{
    display = kesp::Testing::XvfbDisplay::shared().display();
    ASSERT_FALSE(display.empty()) << "no X server";
    writeManifest({{"a", server.url("/file/a.zip")}, {"b", server.url("/file/b.zip")}});
    struct Case
    {
        std::vector<std::string> arguments;
        int code;
        std::string progress;
    };
    const Case cases[] = {
        {{"shell", "--check", "--headless", "false"}, 1, "checking components…\ncomponents missing\nmissing: a, b\n"},
        {{"shell", "--headless", "false"}, 0, ""}, // an install pass
        {{"shell", "--check", "--headless", "false"}, 0, "checking components…\ncomponents ready\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(kesp::Strings::join(c.arguments, " "));
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.code, c.code) << outcome.out << outcome.err;
        if (c.progress.empty())
            expectAnInstallPass(progressLines(outcome.out), 2);
        else
            EXPECT_EQ(progressLines(outcome.out), c.progress);
        EXPECT_EQ(outcome.err, "");
    }
}

// A time-out that is no number falls back to 30 s and one of 0 or less waits without limit, so a download
// held to about 3 s by the server finishes under each, where 2 s would have given up.
TEST_F(ShellCommandLineTest, TimeOutsThatAreNoLimitOrTheDefaultLetASlowDownloadFinish)
{
    kesp::HTTP::Testing::NginxServer throttled(served().string(), "100k");
    writeManifest({{"big", throttled.url("/limited/big.zip")}}, "big.zip");
    for (const char* timeout : {"abc", "0", "-5", ""})
    {
        SCOPED_TRACE(std::string("--timeout '") + timeout + "'");
        fs::remove_all(folder.path() / "data");
        const auto outcome = run({"shell", "--timeout", timeout});
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(fs::exists(folder.path() / "data/Ostrel/components/big/big.bin"));
    }
}

} // namespace
} // namespace Ostrel
