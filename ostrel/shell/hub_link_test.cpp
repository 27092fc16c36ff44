/*
 * Runs the client functions against a child process that plays the hub in a chosen mode, and
 * checks both the returned bool and the line the child prints for a request it received. The
 * fixture points the channel variable at a name of its own, which the client reads and the child
 * is given, so the two meet there. Elapsed times show which waits were really entered.
 */
#include "ostrel/shell/hub_link.h"

#include "kesp/core/environment.h"
#include "kesp/ipc/channel.h"
#include "kesp/testing/child_process.h"

#include "ostrel/shell/shell_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrel::gate_ipc
{
namespace
{

using Clock = std::chrono::steady_clock;

// A hub stand-in on this test's own gate channel.
class HubLinkTest : public ::testing::Test
{
protected:
    HubLinkTest() { kesp::setEnvironmentVariable("OSTREL_HUB_GATE_CHANNEL", channel); }
    ~HubLinkTest() override { ::unsetenv("OSTREL_HUB_GATE_CHANNEL"); }

    std::unique_ptr<kesp::Testing::ChildProcess> startHub(const std::string& mode)
    {
        return Ostrel::Testing::startGatePeer(channel, mode);
    }

    static double secondsSince(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Initialised before the constructor's body runs, which already puts it in the environment.
    std::string channel = kesp::Testing::uniqueName("gate");
};

TEST(HubLinkChannel, FollowsTheVariableOnlyWhenItHoldsAName)
{
    kesp::setEnvironmentVariable("OSTREL_HUB_GATE_CHANNEL", "");
    EXPECT_EQ(channelName(), "local.ostrel.hub.gate");
    kesp::setEnvironmentVariable("OSTREL_HUB_GATE_CHANNEL", "test.gate");
    EXPECT_EQ(channelName(), "test.gate");
    ::unsetenv("OSTREL_HUB_GATE_CHANNEL");
    EXPECT_EQ(channelName(), "local.ostrel.hub.gate");
}

TEST_F(HubLinkTest, WithNoHubNothingIsServingAndCloseIsQuick)
{
    EXPECT_FALSE(hubIsServing());
    EXPECT_FALSE(surfaceHub());
    const auto start = Clock::now();
    EXPECT_TRUE(closeServingHubForUpdate());
    // Less than the 5 s poll time, so the polls cannot have run to their end.
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(terminateProcessesRunningUnder("/opt/anything"));
}

// What a hub that ended without removing its socket leaves behind is no hub.
TEST_F(HubLinkTest, SocketLeftByAnEndedHubIsNotServing)
{
    // Has to be the path the client itself derives from the channel name, or the test would pass
    // just because no file is there.
    const std::string path = kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(channel), true);
    int orphan = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Bound but never listened on: closing the descriptor leaves the file in place, and connecting
    // to it is refused.
    ASSERT_EQ(::bind(orphan, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(orphan);
    EXPECT_FALSE(hubIsServing());
    EXPECT_FALSE(surfaceHub());
    ::unlink(path.c_str());
}

TEST_F(HubLinkTest, AnsweringHubSurfacesAndTakesLinks)
{
    auto hub = startHub("answer");
    EXPECT_TRUE(hubIsServing());
    EXPECT_TRUE(surfaceHub());
    // A default-constructed JSON value travels as null, which the child prints after the command.
    EXPECT_EQ(hub->readLine(), "got surface null");
    EXPECT_TRUE(sendUrlToHub("ostrel://apps/synth"));
    EXPECT_EQ(hub->readLine(), R"(got openUrl {"url": "ostrel://apps/synth"})");
    // An empty link opens no connection: the next request the hub sees is the surface after it.
    EXPECT_FALSE(sendUrlToHub(""));
    EXPECT_TRUE(surfaceHub());
    EXPECT_EQ(hub->readLine(), "got surface null");
}

TEST_F(HubLinkTest, ErrorReplyAndSilenceGiveFalse)
{
    {
        // The inner scope ends this child before the silent one takes over the same channel.
        auto hub = startHub("error");
        EXPECT_FALSE(surfaceHub());
        EXPECT_EQ(hub->readLine(), "got surface null");
    }
    auto hub = startHub("silent");
    const auto start = Clock::now();
    EXPECT_FALSE(surfaceHub());
    // The reply is waited for up to 1 s; 0.9 leaves some slack for timer rounding.
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_EQ(hub->readLine(), "got surface null");
}

TEST_F(HubLinkTest, HubThatQuitsAfterReplyingIsClosed)
{
    auto hub = startHub("quit");
    EXPECT_TRUE(closeServingHubForUpdate());
    EXPECT_EQ(hub->readLine(), "got shutdownForUpdate null");
    EXPECT_FALSE(hubIsServing());
}

TEST_F(HubLinkTest, HubThatKeepsServingIsReportedAfterThePolls)
{
    auto hub = startHub("answer");
    const auto start = Clock::now();
    EXPECT_FALSE(closeServingHubForUpdate());
    // This hub acknowledges the request yet goes on serving. The full poll time must pass, which
    // shows that an acknowledgement alone is not taken as closed.
    EXPECT_GE(secondsSince(start), 5.0);
    EXPECT_EQ(hub->readLine(), "got shutdownForUpdate null");
}

} // namespace
} // namespace ostrel::gate_ipc
