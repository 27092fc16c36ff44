/*
 * Exercises the install helpers with real shells, child processes and files, and compares exact
 * text, since a single quote or backslash too few changes what a shell or a desktop entry runs.
 * What the cases write lies in temporary folders, and XDG_DATA_HOME is pointed into one before a
 * launcher entry is made. The relaunch case runs a separate parent program, because the waiter
 * acts only once its parent is gone and the test has to outlive that to read the result.
 */
#include "ostrel/install/process_utilities.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

TEST(InstallNames, OnlyOneEntryOfItsFolderIsValid)
{
    struct Case
    {
        const char* name;
        bool valid;
    };
    // The rule looks for ".." anywhere, so "a..b" and "..." fail although each would be a single
    // entry, while "trailing." and "a.b.c" hold only lone dots and pass.
    const Case cases[] = {
        {"", false},          {".", false},           {"..", false},         {"a/b", false},
        {"/abs", false},      {"a\\b", false},        {"a..b", false},       {"...", false},
        {"Echo.app", true},   {".hidden", true},      {"My Synth.vst3", true}, {"Échos.clap", true},
        {"a.b.c", true},      {"trailing.", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidInstallName(c.name), c.valid);
    }
}

TEST(RunTool, CapturesOutputThenErrorAndTheExitStatus)
{
    auto result = runTool("/bin/sh", {"-c", "echo out; echo err >&2; exit 0"});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "out\nerr\n");

    result = runTool("/bin/sh", {"-c", "echo partial; exit 3"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output, "partial\n");

    // A tool that cannot be started comes back as a result that is not ok, not as an exception.
    result = runTool("/nonexistent/tool", {});
    EXPECT_FALSE(result.ok);
}

TEST(CurrentExecutable, IsThisTestProgram)
{
    EXPECT_EQ(currentExecutablePath().filename(), "ostrel_install_test");
    EXPECT_TRUE(currentExecutablePath().is_absolute());
}

// The relaunched program records whether its parent still ran and the arguments it received.
TEST(RelaunchAfterExit, StartsTheApplicationOnlyAfterTheParentExitedWithItsArgumentsIntact)
{
    kesp::Testing::TemporaryFolder folder;
    const fs::path bundle = folder.path() / "odd 'name\" $HOME `x`" / "Rec.app";
    // The program must bear the bundle's stem, "Rec" for "Rec.app", because that is the path the
    // relaunch derives from the bundle.
    const fs::path recorder = bundle / "Contents/Linux/Rec";
    const fs::path out = folder.path() / "out";
    // The record is written under a temporary name and then renamed, so once the polled file
    // exists it is complete.
    kesp::Files::writeFile(recorder.string(),
                           "#!/bin/sh\n"
                           "{ if kill -0 \"$RELAUNCH_PARENT_PID\" 2>/dev/null; then echo alive; else echo gone; fi\n"
                           "  printf '%s\\n' \"$@\"; } > \"$RELAUNCH_OUT.tmp\" && mv \"$RELAUNCH_OUT.tmp\" \"$RELAUNCH_OUT\"\n");
    fs::permissions(recorder, fs::perms::owner_all);

    kesp::Processes::ProcessOptions options;
    options.executable = RELAUNCH_PARENT_PATH;
    options.arguments = {bundle.string(), "it's", "say \"hi\"", "$HOME", "`id`", "two  spaces", "--headless"};
    options.environment = {{"RELAUNCH_OUT", out.string()}};
    // The waiter keeps the parent's standard streams, so capturing them would wait for the waiter too.
    options.captureOutput = false;
    kesp::Processes::Process parent(options);
    ASSERT_TRUE(parent.waitForExit(std::chrono::seconds(30)));
    ASSERT_EQ(parent.getExitCode(), 0);

    // The parent's exit does not mean the record is there: the detached waiter looks for the
    // process only every 0.2 seconds and then still has to start the recorder.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(out); }));
    EXPECT_EQ(kesp::Files::readFile(out.string()), "gone\nit's\nsay \"hi\"\n$HOME\n`id`\ntwo  spaces\n--headless\n");
}

TEST(RelaunchAfterExit, CommandWithoutArgumentsEndsAtTheProgram)
{
    EXPECT_EQ(detail::relaunchCommand(42, "/opt/A b/it's", {}),
              "while /bin/kill -0 42 2>/dev/null; do /bin/sleep 0.2; done; exec '/opt/A b/it'\\''s'");
}

TEST(AppShortcuts, AnEntryForAnAwkwardPathValidatesAndGoesAgain)
{
    kesp::Testing::TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    const fs::path bundle = folder.path() / "My \"Apps\" $1 100%" / "Echo Synth.app";
    fs::create_directories(bundle / "Contents/Linux");

    ASSERT_TRUE(installAppShortcuts("Echo \"Synth\"/2", bundle));
    const auto entry = detail::shortcutPath("Echo \"Synth\"/2");
    EXPECT_EQ(entry.parent_path(), folder.path() / "data/applications");
    ASSERT_TRUE(fs::exists(entry));
    const auto text = kesp::Files::readFile(entry.string());
    // Two layers of escaping meet here: quoting the argument turns $ into \$ and % into %%, then
    // the string rules double each backslash, so "$1 100%" ends as "\\$1 100%%".
    EXPECT_NE(text.find("Exec=\"" + (folder.path() / "My \\\\\"Apps\\\\\" \\\\$1 100%%").string() +
                        "/Echo Synth.app/Contents/Linux/Echo Synth\"\n"),
              std::string::npos)
        << text;

    auto validation = runTool("/usr/bin/desktop-file-validate", {entry.string()});
    EXPECT_TRUE(validation.ok) << validation.output;

    EXPECT_TRUE(removeAppShortcuts("Echo \"Synth\"/2"));
    EXPECT_FALSE(fs::exists(entry));
    // Removing a file that is already gone sets no error code, so the second removal succeeds as
    // well.
    EXPECT_TRUE(removeAppShortcuts("Echo \"Synth\"/2"));
}

} // namespace
} // namespace ostrel::install
