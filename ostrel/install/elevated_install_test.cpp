/*
 * Runs the elevated install end to end in a separate signed program and checks both the result it
 * prints and what is left on disk. A request goes to that program as JSON, its answer comes back
 * on standard output, and a shell script named by OSTREL_ELEVATED_RUNNER plays the password
 * dialog. The environment is shared state: the fixture sets prefix, keys and dialog in the test
 * process and the program inherits them, so a dialog must be chosen before the install starts. The
 * later tests let the dialog alter the payload or the folders before it runs the real script,
 * which puts the change between the hub's check and root's.
 */
#include "ostrel/install/elevated_install.h"

#include "kesp/core/processes.h"
#include "ostrel/install/elevated_testing.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/packager/sha256/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

using Testing::Dialog;

// The elevated install runs in a signed driver, whose team the payload must carry, as it would in the hub.
class ElevatedInstall : public Testing::ElevatedFixture
{
protected:
    void SetUp() override
    {
        // Must come first: it makes the team key and opens up the folder that signedCopy uses.
        ElevatedFixture::SetUp();
        driver = signedCopy(ELEVATED_INSTALL_PATH, "elevated_install");
    }

    // Returns the program's whole standard output. Exit code 0 is expected for refused and failed
    // installs too, since the outcome is told in the JSON and not in the status.
    std::string install(const PrivilegedInstall& request)
    {
        const auto run = kesp::Processes::runAndCapture(driver.string(), {Quor::toJsonText(request)});
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        return run.output;
    }

    // The program ends its JSON with a newline. The tests compare the whole output, so anything
    // else printed there fails them as well.
    static std::string result(PrivilegedResult result) { return Quor::toJsonText(result) + "\n"; }

    fs::path clapFolder() const { return prefix() / "usr/local/lib/clap"; }

    // Everything in the tree belongs to root and nobody else may write to it.
    static void expectRootsOnly(const fs::path& tree)
    {
        for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
        {
            SCOPED_TRACE(it->path().string());
            struct stat status{};
            // lstat looks at the entry itself, so a link is judged by its own owner and not by its
            // target's.
            ASSERT_EQ(::lstat(it->path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_gid, 0u);
            // 022 is the write bit of group and others: 0777 & 022 leaves 022 and fails, 0755 &
            // 022 leaves 0.
            EXPECT_EQ(status.st_mode & 022, 0u);
        }
    }

    fs::path driver;
};

TEST_F(ElevatedInstall, ReplacesAnInstallAsRootAndIgnoresSiblings)
{
    // With an install already there, the script takes its longer way: Echo.clap is moved to
    // Echo.clap.rollback, the new copy moves in, and the rollback is removed.
    signedBundle(clapFolder() / "Echo.clap", team, "v0");
    // Staged by a user, open to everyone, under a path that must reach the script as it is.
    const auto payload = signedBundle(stage() / "%DST% it's \"$x\" `y`" / "Echo.clap", team, "v1");
    // cp -a keeps owner and mode, so these would reach the destination if the script did not run
    // chown and chmod on its private copy.
    for (auto it = fs::recursive_directory_iterator(payload); it != fs::recursive_directory_iterator(); ++it)
    {
        ASSERT_EQ(::lchown(it->path().c_str(), 4321, 4321), 0);
        fs::permissions(it->path(), fs::perms(0777));
    }
    write(stage() / "Other.clap", "beside");

    PrivilegedInstall request{PrivilegedRoot::clap, "Echo.clap", payload.string(), "",
                              {{"Other.clap", (stage() / "Other.clap").string(), "0"}}};
    EXPECT_EQ(install(request), result(privilegedSuccess()));
    EXPECT_EQ(read(clapFolder() / "Echo.clap/Contents/version"), "v1");
    // Root installed its own copy; the staged payload is the hub's to remove.
    EXPECT_EQ(read(payload / "Contents/version"), "v1");
    // One entry means that neither the sibling nor Echo.clap.rollback is there.
    EXPECT_EQ(std::distance(fs::directory_iterator(clapFolder()), fs::directory_iterator()), 1);
    expectRootsOnly(clapFolder() / "Echo.clap");
    // The name is that of the sealed memory file, which the dialog reads from the link under
    // /proc. One element also shows that the user was asked once.
    EXPECT_EQ(prompts(), std::vector<std::string>{"local.ostrel.installhelper-install.sh"});
    EXPECT_TRUE(fs::is_empty(temporary()));
}

TEST_F(ElevatedInstall, AHashedFileLandsUnderItsName)
{
    // The quote and the percent signs would break a script that had paths pasted into its text.
    // They pass because the script takes them as arguments.
    const auto payload = stage() / "%SRC%" / "Echo's.clap";
    write(payload, "clap v1");
    signFile(payload, team);
    PrivilegedInstall request{PrivilegedRoot::clap, "Echo's.clap", payload.string(),
                              Ostrel::Packager::sha256File(payload), {}};
    EXPECT_EQ(install(request), result(privilegedSuccess()));
    EXPECT_EQ(read(clapFolder() / "Echo's.clap"), "clap v1");
}

// The cases follow the order of the checks: name, root, existence, then the signature checks of
// verifyPayload. A request must pass the earlier checks to reach the error it is listed with.
TEST_F(ElevatedInstall, RefusesBeforeAnyPrompt)
{
    const auto ours = signedBundle(stage() / "Echo.clap", team);
    // This key is among the trusted ones too, so the refusal comes from its not being the team
    // that signed the running program.
    const auto theirs = signedBundle(stage() / "Theirs.clap", other);
    write(stage() / "file", "clap v1");
    signFile(stage() / "file", team, "clap");
    const auto digest = Ostrel::Packager::sha256File(stage() / "file");
    struct Case
    {
        PrivilegedInstall request;
        const char* error;
    };
    const Case cases[] = {
        {{PrivilegedRoot::clap, ".", ours.string(), "", {}}, "invalid install name"},
        {{PrivilegedRoot::clap, "a/b", ours.string(), "", {}}, "invalid install name"},
        {{PrivilegedRoot::audioUnits, "Echo.component", ours.string(), "", {}}, "unknown install root"},
        {{PrivilegedRoot::clap, "Echo.clap", (stage() / "missing").string(), "", {}}, "payload does not exist"},
        {{PrivilegedRoot::clap, "Echo.clap", (stage() / "file").string(), std::string(64, '0'), {}},
         "payload hash mismatch"},
        {{PrivilegedRoot::clap, "Echo.clap", (stage() / "file").string(), "", {}},
         "payload is neither a hashed file nor a bundle"},
        {{PrivilegedRoot::clap, "Theirs.clap", theirs.string(), "", {}}, "payload team identifier mismatch"},
        {{PrivilegedRoot::clap, "Other.clap", ours.string(), "", {}}, "payload is signed for another name"},
    };
    // Keeps the mismatch case honest: the digest it names must not happen to be the file's own.
    ASSERT_NE(digest, std::string(64, '0'));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(install(c.request), result(privilegedFailure(PrivilegedFailure::rejected, c.error)));
    }
    // The log is never cleared in the loop, so one look at the end covers all the cases.
    EXPECT_TRUE(prompts().empty());
    EXPECT_FALSE(fs::exists(clapFolder()));
}

TEST_F(ElevatedInstall, AClosedOrFailedPromptIsReported)
{
    const auto payload = signedBundle(stage() / "Echo.clap", team);
    struct Case
    {
        Dialog dialog;
        PrivilegedResult result;
    };
    // The dialog's message ends in a newline, and the expected text has none because the install
    // trims it.
    const Case cases[] = {
        {Dialog::decline, privilegedFailure(PrivilegedFailure::declined, "the password prompt was closed")},
        {Dialog::unauthorised,
         privilegedFailure(PrivilegedFailure::failed,
                           "elevated install failed: Error executing command as another user: Not authorized")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.dialog));
        setDialog(c.dialog);
        EXPECT_EQ(install({PrivilegedRoot::clap, "Echo.clap", payload.string(), "", {}}), result(c.result));
        EXPECT_TRUE(fs::exists(payload));
    }
    // A dialog writes its line before it answers, so a declined prompt and a failed one both
    // count.
    EXPECT_EQ(prompts().size(), 2u);
}

// The private copy is made in the parent folder, on another filesystem than the tmpfs, so mv
// cannot just rename it. The 1 MiB file does not fit into 256k, cp then fails too, and the script
// removes the partial copy and moves the rollback back.
TEST_F(ElevatedInstall, ACopyThatFailsRestoresTheEarlierInstall)
{
    // The destination is a small tmpfs in a mount namespace of the run's own, so the payload must be copied
    // and does not fit. The earlier install is read back inside the same namespace.
    const auto earlier = signedBundle(dir() / "earlier" / "Echo.clap", team, "v0");
    const auto payload = signedBundle(stage() / "Echo.clap", team, "v1");
    write(payload / "Contents/large", std::string(1024 * 1024, 'x'));
    // Signed again because the large file was added after signedBundle had signed the contents.
    signBundle(payload, team);
    fs::create_directories(clapFolder());
    // After shift 2 the remaining arguments are the program and its request, run inside the
    // namespace. A failed install still exits with 0, so set -e lets ls and cat run. ls -A also
    // shows names that start with a dot.
    const std::string script = "set -e\n"
                               "mount -t tmpfs -o size=256k tmpfs \"$1\"\n"
                               "cp -a \"$2\" \"$1/Echo.clap\"\n"
                               "folder=\"$1\"\n"
                               "shift 2\n"
                               "\"$@\"\n"
                               "ls -A \"$folder\"\n"
                               "cat \"$folder/Echo.clap/Contents/version\"\n";
    const auto request = Quor::toJsonText(PrivilegedInstall{PrivilegedRoot::clap, "Echo.clap", payload.string(), "", {}});
    // Private propagation keeps the tmpfs from showing outside, which is why the folder has to be
    // read by the script. The lone "sh" becomes $0, so the clap folder is $1.
    const auto run = kesp::Processes::runAndCapture(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                             clapFolder().string(), earlier.string(), driver.string(), request});
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    const auto firstLine = run.output.substr(0, run.output.find('\n'));
    PrivilegedResult outcome;
    Quor::fromJsonText(firstLine, outcome);
    // The message is checked in parts, since cp's own text holds the random name of the private
    // folder.
    EXPECT_EQ(outcome.failure, PrivilegedFailure::failed);
    EXPECT_TRUE(outcome.error.starts_with("elevated install failed: ")) << outcome.error;
    EXPECT_NE(outcome.error.find("No space left on device"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error.back(), '\n');
    // What follows the JSON line is the listing, with one name and so no rollback left, and then
    // the version, which has no newline of its own.
    EXPECT_EQ(run.output.substr(firstLine.size() + 1), "Echo.clap\nv0");
    EXPECT_TRUE(fs::exists(payload / "Contents/large"));
}

TEST_F(ElevatedInstall, APayloadChangedWhileTheDialogIsOpenIsNotInstalled)
{
    signedBundle(clapFolder() / "Echo.clap", team, "v0");
    const auto file = stage() / "Echo.clap";
    const auto bundle = stage() / "bundle" / "Echo.clap";
    // The bundle is removed first because a round may have added a file to it, which would
    // otherwise be signed along with the rest in the next.
    auto stageBoth = [&]
    {
        fs::remove_all(bundle);
        signedBundle(bundle, team, "v1");
        write(file, "clap v1");
        signFile(file, team);
    };
    // The file must exist before the cases are built, as one of them takes its digest. Later
    // rounds write the same bytes, so that digest stays right.
    stageBoth();
    struct Case
    {
        const char* name;
        PrivilegedInstall request;
        std::string change;
    };
    // The first two changes keep names and kinds as they were, so the digests have to catch them.
    // The third leaves the listed digests right and is caught by the extra entry
    // "payload/Contents/extra".
    const Case cases[] = {
        {"file rewritten", {PrivilegedRoot::clap, "Echo.clap", file.string(), Ostrel::Packager::sha256File(file), {}},
         "printf EVIL-UNSIGNED >'" + file.string() + "'"},
        {"file of a bundle rewritten", {PrivilegedRoot::clap, "Echo.clap", bundle.string(), "", {}},
         "printf EVIL-UNSIGNED >'" + (bundle / "Contents/version").string() + "'"},
        {"file added to a bundle", {PrivilegedRoot::clap, "Echo.clap", bundle.string(), "", {}},
         "printf EVIL >'" + (bundle / "Contents/extra").string() + "'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        stageBoth();
        // The dialog changes the payload while the user reads it, then lets the script run as root.
        const auto runner = dir() / "changing-dialog";
        write(runner, "#!/bin/sh\n" + c.change + "\nexec /bin/sh \"$@\"\n");
        fs::permissions(runner, fs::perms(0755));
        ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
        EXPECT_EQ(install(c.request), result(privilegedFailure(PrivilegedFailure::failed,
                                                              "elevated install failed: the payload changed after it "
                                                              "was verified")));
        // The script compares its copy before it moves the earlier install aside, so a refusal
        // leaves that install untouched.
        EXPECT_EQ(read(clapFolder() / "Echo.clap/Contents/version"), "v0");
        // The private copy lies in this parent folder while the script runs. Finding just the clap
        // folder shows that the exit trap removed it.
        EXPECT_EQ(std::distance(fs::directory_iterator(clapFolder().parent_path()), fs::directory_iterator()), 1);
    }
}

TEST_F(ElevatedInstall, EntriesSwappedWhileTheDialogIsOpenAreNotInstalled)
{
    signedBundle(clapFolder() / "Echo.clap", team, "v0");
    const auto bundle = stage() / "Echo.clap";
    const auto contents = bundle / "Contents";
    // A second bundle with the same bytes and a signature of its own, for the case where digests
    // read through a link would still match.
    const auto twin = dir() / "twin" / "Echo.clap";
    auto stageIt = [&]
    {
        for (const auto& at : {bundle, twin})
        {
            // When the last round left a link in place of the bundle, this removes the link and
            // not the twin behind it.
            fs::remove_all(at);
            write(at / "Contents/version", "v1");
            write(at / "Contents/Echo", "program");
            fs::create_symlink("version", at / "Contents/current");
            signBundle(at, team);
        }
    };
    auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
    struct Case
    {
        const char* name;
        std::string change;
    };
    // These changes are about kinds, names and targets, which the entry list holds apart. The link
    // is listed as "l", tab, "payload/Contents/current", tab, "version", while a file named
    // "current -> version" starts with "f". A folder prints nothing, so Echo would be missing. In
    // the last case cp copies the link itself, and the sums would pass through it to the twin, so
    // the list alone tells the difference.
    const Case cases[] = {
        {"a link for a file named as the link is listed",
         "rm " + quoted(contents / "current") + " && printf EVIL >" + quoted(contents / "current -> version")},
        {"a file for a link", "rm " + quoted(contents / "current") + " && printf EVIL >" + quoted(contents / "current")},
        {"a link for a file", "rm " + quoted(contents / "Echo") + " && ln -s version " + quoted(contents / "Echo")},
        {"a folder for a file", "rm " + quoted(contents / "Echo") + " && mkdir " + quoted(contents / "Echo")},
        {"a link that leaves the bundle", "ln -sfn /etc/passwd " + quoted(contents / "current")},
        {"a file whose name ends as a listed link's target",
         "printf EVIL >" + quoted(contents / "Echo\tversion")},
        {"the bundle for a link to a signed copy", "rm -r " + quoted(bundle) + " && ln -s " + quoted(twin) + " " +
                                                       quoted(bundle)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        stageIt();
        const auto runner = dir() / "swapping-dialog";
        // With set -e a change that fails ends the dialog before the script, and the case then
        // fails on a different message instead of testing an unchanged payload.
        write(runner, "#!/bin/sh\nset -e\n" + c.change + "\nexec /bin/sh \"$@\"\n");
        fs::permissions(runner, fs::perms(0755));
        ::setenv("OSTREL_ELEVATED_RUNNER", runner.c_str(), 1);
        EXPECT_EQ(install({PrivilegedRoot::clap, "Echo.clap", bundle.string(), "", {}}),
                  result(privilegedFailure(PrivilegedFailure::failed,
                                           "elevated install failed: the payload changed after it was verified")));
        EXPECT_EQ(read(clapFolder() / "Echo.clap/Contents/version"), "v0");
        EXPECT_EQ(std::distance(fs::directory_iterator(clapFolder()), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(clapFolder().parent_path()), fs::directory_iterator()), 1);
    }

    // Unchanged, the same bundle with its link installs.
    stageIt();
    // Puts the plain dialog back, as the environment still names the swapping one.
    setDialog(Dialog::accept);
    EXPECT_EQ(install({PrivilegedRoot::clap, "Echo.clap", bundle.string(), "", {}}), result(privilegedSuccess()));
    // The link arrives as a link with its relative target, not as a copy of the file it names.
    EXPECT_EQ(fs::read_symlink(clapFolder() / "Echo.clap/Contents/current"), "version");
}

// The first case breaks the rule before the install, so the hub refuses with no prompt. The others
// pass the hub's check and break it during the dialog, so the same words come back as a failure of
// root's script, after one prompt.
TEST_F(ElevatedInstall, KeepsTheDaemonsFolderRuleBeforeTheDialogAndAsRoot)
{
    const auto payload = signedBundle(stage() / "Echo.clap", team, "v1");
    const auto lib = prefix() / "usr/local/lib";
    const auto victim = dir() / "victim";
    auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
    struct Case
    {
        const char* name;
        // Before the install, or else during the dialog.
        fs::perms libMode;
        // Empty means that nothing happens during the dialog, and the plain accepting one is used.
        std::string duringDialog;
        PrivilegedResult result;
        std::size_t prompts;
    };
    const Case cases[] = {
        {"a folder on the way writable by all", fs::perms(0777), "",
         privilegedFailure(PrivilegedFailure::rejected, "the install folder is not root's alone"), 0},
        {"a folder on the way turned writable by all", fs::perms(0755), "chmod 777 " + quoted(lib),
         privilegedFailure(PrivilegedFailure::failed, "elevated install failed: the install folder is not root's alone"),
         1},
        {"the install folder swapped for another user's link", fs::perms(0755),
         "rm -r " + quoted(clapFolder()) + " && ln -s " + quoted(victim) + " " + quoted(clapFolder()) +
             " && chown -h 4242:4242 " + quoted(clapFolder()),
         privilegedFailure(PrivilegedFailure::failed, "elevated install failed: the install folder is not root's alone"),
         1},
        {"a folder on the way swapped for another user's folder", fs::perms(0755),
         "mv " + quoted(lib) + " " + quoted(dir() / "lib-aside") + " && mkdir " + quoted(lib) + " && chown 4242 " +
             quoted(lib),
         privilegedFailure(PrivilegedFailure::failed, "elevated install failed: the install folder is not root's alone"),
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each round starts from fresh folders. A lib-aside left over would make mv put the folder
        // inside it instead of renaming it, and an old log would add to the prompt count.
        fs::remove_all(prefix());
        fs::remove_all(dir() / "lib-aside");
        fs::remove(promptLog());
        fs::remove_all(victim);
        fs::create_directories(victim);
        ASSERT_EQ(::chown(victim.c_str(), 4242, 4242), 0);
        fs::create_directories(clapFolder());
        // Set after the folders are made, so the umask has no say in the mode under test.
        fs::permissions(lib, c.libMode);
        if (c.duringDialog.empty())
            setDialog(Dialog::accept);
        else
            setMeddlingDialog(c.duringDialog);
        EXPECT_EQ(install({PrivilegedRoot::clap, "Echo.clap", payload.string(), "", {}}), result(c.result));
        EXPECT_EQ(prompts().size(), c.prompts);
        // Root must not have followed the link and written into another user's folder.
        EXPECT_TRUE(fs::is_empty(victim));
        EXPECT_FALSE(fs::exists(clapFolder() / "Echo.clap"));
        // The folder that was moved away is still a root-owned clap folder, so an install that
        // landed there would have gone unnoticed at the usual path.
        EXPECT_FALSE(fs::exists(dir() / "lib-aside/clap/Echo.clap"));
    }
}

} // namespace
} // namespace ostrel::install
