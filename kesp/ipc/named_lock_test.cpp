/*
 * Exercises the lock against real files and real processes, because a conflict inside one process
 * cannot show what another process sees. Contention comes from the flock command, kept running by
 * OtherHolder or tried once by tryFromOtherProcess, and from a peer program that takes a lock by
 * name. The two tests that inspect the lock folder point XDG_DATA_HOME at a temporary folder and
 * put the old value back at the end. Scopes matter: a guard lets go when its block closes, and
 * checks after the block rely on that.
 */
#include "kesp/ipc/named_lock.h"

#include "kesp/core/environment.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kesp::IPC
{
namespace
{

using namespace std::chrono_literals;

// flock(1) holding the lock file in another process until its standard input closes.
class OtherHolder
{
public:
    // The shell prints "held" only after flock has the lock, so reading that line blocks until the
    // lock is taken; cat then keeps the process alive until its input closes.
    explicit OtherHolder(const std::string& path)
        : flock_({"flock", "-x", path, "-c", "echo held; exec cat >/dev/null"}),
          holds_(flock_.readLine() == "held")
    {
    }

    bool holds() const { return holds_; }
    void release()
    {
        // Waiting for the exit after closing the input means the lock is free once this returns.
        flock_.closeInput();
        flock_.wait();
        holds_ = false;
    }

private:
    // Declared before holds_, because members are initialised in this order and holds_ reads from
    // the process.
    kesp::Testing::ChildProcess flock_;
    bool holds_;
};

// Gives 0 when the lock could be taken, in which case it is dropped at once, and 1 when somebody
// holds it, which is what flock -n exits with on a conflict.
int tryFromOtherProcess(const std::string& path)
{
    std::string command = "flock -n -x '" + path + "' true";
    return WEXITSTATUS(std::system(command.c_str()));
}

TEST(NamedLock, LockFileSitsFlatInTheLocksFolderUnderApplicationSupport)
{
    char folder[] = "/tmp/kesp-lock-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    std::string previous = kesp::getEnvironmentVariableOrEmpty("XDG_DATA_HOME");
    kesp::setEnvironmentVariable("XDG_DATA_HOME", folder);
    {
        // Slashes and spaces both become underscores, so a name that looks like a path makes no
        // subfolders.
        NamedLock lock("kesp test/" + std::to_string(::getpid()) + "/a b");
        std::string expected =
            std::string(folder) + "/kesp/Locks/kesp_test_" + std::to_string(::getpid()) + "_a_b.lock";
        EXPECT_EQ(lock.path(), expected);
        EXPECT_TRUE(std::filesystem::is_regular_file(expected));
        EXPECT_EQ(std::filesystem::status(expected).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    kesp::setEnvironmentVariable("XDG_DATA_HOME", previous);
    std::filesystem::remove_all(folder);
}

TEST(NamedLock, LockFolderAndLockFilesMustBeTheUsersOwn)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to plant files of another user";
    kesp::Testing::TemporaryFolder data;
    kesp::Testing::TemporaryFolder elsewhere;
    std::string previous = kesp::getEnvironmentVariableOrEmpty("XDG_DATA_HOME");
    kesp::setEnvironmentVariable("XDG_DATA_HOME", data.path().string());
    std::string folder = data / "kesp/Locks";
    std::string lockFile = folder + "/planted.lock";
    std::string victim = elsewhere / "victim";
    std::string notOwnFolder = "'" + folder + "' is not a directory owned by this user";
    constexpr uid_t kOtherUser = 65534;
    struct Case
    {
        const char* what;
        // Returns 0 when the planting worked: each call gives 0 or -1, so one failure makes the
        // sum negative.
        std::function<int()> plant;
        // Empty when the lock is made.
        std::string refusal;
    } cases[] = {
        {"folder is a link", [&] { return ::symlink(elsewhere.path().c_str(), folder.c_str()); },
         notOwnFolder},
        {"folder is a plain file", [&] { return ::close(::open(folder.c_str(), O_CREAT | O_WRONLY, 0600)); },
         notOwnFolder},
        {"folder of another user",
         [&] { return ::mkdir(folder.c_str(), 0700) + ::chown(folder.c_str(), kOtherUser, kOtherUser); },
         notOwnFolder},
        {"the user's folder open to all",
         [&] { return ::mkdir(folder.c_str(), 0777) + ::chmod(folder.c_str(), 0777); }, ""},
        {"lock file is a link",
         [&] { return ::mkdir(folder.c_str(), 0700) + ::symlink(victim.c_str(), lockFile.c_str()); },
         "cannot open lock file '" + lockFile + "': Too many levels of symbolic links"},
        {"lock file of another user",
         [&]
         {
             // Root can open this file despite its owner and mode, so the refusal comes from the
             // owner check after the open.
             return ::mkdir(folder.c_str(), 0700) +
                    ::close(::open(lockFile.c_str(), O_CREAT | O_WRONLY, 0600)) +
                    ::chown(lockFile.c_str(), kOtherUser, kOtherUser);
         },
         "lock file '" + lockFile + "' is not a file owned by this user"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts with kesp present and Locks absent, so the planted entry is what the
        // constructor finds.
        std::filesystem::remove_all(data / "kesp");
        ASSERT_EQ(::mkdir((data / "kesp").c_str(), 0755), 0);
        ASSERT_EQ(c.plant(), 0);
        std::string refusal;
        try
        {
            NamedLock lock("planted");
            NamedLock::Guard guard(lock, kesp::Time::MS(0));
            EXPECT_TRUE(guard.isHeld());
        }
        catch (const Error& error)
        {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_FALSE(std::filesystem::exists(victim)) << "nothing was created through a link";
        struct stat status
        {
        };
        // The 0777 folder is accepted because this user owns it, but it must come out narrowed to
        // 0700.
        if (c.refusal.empty())
        {
            ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
    }
    kesp::setEnvironmentVariable("XDG_DATA_HOME", previous);
}

TEST(NamedLock, EmptyNameIsRefused)
{
    try
    {
        NamedLock lock("");
        FAIL() << "an empty lock name was accepted";
    }
    catch (const Error& error)
    {
        EXPECT_STREQ(error.what(), "lock name is empty");
    }
}

TEST(NamedLock, AnotherProcessHoldingTheFileMakesTheGuardWaitUntilReleased)
{
    NamedLock lock(kesp::Testing::uniqueName("contended"));
    OtherHolder other(lock.path());
    ASSERT_TRUE(other.holds());
    {
        auto started = std::chrono::steady_clock::now();
        NamedLock::Guard guard(lock, kesp::Time::MS(150));
        EXPECT_FALSE(guard.isHeld());
        EXPECT_GE(std::chrono::steady_clock::now() - started, 149ms)
            << "whole milliseconds, so up to one early";
        NamedLock::Guard once(lock, kesp::Time::MS(0));
        EXPECT_FALSE(once.isHeld());
    }
    // Lets go after 100 ms, well inside the 5000 ms below, so the guard normally fails at first
    // and succeeds on a later attempt.
    std::thread releaser(
        [&]
        {
            std::this_thread::sleep_for(100ms);
            other.release();
        });
    NamedLock::Guard guard(lock, kesp::Time::MS(5000));
    releaser.join();
    EXPECT_TRUE(guard.isHeld()) << "taken once the other process let go";
}

TEST(NamedLock, HeldGuardKeepsOtherProcessesAndOtherGuardsOut)
{
    std::string name = kesp::Testing::uniqueName("held");
    NamedLock lock(name);
    // Opens the same file a second time; flock() treats separate opens as rivals even within one
    // process, so this object is kept out by the file lock and not by the flag.
    NamedLock sameNameElsewhere(name);
    {
        NamedLock::Guard guard(lock, kesp::Time::MS(0));
        ASSERT_TRUE(guard.isHeld());
        EXPECT_EQ(tryFromOtherProcess(lock.path()), 1);
        NamedLock::Guard secondOnSameObject(lock, kesp::Time::MS(60));
        EXPECT_FALSE(secondOnSameObject.isHeld()) << "the in-process flag excludes what flock would not";
        NamedLock::Guard secondObject(sameNameElsewhere, kesp::Time::MS(0));
        EXPECT_FALSE(secondObject.isHeld());
    }
    EXPECT_EQ(tryFromOtherProcess(lock.path()), 0) << "released when the guard went";
    NamedLock::Guard again(lock, kesp::Time::MS(0));
    EXPECT_TRUE(again.isHeld());
}

TEST(NamedLock, NamesLongerThanAFileNameKeepAReadableStartAndStayApart)
{
    // These two share their first 4,014 bytes, so after the 200-byte cut only the hash can
    // separate them.
    std::string longPath = "/home/someone/" + std::string(4000, 'd') + "/store.json";
    std::string otherEnd = "/home/someone/" + std::string(4000, 'd') + "/other.json";
    struct Case
    {
        const char* what;
        std::string name;
        // The whole file name, or, for a name too long for one, the readable start before the hash.
        std::string expected;
        bool hashed;
    } cases[] = {
        {"short name unchanged", "local.ostrel.hub.gate.channel", "local.ostrel.hub.gate.channel.lock",
         false},
        {"longest that fits", std::string(250, 'n'), std::string(250, 'n') + ".lock", false},
        {"one byte more", std::string(251, 'n'), std::string(200, 'n'), true},
        {"path of 4,000 bytes", longPath, "_home_someone_" + std::string(186, 'd'), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string file = lockFileName(c.name);
        EXPECT_LE(file.size(), 255u);
        if (!c.hashed)
            EXPECT_EQ(file, c.expected);
        else
        {
            // 200 readable bytes, a dash at 200 and 16 hex digits from 201 to 216 put the suffix
            // at 217 and the end at 222.
            EXPECT_EQ(file.substr(0, 200), c.expected);
            EXPECT_EQ(file.substr(200, 1), "-");
            EXPECT_EQ(file.substr(217), ".lock");
            EXPECT_EQ(file.size(), 222u) << file;
        }
    }
    EXPECT_NE(lockFileName(longPath), lockFileName(otherEnd)) << "names that differ only past the prefix";
    // Both keep the same 200 bytes of 'n'; the hash covers the whole name, so one more byte
    // changes it.
    EXPECT_NE(lockFileName(std::string(251, 'n')), lockFileName(std::string(252, 'n')));
}

TEST(NamedLock, LockNamedByALongPathIsTakenHeldAndReleasedAcrossProcesses)
{
    std::string name = "/var/lib/" + kesp::Testing::uniqueName("long") + "/";
    while (name.size() < 4000)
        name += "deeper/";
    // Whole "deeper/" steps can overshoot by up to 6 bytes; the cut makes it 4,000 exactly.
    name.resize(4000);
    NamedLock lock(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(lock.path()));

    // The peer gets the name and not the path, so both processes must derive the same hashed file
    // name for the locks to collide.
    kesp::Testing::ChildProcess other({KESP_IPC_RPC_PEER_PATH, "lock", name, "0"});
    ASSERT_EQ(other.readLine(), "held");
    {
        NamedLock::Guard guard(lock, kesp::Time::MS(0));
        EXPECT_FALSE(guard.isHeld()) << "the other process holds it";
    }
    other.closeInput();
    EXPECT_EQ(other.wait(), 0);
    NamedLock::Guard guard(lock, kesp::Time::MS(2000));
    ASSERT_TRUE(guard.isHeld()) << "released when the other process let go";

    // The guard above is still in scope, so a newcomer has to report failure.
    kesp::Testing::ChildProcess late({KESP_IPC_RPC_PEER_PATH, "lock", name, "0"});
    EXPECT_EQ(late.readLine(), "not held");
}

} // namespace
} // namespace kesp::IPC
