/*
 * Drives the client against a scripted python3 peer on a socket inside a temporary folder, so no
 * real daemon takes part. The fixture points the prefix and the socket path there through
 * environment variables, and each test adds what it needs: the daemon's file, a listener, or
 * neither. Where a peer listens, the blocking call runs on a second thread while the test thread
 * tells the peer what to receive, answer or close.
 */
#include "ostrel/install/client.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

// A prefix with a daemon file in place and a socket path of the test's own.
class HelperClient : public ::testing::Test
{
protected:
    // Both variables must be set before the first client call, and they are process-wide, so
    // TearDown clears them before the folder they point into goes away.
    void SetUp() override
    {
        ::setenv("OSTREL_SYSTEM_PREFIX", (folder.path() / "prefix").c_str(), 1);
        ::setenv("OSTREL_INSTALLHELPER_SOCKET", socket().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("OSTREL_SYSTEM_PREFIX");
        ::unsetenv("OSTREL_INSTALLHELPER_SOCKET");
    }
    // The content is arbitrary and never run: helperState asks only for a regular file at this
    // path.
    void installDaemonFile() { kesp::Files::writeFile(helperExecutablePath().string(), "daemon"); }
    std::string socket() const { return (folder.path() / "helper.sock").string(); }

    // A python3 peer listening where the daemon would, answering as the test tells it.
    std::unique_ptr<kesp::Testing::ChildProcess> listen()
    {
        auto peer = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"python3", KESP_IPC_RAW_PEER, "listen", socket()});
        // Waiting for this line keeps a test from connecting before the socket is bound, which
        // would fail like a missing daemon.
        EXPECT_EQ(peer->readLine(), "listening");
        return peer;
    }

    // GoogleTest builds a new fixture for each test, so a daemon file written by one test is not
    // there in the next.
    kesp::Testing::TemporaryFolder folder;
    const PrivilegedInstall request{PrivilegedRoot::vst3, "Echo.vst3", "/stage/Echo.vst3", "", {}};
};

// The error text tells this early return from a failed connection, which has the same failure
// value but another message.
TEST_F(HelperClient, WithoutTheDaemonFileNoConnectionIsMade)
{
    EXPECT_EQ(helperState(), HelperState::missing);
    const auto result = installPrivileged(request);
    EXPECT_EQ(Quor::toJsonText(result),
              R"({"error":"the Ostrel install helper is not installed","failure":"helperUnavailable","ok":false})");
}

TEST_F(HelperClient, NoListenerIsAConnectionFailure)
{
    installDaemonFile();
    EXPECT_EQ(helperState(), HelperState::ready);
    const auto result = installPrivileged(request);
    EXPECT_EQ(result.failure, PrivilegedFailure::helperUnavailable);
    // The socket file was never created, hence ENOENT; a leftover file without a listener would
    // give "Connection refused" instead.
    EXPECT_EQ(result.error, "privileged helper connection failed: No such file or directory");
}

TEST_F(HelperClient, SendsOneInstallFrameAndReadsTheReplyOverThePreset)
{
    installDaemonFile();
    struct Case
    {
        const char* reply;
        const char* expected;
    };
    // Each expected text is the preset with the reply's fields laid over it. {"ok":true} therefore
    // changes one field and keeps the preset's error and failure, while "{}" and "garbage" change
    // nothing.
    const Case cases[] = {
        {R"({"ok":true,"failure":"none","error":""})", R"({"error":"","failure":"none","ok":true})"},
        {"{}", R"({"error":"the Ostrel install helper did not answer","failure":"helperUnavailable","ok":false})"},
        {R"({"ok":true})", R"({"error":"the Ostrel install helper did not answer","failure":"helperUnavailable","ok":true})"},
        {R"({"ok":false,"failure":"rejected","error":"payload hash mismatch"})",
         R"({"error":"payload hash mismatch","failure":"rejected","ok":false})"},
        {"garbage", R"({"error":"the Ostrel install helper did not answer","failure":"helperUnavailable","ok":false})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        auto peer = listen();
        // The call blocks until the reply, so it needs its own thread; this one has to go on
        // steering the peer.
        auto call = std::async(std::launch::async, [&] { return installPrivileged(request); });
        EXPECT_EQ(peer->readLine(), "connected");
        peer->writeLine("recv");
        // The payload is a JSON text inside a JSON string, so it is encoded twice and its inner
        // quotes arrive escaped.
        EXPECT_EQ(peer->readLine(), "frame {\"command\":\"install\",\"payload\":" +
                                        Quor::Json::stringify(Quor::Json::Value(Quor::toJsonText(request))) + "}");
        peer->writeLine(std::string("send ") + c.reply);
        EXPECT_EQ(Quor::toJsonText(call.get()), c.expected);
    }
}

TEST_F(HelperClient, ACloseBeforeTheReplyFailsAndCancelEndsASilentWait)
{
    installDaemonFile();
    {
        auto peer = listen();
        auto call = std::async(std::launch::async, [&] { return installPrivileged(request); });
        EXPECT_EQ(peer->readLine(), "connected");
        peer->writeLine("recv");
        // The frame has to be read off before the close, so that the failure falls in the wait for
        // a reply and not in the send.
        peer->readLine();
        peer->writeLine("close");
        const auto result = call.get();
        EXPECT_EQ(result.failure, PrivilegedFailure::helperUnavailable);
        // Only the prefix is compared, because the system's words depend on how the close reaches
        // the client.
        EXPECT_TRUE(result.error.starts_with("privileged helper connection failed: ")) << result.error;
    }
    {
        auto peer = listen();
        std::atomic<bool> cancel{false};
        auto call = std::async(std::launch::async, [&] { return installPrivileged(request, &cancel); });
        EXPECT_EQ(peer->readLine(), "connected");
        peer->writeLine("recv");
        peer->readLine();
        // 300 ms spans several 100 ms polls, which shows that poll time-outs alone do not end the
        // call.
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        cancel = true;
        // The limit is generous for slow machines; the flag is normally noticed within about 100
        // ms.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(call.get().error, "the Ostrel install helper did not answer");
    }
}

} // namespace
} // namespace ostrel::install
