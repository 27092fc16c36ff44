/*
 * Checks that putting a component into place replaces whatever was there, keeps the old copy when
 * the swap fails, and survives being killed. The parameterised tests run twice, once with the
 * atomic exchange and once with renaming aside, chosen by a switch that the fixture sets before a
 * test and resets after it. The kill tests drive a separate helper process, hand it the same
 * choice as an argument, kill it at varying moments and run the start-up recovery before judging
 * the folder. The remaining tests check how a staged payload is picked for a target and which
 * extensions count as bundles.
 */
#include "ostrel/packager/packager_testing.h"
#include "ostrel/packager/swap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the helper inherits
// the environment of the test.
extern char** environ;

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// Both ways of swapping: the atomic exchange of names, and renaming the old copy aside first.
class SwapTest : public ::testing::TestWithParam<bool>
{
protected:
    // Files that cannot be moved or removed are made with the immutable attribute, which only root sets.
    static bool canMakeImmutable() { return geteuid() == 0; }

    // The switch outlives a test, so TearDown puts it back to false. It does not reach the spawned
    // helper, which is told through --no-exchange instead.
    void SetUp() override { detail::forceSwapWithoutExchange(GetParam()); }
    void TearDown() override { detail::forceSwapWithoutExchange(false); }

    // Sorted because directory iteration has no fixed order. Dot files are listed too, so a
    // leftover ".Comp.ostrel-incoming" shows up in the comparison. Throws when the folder does not
    // exist.
    std::vector<std::string> siblings(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    kesp::Testing::TemporaryFolder dir;
};

void chattr(const char* flag, const fs::path& path)
{
    // A failing ASSERT returns from this function only; the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(run({"chattr", flag, path.string()}).exitCode, 0) << "chattr " << flag << " " << path;
}

TEST_P(SwapTest, ReplacesWhateverIsAtTheTarget)
{
    struct Case
    {
        const char* label;
        std::function<void(const fs::path&)> makeOld;
    };
    // In the "missing" case even the components folder is absent, so the swap has to create it.
    // The link dangles on purpose: fs::exists says false for it although the name is taken.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}},
        {"folder", [](const fs::path& t) { writeFile(t / "old.txt", "old"); }},
        {"file", [](const fs::path& t) { writeFile(t, "old file"); }},
        {"link", [](const fs::path& t)
         { fs::create_directories(t.parent_path()), fs::create_symlink("/nonexistent", t); }},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto root = dir.path() / std::to_string(i);
        const auto staged = root / "staging/Comp-2";
        const auto target = root / "components/Comp";
        writeFile(staged / "new.txt", "new");
        cases[i].makeOld(target);

        int attempts = 0;
        EXPECT_TRUE(swapStagedIntoPlace(staged, target, [&] { ++attempts; })) << cases[i].label;
        // One call means that the first attempt worked, without a 250 ms wait.
        EXPECT_EQ(attempts, 1) << cases[i].label;
        EXPECT_EQ(readFile(target / "new.txt"), "new") << cases[i].label;
        EXPECT_FALSE(fs::exists(staged)) << cases[i].label;
        // Nothing else may stay beside the component, such as a "Comp.ostrel-old" that was renamed
        // aside.
        EXPECT_EQ(siblings(root / "components"), std::vector<std::string>{"Comp"}) << cases[i].label;
    }
}

// A separate /opt or /home must not make every install fail: the payload is copied across first.
TEST_P(SwapTest, PayloadOnAnotherFileSystem)
{
    // Only its unique name is used, to build a folder of the same name under /dev/shm; that one is
    // not managed by the object and is removed by hand at the end.
    kesp::Testing::TemporaryFolder shm;
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    const auto staged = fs::path("/dev/shm") / shm.path().filename() / "Comp.app";
    fs::create_directories(staged.parent_path());
    writeFile(staged / "Contents/Linux/Comp", "new");
    // A relative link inside the bundle, resolving to Contents/Linux/Comp. The copy must recreate
    // it as a link, not as a second copy of the file.
    fs::create_symlink("Linux/Comp", staged / "Contents/link");
    const auto target = dir.path() / "apps/Comp.app";
    writeFile(target / "old.txt", "old");

    EXPECT_TRUE(swapStagedIntoPlace(staged, target, {}));
    EXPECT_EQ(readFile(target / "Contents/Linux/Comp"), "new");
    EXPECT_TRUE(fs::is_symlink(target / "Contents/link"));
    EXPECT_FALSE(fs::exists(target / "old.txt"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(siblings(dir.path() / "apps"), std::vector<std::string>{"Comp.app"});
    fs::remove_all(staged.parent_path());
}

TEST_P(SwapTest, OldCopyThatCannotBeRemovedMovesToTheStagingArea)
{
    if (!canMakeImmutable())
        GTEST_SKIP() << "needs root to set the immutable attribute";
    const auto staged = dir.path() / "staging/Comp.app";
    const auto target = dir.path() / "apps/Comp.app";
    writeFile(staged / "new.txt", "new");
    writeFile(target / "stuck.txt", "old");
    // An immutable file cannot be unlinked or renamed, but the folder holding it still can be. The
    // old copy can therefore be moved out of the way yet not deleted.
    chattr("+i", target / "stuck.txt");

    EXPECT_TRUE(swapStagedIntoPlace(staged, target, {}));
    EXPECT_EQ(readFile(target / "new.txt"), "new");
    EXPECT_EQ(readFile(dir.path() / "staging/Comp.app.locked-1/stuck.txt"), "old");
    // Without this the temporary folder could not be deleted either.
    chattr("-i", dir.path() / "staging/Comp.app.locked-1/stuck.txt");
}

// The payload cannot be moved (immutable), so every attempt fails: after the 10 s of retries the old
// copy must still be in place, whole.
TEST_P(SwapTest, SwapThatKeepsFailingLeavesTheOldCopyWorking)
{
    if (!canMakeImmutable())
        GTEST_SKIP() << "needs root to set the immutable attribute";
    const auto staged = dir.path() / "staging/Comp";
    const auto target = dir.path() / "components/Comp";
    writeFile(staged / "new.txt", "new");
    writeFile(target / "old.txt", "old");
    // The flag is on the folder itself here, so renaming the staged payload fails on each attempt.
    chattr("+i", staged);

    int attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(swapStagedIntoPlace(staged, target, [&] { ++attempts; }));
    const auto took = std::chrono::steady_clock::now() - start;
    chattr("-i", staged);

    EXPECT_GE(took, std::chrono::seconds(10));
    // 10 s at 250 ms apart allow about 40 attempts; 30 leaves room for attempts that take time
    // themselves.
    EXPECT_GE(attempts, 30);
    EXPECT_EQ(readFile(target / "old.txt"), "old");
    EXPECT_EQ(siblings(dir.path() / "components"), std::vector<std::string>{"Comp"});
}

// Kills the swap helper at random moments and does what the next start does before it looks at the
// component. Returns how many rounds left a copy from another file system behind before that.
int killMidSwapRounds(const fs::path& dir, bool withoutExchange, const fs::path& otherFileSystem)
{
    const std::string helper = SWAP_HELPER_PATH;
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // scheduling.
    std::mt19937 random(1234);
    int incomingLeft = 0;
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto root = dir / std::to_string(round);
        fs::create_directories(root);
        // A count far beyond what the helper can swap before the kill, so that it is still at work
        // when the signal comes.
        std::vector<std::string> args = {helper, root.string(), "100000"};
        if (withoutExchange)
            args.push_back("--no-exchange");
        if (!otherFileSystem.empty())
            args.insert(args.end(), {"--staging-in", (otherFileSystem / std::to_string(round)).string()});
        // These pointers refer to the strings in args, which must not change or go away before the
        // spawn. The closing null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // Wait for the first version, then let it swap for a while before killing it.
        while (!fs::exists(root / "Comp"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gives 5 to 44 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the helper and makes sure that it has ended before the folder is inspected.
        waitpid(pid, &status, 0);

        // Counted before the recovery runs, since the recovery deletes this copy.
        incomingLeft += fs::exists(root / ".Comp.ostrel-incoming");
        restoreInterruptedSwaps(root);
        EXPECT_TRUE(fs::is_directory(root / "Comp"));
        // The helper writes the version number into all 20 parts, so version 17 must read "17" in
        // each; a difference would mean a mix of two versions.
        const std::string version = readFile(root / "Comp/part0");
        for (int f = 1; f < 20; ++f)
            EXPECT_EQ(readFile(root / "Comp" / ("part" + std::to_string(f))), version);
        // The staging folder is left out because a killed helper may rightly leave a half-written
        // version there.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename() != "staging")
                left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"Comp"});
    }
    return incomingLeft;
}

TEST_P(SwapTest, KilledMidSwapNeverLeavesTheComponentMissing)
{
    // The empty path keeps staging inside the round's own folder, on the same file system as the
    // component.
    killMidSwapRounds(dir.path(), GetParam(), {});
}

// The payload is copied beside the component first; a kill during or after that copy leaves the
// copy, which the next start removes.
TEST_P(SwapTest, KilledMidSwapFromAnotherFileSystemLeavesNothingBehind)
{
    // Two paths with equal st_dev are on one file system, where a rename would do and no copy
    // would be made.
    struct stat here, shm;
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    const auto other = fs::path("/dev/shm") / ("swap-" + dir.path().filename().string());
    // At least one round must have been cut short with a copy present, or the removal of such
    // copies would go untested.
    EXPECT_GT(killMidSwapRounds(dir.path(), GetParam(), other), 0) << "no kill landed during a copy";
    fs::remove_all(other);
}

INSTANTIATE_TEST_SUITE_P(Modes, SwapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RenameAside" : "Exchange"; });

TEST(StagedPayload, FindsThePayloadForTheTarget)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> staged; // entries of the staging folder ("/" at the end: a folder)
        std::string target;
        std::string payload; // relative to the staging folder; "." the folder itself; "" none
    };
    // With two bundles, neither is named C.app and both share its extension, so the choice is
    // ambiguous and nothing is returned.
    const std::vector<Case> cases = {
        {"plain folder", {"lib.so"}, "components/Comp", "."},
        {"only the marker", {".ostrel-installed.json"}, "components/Comp", ""},
        {"named bundle", {"Foo.app/", "Other.app/"}, "Apps/Foo.app", "Foo.app"},
        {"single bundle of another name", {"Foo 2.app/", "readme.txt"}, "Apps/Foo.app", "Foo 2.app"},
        {"two bundles", {"A.app/", "B.app/"}, "Apps/C.app", ""},
        {"no bundle", {"readme.txt"}, "Apps/C.app", ""},
        {"plug-in file", {"Synth.clap"}, "clap/Synth.clap", "Synth.clap"},
    };
    for (const auto& c : cases)
    {
        kesp::Testing::TemporaryFolder dir;
        const auto staging = dir.path() / "staging";
        fs::create_directories(staging);
        for (const auto& entry : c.staged)
            if (entry.back() == '/')
                fs::create_directories(staging / entry);
            else
                writeFile(staging / entry, "x");
        // The target is never created, so the lookup has to work from its name alone.
        const auto payload = stagedPayloadFor(staging, dir.path() / c.target);
        const fs::path expected = c.payload.empty()  ? fs::path()
                                  : c.payload == "." ? staging
                                                     : staging / c.payload;
        EXPECT_EQ(payload, expected) << c.label;
    }
}

TEST(StagedPayload, PayloadBundleExtensionsAreExact)
{
    for (const char* yes : {"X.app", "X.vst3", "X.clap", "X.component", "X.exe", "/a/b/Y Z.app"})
        EXPECT_TRUE(isPayloadBundle(yes)) << yes;
    // The standard library sees ".app" as a name without extension, and "X.app/" as a path with an
    // empty last component, so neither has one to match.
    for (const char* no : {"X.noindex", "X.APP", "X", ".app", "X.app/", "X.app.zip"})
        EXPECT_FALSE(isPayloadBundle(no)) << no;
}

} // namespace
} // namespace Ostrel::Packager
