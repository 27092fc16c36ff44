/*
 * Plants links and wrongly owned or writable folders on the way to the install folder, runs the
 * install steps against them and compares a snapshot of another user's folder before and after. A
 * second test runs the copy and swap in root's own folders, with links in both the new and the old
 * install, and a third checks that a copy is refused for a pipe. RootSteps supplies the victim
 * folder and the request; the tests change owners, so they need root's privileges.
 */
#include "ostrel/install/root_folder.h"

#include "ostrel/install/elevated_testing.h"
#include "ostrel/install/service.h"
#include "quor/json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

// A bare user number is enough, as changing an owner doesn't need an account to exist.
constexpr unsigned stranger = 4242;

// Everything below a folder: each path with its kind, owner, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    // The iterator doesn't enter linked folders by default, so a link is recorded as itself and a
    // loop of links can't trap it.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    {
        struct stat status{};
        ::lstat(it->path().c_str(), &status);
        // The mode is the whole st_mode in decimal, file type included, so an entry replaced by
        // one of another kind also shows up as a difference.
        std::string what = std::to_string(status.st_uid) + " " + std::to_string(status.st_mode);
        if (it->is_symlink())
            what += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            what += " " + kesp::Files::readFile(it->path().string());
        entries[fs::relative(it->path(), folder).string()] = what;
    }
    return entries;
}

class RootSteps : public Testing::ElevatedFixture
{
protected:
    fs::path victim() const { return dir() / "victim"; }

    // Another user's folder, holding what root's steps would act on if they were led there: an earlier
    // install, one moved aside and a private copy folder.
    void makeVictim(unsigned owner = stranger)
    {
        // The names are those the steps look for, so a step led in here would find something to
        // replace, roll back or remove.
        for (const char* name : {"Echo.app/v", "Echo.app.rollback/v", ".local.ostrel.installhelper-abcdef/v"})
            write(victim() / name, "victim's");
        for (const auto& entry : fs::recursive_directory_iterator(victim()))
            ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0);
        // The folder itself comes separately, since the iterator yields only what lies below it.
        ASSERT_EQ(::chown(victim().c_str(), owner, owner), 0);
    }

    // A request from root for a signed bundle; refused before anything would check its signature.
    std::string installRequest()
    {
        const auto bundle = signedBundle(stage() / "Echo.app", team, "new");
        // The hash stays empty because the payload is a bundle, which verifyPayload accepts only
        // without one.
        PrivilegedInstall request{PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}};
        return Quor::toJsonText(request);
    }
};

TEST_F(RootSteps, ALinkOrAFolderOthersMayChangeOnTheWayRefusesEveryStepAndChangesNothingElsewhere)
{
    const auto applications = privilegedRootFolder(PrivilegedRoot::applications);
    ASSERT_EQ(applications, prefix() / "opt/Ostrel/Applications");
    // Ordered from the outermost folder inwards, so that the loop can make all those before the
    // planted one.
    const fs::path components[] = {prefix(), prefix() / "opt", prefix() / "opt/Ostrel", applications};

    struct Plant
    {
        const char* name;
        std::function<void(const fs::path& at)> make;
        unsigned victimOwner = stranger;
    };
    const auto link = [&](const fs::path& at)
    {
        fs::create_directory_symlink(victim(), at);
        // lchown changes the link's owner; chown would follow it and change the victim folder
        // instead.
        ASSERT_EQ(::lchown(at.c_str(), stranger, stranger), 0);
    };
    const Plant plants[] = {
        {"another user's link to their folder", link},
        // Root's own folder elsewhere, reached through the link, must not become the install's.
        {"another user's link to a folder of root's", link, 0},
        {"another user's folder",
         [&](const fs::path& at)
         {
             fs::create_directories(at);
             ASSERT_EQ(::chown(at.c_str(), stranger, stranger), 0);
         }},
        {"root's folder writable by all",
         [&](const fs::path& at)
         {
             fs::create_directories(at);
             // Set explicitly because the umask would trim the mode at creation. Without the
             // sticky bit, 0777 must be refused.
             fs::permissions(at, fs::perms(0777));
         }},
        {"root's folder writable by its group",
         [&](const fs::path& at)
         {
             fs::create_directories(at);
             fs::permissions(at, fs::perms(0775));
         }},
    };
    struct Step
    {
        const char* name;
        std::function<bool()> run;
    };
    // Each step returns whether it succeeded, so one expectation of false serves them all.
    const Step steps[] = {
        {"make the folder", [&] { return bool(openRootFolder(applications, FolderCreation::create)); }},
        {"open the folder", [&] { return bool(openRootFolder(applications, FolderCreation::none)); }},
        {"check the folder", [&] { return onlyRootCanChange(applications); }},
        {"copy, verify and swap",
         [&] { return handleHelperCommand("install", installRequest(), {0}).ok; }},
        {"move into place",
         [&]
         {
             write(stage() / "new/v", "new");
             return moveIntoPlace(stage() / "new", applications / "Echo.app").ok;
         }},
        {"roll back and remove",
         [&]
         {
             recoverInterruptedInstalls();
             // Through a link at the last component both names exist, as the victim holds them,
             // and the result is false only while the rollback is untouched. In a planted folder
             // Echo.app is absent.
             return fs::exists(applications / "Echo.app") && !fs::exists(applications / "Echo.app.rollback");
         }},
    };
    // Four places, five plants and six steps give 120 runs, each built afresh so that no run sees
    // what another left.
    for (std::size_t at = 0; at < std::size(components); ++at)
        for (const auto& plant : plants)
            for (const auto& step : steps)
            {
                SCOPED_TRACE(components[at].string() + ": " + plant.name + ": " + step.name);
                fs::remove_all(victim());
                // remove_all deletes a link and not what it points to, so a link planted in the
                // previous run goes without harm to the victim.
                fs::remove_all(prefix());
                fs::remove_all(stage());
                fs::create_directories(stage());
                makeVictim(plant.victimOwner);
                // Taken after the owners are set and before the step runs, so any difference comes
                // from the plant or the step.
                const auto before = snapshot(victim());
                // Folders before the planted one are root's own, which makes the plant the first
                // thing on the way that can be refused.
                for (std::size_t made = 0; made < at; ++made)
                    fs::create_directories(components[made]);
                plant.make(components[at]);

                EXPECT_FALSE(step.run());
                EXPECT_EQ(snapshot(victim()), before);
                // Through a link, Echo.app may be the victim's own and rightly exist; the snapshot
                // covers that case.
                if (!fs::is_symlink(components[at]))
                {
                    EXPECT_FALSE(fs::exists(applications / "Echo.app"));
                }
            }
}

TEST_F(RootSteps, TheSameStepsInRootsOwnFoldersInstallAndLeaveLinksAsLinks)
{
    fs::create_directories(victim());
    makeVictim();
    const auto before = snapshot(victim());
    const auto applications = privilegedRootFolder(PrivilegedRoot::applications);

    // Links inside the payload and inside the earlier install point at the victim's files: copying,
    // owning, swapping and removing must touch the links alone.
    const auto payload = stage() / "new";
    write(payload / "v", "new");
    fs::create_symlink(victim() / "Echo.app/v", payload / "theirs");
    fs::create_directory_symlink(victim(), payload / "their-folder");
    ASSERT_EQ(::chown((payload / "v").c_str(), stranger, stranger), 0);
    // Follows the chown because changing an owner can clear the set-id bits, and the copy must
    // have some to drop.
    fs::permissions(payload / "v", fs::perms(06777));
    // This earlier install makes moveIntoPlace replace something; its link must be removed without
    // emptying the folder behind it.
    write(applications / "Echo.app/v", "old");
    fs::create_directory_symlink(victim() / "Echo.app", applications / "Echo.app/old-link");

    // The daemon's steps: a private copy beside the root folder, then the swap.
    const auto parent = openRootFolder(applications.parent_path(), FolderCreation::none);
    const auto folder = openRootFolder(applications, FolderCreation::none);
    // copyInto takes an open descriptor, so the payload's path plays no part once this line has
    // run.
    Descriptor source(::open(payload.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(parent && folder && source);
    ASSERT_TRUE(copyInto(source.get(), parent.get(), "copy"));
    const auto result = moveIntoPlace(parent.get(), "copy", folder.get(), "Echo.app");
    ASSERT_TRUE(result.ok) << result.error;
    // The old install holds this name after a swap of names, so its absence also shows that the
    // old one was removed.
    EXPECT_FALSE(fs::exists(applications.parent_path() / "copy"));
    EXPECT_EQ(read(applications / "Echo.app/v"), "new");
    // The target text must be unchanged: a followed link would have left a regular file here, and
    // read_symlink would throw.
    EXPECT_EQ(fs::read_symlink(applications / "Echo.app/theirs"), victim() / "Echo.app/v");
    struct stat status{};
    ASSERT_EQ(::lstat((applications / "Echo.app/v").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // No write access for others and no set-id bits survive.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // lstat looks at the link itself; stat would report the owner of the victim's file.
    ASSERT_EQ(::lstat((applications / "Echo.app/theirs").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // Covers owner, mode and content, so a chown or chmod that went through a link would be
    // noticed too.
    EXPECT_EQ(snapshot(victim()), before);
    EXPECT_FALSE(fs::exists(applications / "Echo.app.rollback"));
}

TEST(RootFolderCopy, RefusesWhatIsNeitherFileFolderNorLink)
{
    kesp::Testing::TemporaryFolder folder;
    const auto tree = folder.path() / "tree";
    fs::create_directories(tree / "inner");
    // The pipe sits one level down, so "copy" and "copy/inner" are already made when the copy
    // reaches it.
    ASSERT_EQ(::mkfifo((tree / "inner/pipe").c_str(), 0644), 0);
    Descriptor source(::open(tree.c_str(), O_RDONLY | O_DIRECTORY));
    Descriptor target(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_FALSE(copyInto(source.get(), target.get(), "copy"));
    // A refused copy leaves its beginnings behind, and the caller clears them with removeTree as
    // done here.
    EXPECT_TRUE(removeTree(target.get(), "copy"));
    EXPECT_FALSE(fs::exists(folder.path() / "copy"));
}

} // namespace
} // namespace ostrel::install
