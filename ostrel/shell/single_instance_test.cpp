/*
 * Checks the environment settings in this process and the claim itself mostly between real
 * processes. Those tests start a driver program in the role "first" or "second", steer it by lines
 * such as "ready" and "claim", and compare what it prints. Closing a driver's input lets it
 * finish, and each test takes a unique name so that claims do not collide.
 */
#include "ostrel/shell/single_instance.h"

#include "kesp/testing/child_process.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/environment_testing.h"

#include <gtest/gtest.h>

#include <csignal>

namespace Ostrel
{
namespace
{

using kesp::Testing::ChildProcess;

// The next line a launch prints that is not a log line ("HH:MM:SS.mmm | text").
std::string said(ChildProcess& launch)
{
    // Log lines are skipped, but an empty line is returned as it is, so the loop also ends when
    // there is nothing left to read.
    for (;;)
    {
        auto line = launch.readLine();
        if (line.empty() || line.find(" | ") == std::string::npos)
            return line;
    }
}

ChildProcess launch(const std::string& name, const std::string& role)
{
    return ChildProcess({INSTANCE_DRIVER_PATH, name, role});
}

TEST(SingleInstanceSettings, ChannelNameAndEnforcement)
{
    const auto session = Apps::findCurrentLoginSessionId();
    // Built from the session found at run time, so the expected names hold both inside a login
    // session and without one.
    const std::string sessionPart = session != 0 ? ".session" + std::to_string(session) : "";
    struct Case
    {
        std::optional<std::string> suffix;
        std::string channel;
    };
    // An empty suffix must give the same name as an unset one, with no trailing dot.
    const Case cases[] = {
        {std::nullopt, "Foo" + sessionPart + ".instance"},
        {"", "Foo" + sessionPart + ".instance"},
        {"beta", "Foo" + sessionPart + ".instance.beta"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.suffix.value_or("unset"));
        Testing::ScopedVariable suffix("OSTREL_APP_INSTANCE_SUFFIX", c.suffix);
        EXPECT_EQ(instanceChannelName("Foo"), c.channel);
    }

    struct Enforced
    {
        std::optional<std::string> value;
        bool enforced;
    };
    // Covers the default for unset and empty, and shows that words for "no" count in different
    // letter cases.
    const Enforced enforcement[] = {{std::nullopt, true}, {"", true}, {"yes", true}, {"0", false},
                                    {"Off", false},       {"NO", false}};
    for (const auto& c : enforcement)
    {
        SCOPED_TRACE(c.value.value_or("unset"));
        Testing::ScopedVariable variable("OSTREL_SINGLE_INSTANCE", c.value);
        EXPECT_EQ(isSingleInstanceEnforced(), c.enforced);
    }
}

TEST(SingleInstanceSettings, LoginSessionIdComesFromDigitsOnly)
{
    // Where logind knows this process's session it decides; the variable is asked only otherwise.
    Testing::ScopedVariable probe("XDG_SESSION_ID", std::nullopt);
    if (Apps::findCurrentLoginSessionId() != 0)
        GTEST_SKIP() << "logind names this process's session";
    // The whole text has to be digits: "12a" gives 0 here, whereas the dial time-out would read 12
    // from it.
    const std::pair<std::string, int64_t> cases[] = {{"3", 3}, {"c2", 0}, {"", 0}, {"12a", 0}, {"-4", 0}};
    for (const auto& [value, id] : cases)
    {
        SCOPED_TRACE(value);
        Testing::ScopedVariable variable("XDG_SESSION_ID", value);
        EXPECT_EQ(Apps::findCurrentLoginSessionId(), id);
    }
}

TEST(SingleInstanceSettings, DialTimeoutReadsTheLeadingNumber)
{
    // strtoll skips leading blanks and stops at the first non-digit, hence 40 and 250. Twenty
    // nines exceed the 64-bit range and fall back to 1000, while -5 is kept and simply means no
    // waiting.
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {std::nullopt, 1000}, {"", 1000}, {"abc", 1000}, {"250x", 250}, {" 40", 40}, {"-5", -5},
        {"99999999999999999999", 1000}};
    for (const auto& [value, ms] : cases)
    {
        SCOPED_TRACE(value.value_or("unset"));
        Testing::ScopedVariable variable("OSTREL_APP_INSTANCE_DIAL_MS", value);
        EXPECT_EQ(instanceDialTimeout().count(), ms);
    }
}

TEST(SingleInstanceLaunches, SecondLaunchSurfacesTheFirst)
{
    const auto name = kesp::Testing::uniqueName("solo");
    auto first = launch(name, "first");
    EXPECT_EQ(said(first), "claimed " + std::to_string(first.pid()));
    // Ready before the second launch: the surface request is served at once.
    first.writeLine("ready");
    auto second = launch(name, "second");
    EXPECT_EQ(said(second), "surfaced");
    EXPECT_EQ(second.wait(), 0);
    // The second launch's own "surfaced" shows only that its calls were answered; this line shows
    // that the first one acted on the request.
    EXPECT_EQ(said(first), "surfaced");
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstanceLaunches, AFirstStillStartingSurfacesWhenReady)
{
    const auto name = kesp::Testing::uniqueName("starting");
    auto first = launch(name, "first");
    ASSERT_TRUE(said(first).starts_with("claimed "));
    auto second = launch(name, "second");
    // Reported although the first has not been told it is ready: surfaceRunningInstance returns
    // true once both calls are answered, whatever the surface reply says.
    EXPECT_EQ(said(second), "surfaced");
    EXPECT_EQ(second.wait(), 0);
    // Only now can the remembered request be honoured, so the next line from the first shows that
    // appIsReady picked it up.
    first.writeLine("ready");
    EXPECT_EQ(said(first), "surfaced");
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstanceLaunches, NoRunningInstanceMeansAlone)
{
    // Shortens the wait for a server that does not exist; set before the launch so that the driver
    // starts with it.
    Testing::ScopedVariable dial("OSTREL_APP_INSTANCE_DIAL_MS", "200");
    auto second = launch(kesp::Testing::uniqueName("nobody"), "second");
    EXPECT_EQ(said(second), "alone");
}

TEST(SingleInstanceLaunches, ClaimWhenFreeWaitsForTheFirstToGo)
{
    const auto name = kesp::Testing::uniqueName("heir");
    auto first = launch(name, "first");
    ASSERT_TRUE(said(first).starts_with("claimed "));
    // Also takes the role "first", so it tries to claim the name and fails while the other process
    // holds it.
    auto waiting = launch(name, "first");
    EXPECT_EQ(said(waiting), "unclaimed");
    waiting.writeLine("claim");
    // SIGKILL lets no destructor run, so the claim has to become free through the death of the
    // process alone.
    first.kill(SIGKILL);
    first.wait();
    EXPECT_EQ(said(waiting), "claimed");
    waiting.closeInput();
    EXPECT_EQ(waiting.wait(), 0);
}

TEST(SingleInstanceClaim, ZeroTimeoutAnswersWithoutAnAttempt)
{
    const auto name = kesp::Testing::uniqueName("zero");
    SingleInstance holder(name);
    ASSERT_TRUE(holder.isTheRunningInstance());
    // True even with no time to wait, because a guard that already holds the claim returns before
    // the deadline is looked at.
    EXPECT_TRUE(holder.claimWhenFree(kesp::Time::MS{0}));
    // A second guard is refused within the same process too; the error checked below comes from
    // the attempt its constructor makes.
    SingleInstance other(name);
    EXPECT_FALSE(other.isTheRunningInstance());
    EXPECT_NE(other.lastClaimError().find("already has a live server"), std::string::npos) << other.lastClaimError();
    // A deadline of zero has already passed when the loop first tests it, so the answer is false
    // without another try.
    EXPECT_FALSE(other.claimWhenFree(kesp::Time::MS{0}));
}

} // namespace
} // namespace Ostrel
