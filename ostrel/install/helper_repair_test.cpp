#include "ostrel/install/helper_repair.h"

#include "kesp/testing/child_process.h"
#include "ostrel/install/client.h"
#include "ostrel/install/elevated_install.h"
#include "ostrel/install/elevated_testing.h"
#include "ostrel/install/process_utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <optional>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

using Testing::Dialog;

class HelperRepair : public Testing::ElevatedFixture
{
protected:
    // The script writes both units here. Spelled out rather than asked of systemRoot, so a units
    // folder that moves shows up as a failure.
    fs::path units() const { return prefix() / "etc/systemd/system"; }

    // A failed ASSERT leaves this function only; the calling test goes on with its next line.
    static void expectOwnedByRoot(const fs::path& path, unsigned mode)
    {
        SCOPED_TRACE(path.string());
        // lstat looks at the entry itself, so a link left in the file's place is not taken for the
        // file it points to.
        struct stat status{};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, 0u);
        // The mask drops the file type and keeps the setuid, setgid and sticky bits: a regular
        // file of 0100544 compares as 0544, while one with setuid added would not.
        EXPECT_EQ(status.st_mode & 07777, mode);
    }

    // The temporary folder keeps nothing of a run.
    void expectNoScriptLeft() const { EXPECT_TRUE(fs::is_empty(temporary())) << "a script was left behind"; }
};

TEST_F(HelperRepair, InstallsTheDaemonItsSignatureAndUnitsThatSystemdAccepts)
{
    bundleTheHelper();
    // Kept from before the repair, to compare byte for byte with the installed signature.
    const auto signature = read(bundledHelper().string() + ".minisig");
    // Files of someone else's, to see owners and modes set rather than copied.
    ASSERT_EQ(::chown(bundledHelper().c_str(), 4321, 4321), 0);
    // The script fills new files with cat and then sets owner and mode itself, so neither user
    // 4321 nor 0777 may show up on the installed daemon.
    fs::permissions(bundledHelper(), fs::perms(0777));
    ASSERT_EQ(helperState(), HelperState::missing);

    // The second run goes over an installed helper.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run);
        const auto result = installHelper();
        EXPECT_EQ(result.status, HelperInstallStatus::installed) << result.message;
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(helperState(), HelperState::ready);
        expectNoScriptLeft();
    }
    // One prompt for each of the two runs, under the name installHelper gives the memory file: the
    // label followed by "-repair.sh".
    EXPECT_EQ(prompts(), (std::vector<std::string>{"local.ostrel.installhelper-repair.sh",
                                                   "local.ostrel.installhelper-repair.sh"}));

    const auto daemon = helperExecutablePath();
    EXPECT_EQ(daemon, prefix() / "usr/local/libexec/ostrel/local.ostrel.installhelper");
    EXPECT_EQ(read(daemon), read(INSTALL_HELPER_PATH));
    // 0544 lets the owner read and run the daemon and everyone else only read it.
    expectOwnedByRoot(daemon, 0544);
    EXPECT_EQ(read(daemon.string() + ".minisig"), signature);
    expectOwnedByRoot(daemon.string() + ".minisig", 0644);

    const auto service = units() / "local.ostrel.installhelper.service";
    const auto socketUnit = units() / "local.ostrel.installhelper.socket";
    expectOwnedByRoot(service, 0644);
    expectOwnedByRoot(socketUnit, 0644);
    // The quotes come from unitCommandWord. The plain path can be searched for because this prefix
    // holds no '%', which would be doubled in the unit.
    EXPECT_NE(read(service).find("\nExecStart=\"" + daemon.string() + "\"\n"), std::string::npos) << read(service);
    // Only the socket is enabled for boot; systemd starts the service of the same name when a
    // connection arrives.
    EXPECT_EQ(read(service).find("[Install]"), std::string::npos);
    const auto socketText = read(socketUnit);
    EXPECT_NE(socketText.find("\nListenStream=" + socket().string() + "\n"), std::string::npos) << socketText;
    EXPECT_NE(socketText.find("\nSocketMode=0666\n"), std::string::npos);
    EXPECT_NE(socketText.find("\nWantedBy=sockets.target\n"), std::string::npos);
    // Enabled offline, since this is not the running system's root.
    EXPECT_EQ(fs::read_symlink(units() / "sockets.target.wants/local.ostrel.installhelper.socket"),
              "/etc/systemd/system/local.ostrel.installhelper.socket");

    // Both units are checked together, since the socket activates the service that shares its
    // name.
    const auto verify = runTool("/usr/bin/systemd-analyze", {"verify", service.string(), socketUnit.string()});
    EXPECT_TRUE(verify.ok) << verify.output;
}

TEST_F(HelperRepair, RefusesAnythingButTheDaemonSignedForItsNameAndChangesNothing)
{
    const auto stranger = generateSigningKey();
    // Kept outside the bundle, so that a case can borrow its signature or link to it.
    const auto genuine = dir() / "genuine";
    fs::copy_file(INSTALL_HELPER_PATH, genuine);
    // The identity has to name the daemon's label, because genuineHelperAt compares the signer's
    // name with it after checking the key.
    signFile(genuine, team, std::string("file ") + std::string(helperLabel));
    const auto script = dir() / "script";
    write(script, "#!/bin/sh\ntouch /tmp/ran-as-root\n");
    fs::permissions(script, fs::perms(0755));

    struct Case
    {
        const char* name;
        std::function<void(const fs::path& helper)> plant;
    };
    // The links, the missing signature and the folder fail while readRegularFile opens the files;
    // the other cases reach the signature check. A folder can be opened for reading, so it is the
    // S_ISREG test that turns it away.
    const Case cases[] = {
        {"a script", [&](const fs::path& helper) { fs::copy_file(script, helper); }},
        {"a script beside the daemon's signature",
         [&](const fs::path& helper)
         {
             // The signature is the team's own but covers other bytes, so it must not vouch for
             // the script.
             fs::copy_file(script, helper);
             fs::copy_file(genuine.string() + ".minisig", helper.string() + ".minisig");
         }},
        {"the daemon signed by an untrusted key",
         [&](const fs::path& helper)
         {
             fs::copy_file(INSTALL_HELPER_PATH, helper);
             signFile(helper, stranger);
         }},
        {"another program signed by the team",
         [&](const fs::path& helper)
         {
             fs::copy_file(script, helper);
             // The key is trusted and the signature fits the bytes; only the name in it can give
             // this program away.
             signFile(helper, team, "file ostrel");
         }},
        {"the daemon signed by the team for another name",
         [&](const fs::path& helper)
         {
             // Even the right bytes under a trusted key are refused when they were signed for
             // another name.
             fs::copy_file(INSTALL_HELPER_PATH, helper);
             signFile(helper, team, "daemon");
         }},
        {"the daemon without its signature", [&](const fs::path& helper) { fs::copy_file(INSTALL_HELPER_PATH, helper); }},
        {"a link to the signed daemon",
         [&](const fs::path& helper)
         {
             // The target is genuine, yet O_NOFOLLOW makes the open fail on a link at the end of
             // the path.
             fs::create_symlink(genuine, helper);
             fs::create_symlink(genuine.string() + ".minisig", helper.string() + ".minisig");
         }},
        {"the signed daemon beside a link to its signature",
         [&](const fs::path& helper)
         {
             fs::copy_file(genuine, helper);
             fs::create_symlink(genuine.string() + ".minisig", helper.string() + ".minisig");
         }},
        {"a folder", [&](const fs::path& helper) { fs::create_directories(helper / "x"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases all plant at the same path, and copy_file and create_symlink fail when
        // something is already there, so the last case's bundle has to go first.
        fs::remove_all(prefix());
        fs::remove(promptLog());
        // Only the parent is made; the last name stays free for a file, a link or a folder.
        fs::create_directories(bundledHelper().parent_path());
        c.plant(bundledHelper());
        const auto result = installHelper();
        EXPECT_EQ(result.status, HelperInstallStatus::failed);
        // Not the "missing" message: lstat finds whatever was planted, links included, so
        // installHelper knows that something was there and was refused.
        EXPECT_EQ(result.message, "Ostrel's install helper in the app bundle is not signed by Ostrel — reinstall Ostrel.");
        EXPECT_TRUE(prompts().empty());
        // The script's walk makes missing folders before it copies, so their absence shows that it
        // never began.
        EXPECT_FALSE(fs::exists(prefix() / "usr/local/libexec"));
        EXPECT_FALSE(fs::exists(units()));
        EXPECT_EQ(helperState(), HelperState::missing);
    }

    // The genuine daemon, for contrast, installs under the same conditions.
    fs::remove_all(prefix());
    bundleTheHelper();
    EXPECT_EQ(installHelper().status, HelperInstallStatus::installed);
    EXPECT_EQ(read(helperExecutablePath()), read(INSTALL_HELPER_PATH));
}

TEST_F(HelperRepair, RootInstallsTheBytesThatWereCheckedThoughTheBundleChangesDuringTheDialog)
{
    bundleTheHelper();
    // A dialog during which the user's files change: the bundled daemon becomes a script.
    const auto runner = dir() / "swapping-dialog";
    // The swap comes after genuineHelperAt has sealed its copies and before the script reads them.
    // The final exec turns the runner into the shell in place, as pkexec does, and "$@" hands on
    // the script and its arguments unchanged.
    write(runner, "#!/bin/sh\nrm -f '" + bundledHelper().string() + "'\nprintf '#!/bin/sh\\n' >'" +
                      bundledHelper().string() + "'\nexec /bin/sh \"$@\"\n");
    fs::permissions(runner, fs::perms(0755));
    ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
    const auto result = installHelper();
    EXPECT_EQ(result.status, HelperInstallStatus::installed) << result.message;
    // Proves that the swap took place; without it the next check would pass for an untouched
    // bundle too.
    EXPECT_EQ(read(bundledHelper()), "#!/bin/sh\n");
    EXPECT_EQ(read(helperExecutablePath()), read(INSTALL_HELPER_PATH));
    // No copy is left in the helpers' folder.
    std::vector<std::string> names;
    // The iterator also yields names that start with a dot, so a staging folder left by the script
    // (".LABEL-XXXXXX", removed by its exit trap) would be listed here.
    for (const auto& entry : fs::directory_iterator(helperExecutablePath().parent_path()))
        names.push_back(entry.path().filename().string());
    // Folder entries come in no set order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"local.ostrel.installhelper", "local.ostrel.installhelper.minisig"}));
}

TEST_F(HelperRepair, KeepsTheDaemonsFolderRuleBeforeTheDialogAndAsRoot)
{
    // Belongs to another user and stands where a followed link would lead: a daemon written
    // through the link would land here.
    const auto victim = dir() / "victim";
    const auto libexec = prefix() / "usr/local/libexec";
    // For the shell lines of the meddling dialog; this holds as long as the path has no single
    // quote in it.
    auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
    struct Case
    {
        const char* name;
        // Before the repair, or else during the dialog.
        std::function<void()> before;
        std::string duringDialog;
        // 0 when installHelper's own check refuses before asking, 1 when the folders change
        // afterwards and the script's walk has to refuse.
        std::size_t prompts;
    };
    // In the last case the walk reads mode 0x41ff for the folder: 0x41ff & 18 is 18, so group and
    // others may write, and 0x41ff & 512 is 0, so it is not sticky, and rootsAlone says no. The
    // units' folder itself is still in order there, which is why each folder on the way is
    // checked.
    const Case cases[] = {
        {"the helpers' folder as another user's link",
         [&]
         {
             // fs::remove takes a folder only when it is empty, as this one is, having just been
             // made for the case.
             fs::remove(libexec / "ostrel");
             fs::create_directory_symlink(victim, libexec / "ostrel");
             ASSERT_EQ(::lchown((libexec / "ostrel").c_str(), 4242, 4242), 0);
         },
         "", 0},
        {"the units' folder writable by all", [&] { fs::permissions(units(), fs::perms(0777)); }, "", 0},
        {"the helpers' folder swapped for another user's link during the dialog", {},
         "rm -r " + quoted(libexec / "ostrel") + " && ln -s " + quoted(victim) + " " + quoted(libexec / "ostrel") +
             " && chown -h 4242:4242 " + quoted(libexec / "ostrel"),
         1},
        {"a folder on the way to the units made writable by all during the dialog", {},
         "chmod 777 " + quoted(prefix() / "etc/systemd"), 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(prefix());
        fs::remove(promptLog());
        fs::remove_all(victim);
        fs::create_directories(victim);
        ASSERT_EQ(::chown(victim.c_str(), 4242, 4242), 0);
        // Both folders exist beforehand, so a case changes a real folder and does not merely leave
        // one for the script to make.
        fs::create_directories(libexec / "ostrel");
        fs::create_directories(units());
        bundleTheHelper();
        if (c.before)
            c.before();
        if (c.duringDialog.empty())
            setDialog(Dialog::accept);
        else
            setMeddlingDialog(c.duringDialog);
        const auto result = installHelper();
        EXPECT_EQ(result.status, HelperInstallStatus::failed);
        // The same text comes from two places: installHelper before the prompt, and the script's
        // REFUSAL on standard error, whose closing newline is trimmed. The number of prompts below
        // tells them apart.
        EXPECT_EQ(result.message,
                  "Could not set up Ostrel's install helper: the folders of the install helper are not root's alone");
        EXPECT_EQ(prompts().size(), c.prompts);
        EXPECT_TRUE(fs::is_empty(victim));
        EXPECT_FALSE(fs::exists(units() / "local.ostrel.installhelper.service"));
    }
}

TEST(UnitFileValues, AreQuotedOrRefusedAsSystemdReadsThem)
{
    struct Case
    {
        const char* path;
        std::optional<std::string> command;
        std::optional<std::string> value;
    };
    // The two forms differ on purpose. A trailing blank survives inside the quotes of a command
    // but would be lost from a plain value; quotes are refused in a command and harmless in a
    // value. Both double '%', so "%n" becomes "%%n", leave '$' alone, and refuse newline and tab
    // as control characters below 0x20.
    const Case cases[] = {
        {"/usr/local/libexec/x", "\"/usr/local/libexec/x\"", "/usr/local/libexec/x"},
        {"/opt/with space/x", "\"/opt/with space/x\"", "/opt/with space/x"},
        {"/q'\"x", std::nullopt, "/q'\"x"},
        {"/$HOME/%n", "\"/$HOME/%%n\"", "/$HOME/%%n"},
        {"/run/x.sock\nExecStartPre=/bin/true", std::nullopt, std::nullopt},
        {"/run/x\t.sock", std::nullopt, std::nullopt},
        {"/run/x.sock ", "\"/run/x.sock \"", std::nullopt},
        {"/run/x\\", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        // An empty optional equals only another empty one, so a refusal cannot pass for an empty
        // string.
        EXPECT_EQ(detail::unitCommandWord(c.path), c.command);
        EXPECT_EQ(detail::unitPathValue(c.path), c.value);
    }
}

TEST(HelperSocket, IsMovedOnlyInDeveloperModeAndOnlyToAPlainAbsolutePath)
{
    const std::string builtIn = "/run/local.ostrel.installhelper.sock";
    struct Case
    {
        bool developerMode;
        std::optional<std::string> variable;
        std::string path;
    };
    // An unset, empty or relative path, or one with a newline, falls back to the built-in socket
    // instead of failing, and outside developer mode even a good path is ignored.
    const Case cases[] = {
        {true, "/tmp/x.sock", "/tmp/x.sock"},
        {false, "/tmp/x.sock", builtIn},
        {true, std::nullopt, builtIn},
        {true, "", builtIn},
        {true, "relative.sock", builtIn},
        {true, "/tmp/x.sock\nExecStartPre=/bin/true", builtIn},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        // Mode and variable go in as arguments, so the cases do not depend on the environment of
        // the test process.
        EXPECT_EQ(detail::helperSocketPathFor(c.developerMode, c.variable), c.path);
    }
}

TEST_F(HelperRepair, UnitsForAPrefixWithBlanksAndSpecifiersPassSystemd)
{
    // In the second name "%n" must reach the unit as "%%n", or systemd would put the unit's name
    // in its place; the '$', backquotes and semicolon must stay plain text within the quoted word.
    for (const char* name : {"with space", "$HOME %n `true` $(true);"})
    {
        SCOPED_TRACE(name);
        ::setenv("OSTREL_SYSTEM_PREFIX", (dir() / name).c_str(), 1);
        bundleTheHelper();
        const auto result = installHelper();
        // An ASSERT, because without installed units there is nothing for systemd to verify; it
        // ends the whole test, not just this round.
        ASSERT_EQ(result.status, HelperInstallStatus::installed) << result.message;
        const auto units = prefix().parent_path() / name / "etc/systemd/system";
        // systemd finds the daemon's executable only when it reads the path as written.
        const auto verify = runTool("/usr/bin/systemd-analyze",
                                    {"verify", (units / "local.ostrel.installhelper.service").string(),
                                     (units / "local.ostrel.installhelper.socket").string()});
        EXPECT_TRUE(verify.ok) << verify.output;
        EXPECT_EQ(verify.output.find("not executable"), std::string::npos) << verify.output;
    }
}

TEST_F(HelperRepair, ASocketPathWithANewlineAddsNoLineToTheUnit)
{
    ::setenv("OSTREL_INSTALLHELPER_SOCKET", (socket().string() + "\nExecStartPre=/bin/true").c_str(), 1);
    bundleTheHelper();
    const auto result = installHelper();
    // Installed rather than failed: the override is dropped in favour of the built-in path. Had it
    // got as far as unitPathValue, the newline would have made the repair fail before the prompt.
    EXPECT_EQ(result.status, HelperInstallStatus::installed) << result.message;
    const auto text = read(units() / "local.ostrel.installhelper.socket");
    EXPECT_EQ(text.find("ExecStartPre"), std::string::npos) << text;
    EXPECT_NE(text.find("\nListenStream=/run/local.ostrel.installhelper.sock\n"), std::string::npos) << text;
}

TEST_F(HelperRepair, APathFullOfShellCharactersStaysOneWord)
{
    // Every path the script gets lies below this prefix. (Quotes are left out: no unit file can name a daemon
    // whose path holds one.)
    ::setenv("OSTREL_SYSTEM_PREFIX", (dir() / "a;b $HOME `true` $(true) x&y|z").c_str(), 1);
    bundleTheHelper();
    // The paths travel as separate arguments and the script uses them in double quotes. Its
    // here-documents do expand ${EXEC_START}, but the shell does not scan the result again, so
    // "$(true)" within a path is written out and not run.
    const auto result = installHelper();
    EXPECT_EQ(result.status, HelperInstallStatus::installed) << result.message;
    EXPECT_EQ(read(helperExecutablePath()), read(INSTALL_HELPER_PATH));
    expectNoScriptLeft();
}

TEST_F(HelperRepair, ReportsEachWayThePromptCanEnd)
{
    struct Case
    {
        const char* name;
        bool bundled;
        Dialog dialog;
        HelperInstallStatus status;
        std::string message;
        std::size_t prompts;
    };
    // Declining ends the runner with 126, which is reported without a message. Another failing
    // status carries the runner's standard error behind the fixed prefix. With no copy to install,
    // installHelper returns before any dialog, so the one chosen there plays no part.
    const Case cases[] = {
        {"declined", true, Dialog::decline, HelperInstallStatus::declined, "", 1},
        {"no agent", true, Dialog::unauthorised, HelperInstallStatus::failed,
         "Could not set up Ostrel's install helper: Error executing command as another user: Not authorized", 1},
        {"no copy to install", false, Dialog::accept, HelperInstallStatus::failed,
         "Ostrel's install helper is missing from the app bundle — reinstall Ostrel.", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Also takes away the bundle of the case before, so that the last case really has no copy
        // to find.
        fs::remove_all(prefix());
        fs::remove(promptLog());
        if (c.bundled)
            bundleTheHelper();
        setDialog(c.dialog);
        const auto result = installHelper();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(prompts().size(), c.prompts);
        EXPECT_EQ(helperState(), HelperState::missing);
        expectNoScriptLeft();
    }
}

TEST_F(HelperRepair, AFailingLastStepFailsThoughTheDaemonIsInPlace)
{
    bundleTheHelper();
    // Enabling needs this to be a folder.
    write(units() / "sockets.target.wants", "in the way");
    // systemctl enables the socket by placing a link in this folder. With a file there it fails,
    // and "set -e" ends the script with its status.
    const auto result = installHelper();
    EXPECT_EQ(result.status, HelperInstallStatus::failed);
    EXPECT_TRUE(result.message.starts_with("Could not set up Ostrel's install helper: ")) << result.message;
    // Something must follow the prefix: the error output of the failed step, which is the user's
    // only clue.
    EXPECT_GT(result.message.size(), std::string("Could not set up Ostrel's install helper: ").size());
    // The daemon is moved into place before the units are written, and a later failure does not
    // take it back; the exit trap clears only the staging folder.
    EXPECT_EQ(helperState(), HelperState::ready);
}

TEST_F(HelperRepair, TheScriptIsSealedBeforeTheDialogOpens)
{
    // A dialog that tries to change the script it was handed, as any process of the user could try.
    const auto runner = dir() / "rewriting-dialog";
    // Tries to append to the script and then to overwrite it; the seals make both fail, and the
    // runner carries on to the shell. Had either worked, the shell would have made the file
    // "changed".
    write(runner, "#!/bin/sh\nprintf 'touch \"%s\"\\n' '" + (dir() / "changed").string() +
                      "' >>\"$1\" 2>/dev/null\nprintf 'touch \"%s\"\\n' '" + (dir() / "changed").string() +
                      "' >\"$1\" 2>/dev/null\nexec /bin/sh \"$@\"\n");
    fs::permissions(runner, fs::perms(0755));
    ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
    // To the runner "$1" is the script's path; inside the script "$1" is the first argument, here
    // the test's folder.
    const auto run = runPrivateElevatedScript("sealed.sh", "echo ran >\"$1/ran\"\n", {dir().string()});
    EXPECT_TRUE(run.ok) << run.message;
    EXPECT_EQ(read(dir() / "ran"), "ran\n");
    EXPECT_FALSE(fs::exists(dir() / "changed"));
    // Nor does the script need the temporary folder.
    write(dir() / "a-file", "");
    ::setenv("XDG_RUNTIME_DIR", (dir() / "a-file").c_str(), 1);
    setDialog(Dialog::accept);
    bundleTheHelper();
    EXPECT_EQ(installHelper().status, HelperInstallStatus::installed);
}

TEST_F(HelperRepair, CancelEndsADialogThatNeverAnswersButNotAScriptThatRuns)
{
    setDialog(Dialog::silent);
    std::atomic<bool> cancel{false};
    // The call blocks until the runner ends, so it needs a thread of its own while this one turns
    // the flag.
    auto asking = std::async(std::launch::async, [&]
                             { return runPrivateElevatedScript("asking.sh", "exit 0\n", {}, &cancel); });
    // Waits for the logged prompt, so that the cancel meets a runner that has started and is
    // asking.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return prompts().size() == 1; }));
    cancel = true;
    ASSERT_EQ(asking.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto declined = asking.get();
    EXPECT_FALSE(declined.ok);
    // The runner still carries a name other than "sh", so stillAsking holds and its process group
    // gets SIGTERM. That counts as declined whatever its exit status.
    EXPECT_TRUE(declined.declined);
    expectNoScriptLeft();

    // Once the shell runs the script as root, it runs to its end.
    setDialog(Dialog::accept);
    // Reset before the next start: left true, it could end the new runner before it has become the
    // shell.
    cancel = false;
    // The script loops until this file appears, which keeps it running for as long as the test
    // needs.
    const auto release = dir() / "release";
    auto running = std::async(std::launch::async,
                              [&]
                              {
                                  return runPrivateElevatedScript(
                                      "running.sh",
                                      "echo started >\"$1/started\"\nwhile [ ! -e \"$1/release\" ]; do sleep 0.05; "
                                      "done\necho done >\"$1/done\"\n",
                                      {dir().string()}, &cancel);
                              });
    // Only the script makes this file, so by now the runner has become the shell and a cancel must
    // be passed over.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(dir() / "started"); }));
    // Before the release, since a script released first could end before it ever met the cancel.
    cancel = true;
    write(release, "");
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto finished = running.get();
    // The cancel leaves no trace in the result: the script's own exit status of 0 decides.
    EXPECT_TRUE(finished.ok) << finished.message;
    EXPECT_TRUE(fs::exists(dir() / "done"));
}

TEST_F(HelperRepair, TheRealPkexecWithoutAnAgentFails)
{
    // pkexec asks only someone other than root; it finds no agent here and exits 127.
    ::unsetenv("OSTREL_ELEVATED_RUNNER");
    bundleTheHelper();
    const kesp::Testing::CopyForAnyUser helper(INSTALL_HELPER_PATH);
    // The repair runs as user 4321, who must be able to write here for the closing check on an
    // empty folder to mean anything.
    ASSERT_EQ(::chown(temporary().c_str(), 4321, 4321), 0);
    // Drops the user, the group and the supplementary groups before the daemon's "--repair"
    // starts, because root would not be asked at all.
    const auto result = runTool("/usr/bin/setpriv", {"--reuid=4321", "--regid=4321", "--clear-groups", "--",
                                                     helper.path(), "--repair"});
    EXPECT_FALSE(result.ok);
    // 127 is neither 0 nor 126, so the repair counts as failed and not declined. Only the start is
    // compared; the rest is pkexec's own wording.
    EXPECT_TRUE(result.output.starts_with("before: missing\nfailed: Could not set up Ostrel's install helper: "))
        << result.output;
    EXPECT_EQ(helperState(), HelperState::missing);
    EXPECT_TRUE(fs::is_empty(temporary()));
}

TEST(HelperScripts, PassTheShellsChecks)
{
    kesp::Testing::TemporaryFolder folder;
    // Both scripts are put together from C++ strings, so the compiler sees none of their mistakes.
    for (auto [name, text] : {std::pair{"repair.sh", detail::repairScript}, std::pair{"install.sh", detail::installScript}})
    {
        SCOPED_TRACE(name);
        const auto path = folder.path() / name;
        kesp::Files::writeFile(path.string(), text);
        // "-n" makes the shell parse the script without running a command of it.
        const auto syntax = runTool("/bin/sh", {"-n", path.string()});
        EXPECT_TRUE(syntax.ok) << syntax.output;
        // shellcheck takes the dialect from the first line, so "#!/bin/sh" must stay at the very
        // start of the repair script's string.
        const auto lint = runTool("/usr/bin/shellcheck", {path.string()});
        EXPECT_TRUE(lint.ok) << lint.output;
    }
}

} // namespace
} // namespace ostrel::install
