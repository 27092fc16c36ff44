#include "kesp/ipc/named_lock.h"

#include "kesp/core/environment.h"
#include "kesp/ipc/ipc_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    explicit OtherHolder(const std::string& path)
        : flock_({"flock", "-x", path, "-c", "echo held; exec cat >/dev/null"}),
          holds_(flock_.readLine() == "held")
    {
    }

    bool holds() const { return holds_; }
    void release()
    {
        flock_.closeInput();
        flock_.wait();
        holds_ = false;
    }

private:
    Testing::ChildProcess flock_;
    bool holds_;
};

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
    NamedLock lock(Testing::uniqueName("contended"));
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
    std::string name = Testing::uniqueName("held");
    NamedLock lock(name);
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

} // namespace
} // namespace kesp::IPC
