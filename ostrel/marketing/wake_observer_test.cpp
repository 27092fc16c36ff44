#include "ostrel/marketing/wake_observer.h"

#include "ostrel/analytics/log_testing.h"
#include "ostrel/core/environment_testing.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/mock_logind.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

namespace ostrel::marketing
{
namespace
{

using kesp::Testing::pumpUntil;

// A private system bus with logind stood in; the variable is put back when the test ends.
struct Wake : ::testing::Test
{
    Ostrel::Testing::ScopedVariable bus{"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt};
    kesp::Testing::MockLogind logind;
};

TEST_F(Wake, EachWakeCallsOnceAndGoingToSleepNever)
{
    int wakes = 0;
    WakeObserver observer([&] { ++wakes; });
    ASSERT_TRUE(pumpUntil([&] { return observer.isWatching(); }));

    logind.announceSleep(true);
    logind.announceSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return wakes >= 1; }));
    logind.announceSleep(true);
    logind.announceSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return wakes >= 2; }));
    // Signals of one sender arrive in order: had either "true" called, the count would be ahead.
    EXPECT_EQ(wakes, 2);
}

TEST_F(Wake, OnlyLogindItselfCounts)
{
    int wakes = 0;
    WakeObserver observer([&] { ++wakes; });
    ASSERT_TRUE(pumpUntil([&] { return observer.isWatching(); }));

    kesp::Testing::ChildProcess stranger({"gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1",
                                          "--signal", "org.freedesktop.login1.Manager.PrepareForSleep", "false"});
    stranger.closeInput();
    ASSERT_EQ(stranger.wait(), 0);
    logind.announceSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return wakes >= 1; }));
    // The stranger's signal left first, so it would have been counted first.
    EXPECT_EQ(wakes, 1);
}

TEST_F(Wake, NothingIsCalledAfterDestruction)
{
    int gone = 0;
    int alive = 0;
    auto early = std::make_unique<WakeObserver>([&] { ++gone; });
    ASSERT_TRUE(pumpUntil([&] { return early->isWatching(); }));
    early.reset();
    WakeObserver later([&] { ++alive; });
    ASSERT_TRUE(pumpUntil([&] { return later.isWatching(); }));

    logind.announceSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return alive == 1; }));
    EXPECT_EQ(gone, 0);
}

// The connection is made after the observer has gone; a wake that comes later reaches only the living.
TEST_F(Wake, DestroyedWhileConnectingNeverCalls)
{
    int gone = 0;
    int alive = 0;
    {
        WakeObserver early([&] { ++gone; });
        EXPECT_FALSE(early.isWatching());
    }
    WakeObserver later([&] { ++alive; });
    ASSERT_TRUE(pumpUntil([&] { return later.isWatching(); }));

    logind.announceSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return alive == 1; }));
    EXPECT_EQ(gone, 0);
}

TEST(WakeWithoutBus, IsBuiltLogsOnceAndNeverCalls)
{
    kesp::Testing::TemporaryFolder folder;
    Ostrel::Testing::ScopedVariable bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-bus")};
    analytics::Testing::LogFile log;
    int wakes = 0;
    {
        WakeObserver observer([&] { ++wakes; });
        ASSERT_TRUE(pumpUntil([&] { return log.contains("[marketing] "); }));
        EXPECT_FALSE(observer.isWatching());
    }
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count("[marketing] "), 1) << log.text();
    EXPECT_EQ(wakes, 0);
}

// The failed connection of an observer already gone is its own business: no line, no call.
TEST(WakeWithoutBus, DestroyedWhileConnectingLogsNothing)
{
    kesp::Testing::TemporaryFolder folder;
    Ostrel::Testing::ScopedVariable bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-bus")};
    analytics::Testing::LogFile log;
    int wakes = 0;
    {
        WakeObserver observer([&] { ++wakes; });
        EXPECT_FALSE(observer.isWatching());
    }
    // A second observer, kept until its own failure is logged: by then the first one's has come too.
    {
        WakeObserver witness([] {});
        ASSERT_TRUE(pumpUntil([&] { return log.contains("[marketing] "); }));
    }
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count("[marketing] "), 1) << log.text();
    EXPECT_EQ(wakes, 0);
}

} // namespace
} // namespace ostrel::marketing
