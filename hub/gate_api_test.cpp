#include "hub/gate_api.h"

#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/channel.h"
#include "kesp/ipc/rpc_server.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::gate_ipc
{
namespace
{

namespace fs = std::filesystem;
using kesp::Testing::ChildProcess;
using kesp::Testing::pumpLine;

// The control service served on a channel of its own, spoken to by python3 peers that send raw frames.
class ControlChannel : public ::testing::Test
{
protected:
    ControlChannel() { kesp::setLogFile(logPath().string()); }
    ~ControlChannel() override
    {
        server.reset();
        kesp::setLogFile("");
    }

    void serve(PeerRule rule = {})
    {
        gate = std::make_unique<GateApi>(std::move(rule));
        server = gate_ipc::serve(*gate, bridge, channel);
        ASSERT_TRUE(server);
    }

    // The raw peer run by the program (python3 and any arguments before the script's).
    std::unique_ptr<ChildProcess> peer(std::vector<std::string> program = {"python3"})
    {
        program.insert(program.end(), {KESP_IPC_RAW_PEER, "connect",
                                       kesp::IPC::channelSocketPath(kesp::IPC::fileSafeName(channel), true)});
        auto child = std::make_unique<ChildProcess>(std::move(program));
        EXPECT_EQ(pumpLine(*child), "connected");
        return child;
    }

    // Programs as the hub meets them, made in the test's folder with keys of the test's own, so that the
    // build's signing key, present or not, changes nothing.
    struct Programs
    {
        install::SigningKey team = install::generateSigningKey();
        install::SigningKey stranger = install::generateSigningKey();
        // The hub's executable signed by the team, and a developer's build signed by no trusted key.
        fs::path hub;
        fs::path unsignedHub;
        // python3 signed by the team, by a stranger and by no one.
        std::string signedPython;
        std::string strangerPython;
        std::string barePython;
        // The maker's applications: python3 inside a bundle signed by the team, by a stranger, and by the
        // team with a file added after the signature.
        std::string teamBundle;
        std::string strangerBundle;
        std::string tamperedBundle;
        // A copy of a system library that anyone may write.
        std::string writableLibrary;
    };

    Programs programs() const
    {
        Programs p;
        p.hub = folder.path() / "ostrel";
        kesp::Files::writeFile(p.hub.string(), "the hub's executable");
        install::signFile(p.hub, p.team, "hub");
        p.unsignedHub = folder.path() / "ostrel-dev";
        kesp::Files::writeFile(p.unsignedHub.string(), "a developer's build");
        install::signFile(p.unsignedHub, p.stranger, "not a trusted key");

        fs::create_directories(folder.path() / "py");
        auto python = [&](const char* name, const install::SigningKey* key)
        {
            const auto path = folder.path() / "py" / name;
            fs::copy_file(fs::canonical("/usr/bin/python3"), path);
            if (key)
                install::signFile(path, *key, name);
            return path.string();
        };
        p.signedPython = python("python3-team", &p.team);
        p.strangerPython = python("python3-stranger", &p.stranger);
        p.barePython = python("python3-bare", nullptr);
        auto bundled = [&](const char* name, const install::SigningKey& key, bool tampered)
        {
            const auto bundle = folder.path() / (std::string(name) + ".app");
            const auto program = bundle / "Contents/Linux" / name;
            fs::create_directories(program.parent_path());
            fs::copy_file(fs::canonical("/usr/bin/python3"), program);
            install::signBundle(bundle, key);
            if (tampered)
                kesp::Files::writeFile((bundle / "Contents/Linux/added").string(), "after the signature");
            return program.string();
        };
        p.teamBundle = bundled("Team", p.team, false);
        p.strangerBundle = bundled("Stranger", p.stranger, false);
        p.tamperedBundle = bundled("Tampered", p.team, true);

        p.writableLibrary = (folder.path() / "libwritable.so").string();
        fs::copy_file(systemLibrary, p.writableLibrary);
        fs::permissions(p.writableLibrary, fs::perms(0666));
        return p;
    }

    static inline const std::string systemLibrary = "/usr/lib/x86_64-linux-gnu/libm.so.6";
    // For python3 -c: loads the library named first, then runs the raw peer with the arguments after it.
    static inline const std::string loadThenSpeak = "import ctypes, runpy, sys\n"
                                                    "ctypes.CDLL(sys.argv[1])\n"
                                                    "sys.argv = sys.argv[2:]\n"
                                                    "runpy.run_path(sys.argv[0], run_name='__main__')\n";

    // How many lines of the log hold the text.
    size_t logLinesWith(const std::string& text) const
    {
        size_t count = 0;
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    // One request frame and the reply frame, re-written with its keys in order for comparing.
    static std::string exchange(ChildProcess& child, const std::string& request)
    {
        child.writeLine("send " + request);
        child.writeLine("recv");
        const auto line = pumpLine(child);
        return line.starts_with("frame ") ? canonical(line.substr(6)) : "no frame: " + line;
    }

    static std::string canonical(const std::string& json)
    {
        return Quor::Json::stringify(Quor::Json::parse(json));
    }

    static std::string tokenRequest(int id)
    {
        return R"({"id":)" + std::to_string(id) +
               R"(,"command":"requestAuthToken","payload":{"appId":"com.example.synth","appVersion":"1.2","component":"Synth"}})";
    }

    fs::path logPath() const { return folder.path() / "hub.log"; }
    std::string logText() const { return kesp::Files::readFile(logPath().string()); }

    kesp::Testing::TemporaryFolder folder;
    std::string channel = kesp::Testing::uniqueName("gate");
    std::unique_ptr<GateApi> gate;
    Quor::Bridge bridge;
    Zu::OwningPointer<kesp::IPC::RpcServer> server;
};

TEST_F(ControlChannel, CommandsReachTheirSlotsBeforeTheyAreAnswered)
{
    serve();
    std::vector<std::string> calls;
    gate->onSurfaceRequested = [&] { calls.push_back("surface"); };
    gate->onUrlRequested = [&](const std::string& url) { calls.push_back("open " + url); };
    gate->onShutdownRequested = [&] { calls.push_back("shutdown"); };

    struct Case
    {
        const char* request;
        const char* reply;
        const char* call;
    };
    const Case cases[] = {
        {R"({"id":7,"command":"surface","payload":null})", R"({"reply":7,"result":{}})", "surface"},
        {R"({"id":8,"command":"openUrl","payload":{"url":"ostrel://auth/done?x=1"}})",
         R"({"reply":8,"result":{}})", "open ostrel://auth/done?x=1"},
        // The router decides what an empty link means, so it must still get there.
        {R"({"id":9,"command":"openUrl","payload":{"url":""}})", R"({"reply":9,"result":{}})", "open "},
        // Payloads are read leniently: what cannot be read leaves the record's defaults.
        {R"({"id":10,"command":"openUrl","payload":{"url":42}})", R"({"reply":10,"result":{}})", "open "},
        {R"({"id":11,"command":"openUrl","payload":"ostrel://auth/done"})", R"({"reply":11,"result":{}})",
         "open "},
        {R"({"id":12,"command":"shutdownForUpdate","payload":null})", R"({"reply":12,"result":{}})",
         "shutdown"},
        {R"({"id":13,"command":"surface","payload":{"ignored":true}})", R"({"reply":13,"result":{}})",
         "surface"},
    };
    auto child = peer();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        calls.clear();
        EXPECT_EQ(exchange(*child, c.request), canonical(c.reply));
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
}

// The hub quits by a posted task, and quitting closes the channel: the caller must have its answer anyway.
TEST_F(ControlChannel, ShutdownIsAnsweredBeforeTheChannelCloses)
{
    serve();
    bool closed = false;
    gate->onShutdownRequested = [&]
    {
        kesp::Threads::callAsync(
            [&]
            {
                server.reset();
                closed = true;
            });
    };
    auto child = peer();
    child->writeLine(R"(send {"id":4,"command":"shutdownForUpdate","payload":null})");
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return closed; }));
    child->writeLine("recv");
    EXPECT_EQ(pumpLine(*child), R"(frame {"reply":4,"result":{}})");
}

// A request past the channel's limit is refused from its header: the hub holds none of it, says so in one
// line and serves the next client.
TEST_F(ControlChannel, OversizedRequestsAreRefusedBeforeTheyAreRead)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator and shadow memory change what the process holds";
#endif
    serve();
    std::vector<std::string> links;
    gate->onUrlRequested = [&](const std::string& url) { links.push_back(url); };

    const std::string head = R"({"id":1,"command":"openUrl","payload":{"url":"ostrel://auth/done?x=)";
    const std::string tail = R"("}})";
    const std::string piece(1024, 'a');
    constexpr size_t pieces = 100 * 1024;
    struct Case
    {
        const char* what;
        uint64_t announced;
        // What the peer sends after the header: the link's pieces, and the line it ends with.
        size_t linkPieces;
        const char* peerSays;
    };
    const Case cases[] = {
        {"a 100 MiB link", head.size() + pieces * piece.size() + tail.size(), pieces, "broken"},
        {"a header announcing 2 GiB", uint64_t(1) << 31, 0, "eof"},
    };
    const std::string refusal = "Refused a message over 65536 bytes from a client on channel '" +
                                kesp::IPC::fileSafeName(channel) + "'";
    size_t refusals = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto child = peer();
        kesp::Testing::resetPeakMemory();
        const size_t before = kesp::Testing::residentBytes();
        child->writeLine("header " + std::to_string(c.announced));
        if (c.linkPieces > 0)
        {
            child->writeLine("bytes " + head);
            child->writeLine("repeat " + std::to_string(c.linkPieces) + " " + piece);
        }
        else
            child->writeLine("recv");
        EXPECT_EQ(pumpLine(*child), c.peerSays);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return logLinesWith(refusal) == refusals + 1; }))
            << logText();
        refusals += 1;
        const size_t peak = kesp::Testing::peakResidentBytes() - before;
        EXPECT_LT(peak, size_t(16) << 20) << peak / 1048576 << " MiB at the peak";
    }
    EXPECT_TRUE(links.empty());
    auto next = peer();
    EXPECT_EQ(exchange(*next, R"({"id":2,"command":"surface","payload":null})"),
              canonical(R"({"reply":2,"result":{}})"));
    EXPECT_EQ(logLinesWith(refusal), std::size(cases)) << logText();
}

TEST_F(ControlChannel, AHandlerThatThrowsFailsOnlyItsCommand)
{
    serve();
    gate->onSurfaceRequested = [] { throw std::runtime_error("no window today"); };
    auto child = peer();
    EXPECT_EQ(exchange(*child, R"({"id":1,"command":"surface","payload":null})"),
              canonical(R"({"reply":1,"error":"no window today"})"));
    EXPECT_EQ(exchange(*child, R"({"id":2,"command":"shutdownForUpdate","payload":null})"),
              canonical(R"({"reply":2,"result":{}})"));
}

// The provider's answers in turn, and what the asking application receives for each.
TEST_F(ControlChannel, TokensFallBackToTheLastOneHandedOut)
{
    serve();
    std::vector<ostrel::AuthToken> answers;
    gate->onAuthTokenRequested = [&](std::function<void(ostrel::AuthToken)> reply)
    {
        // Answered on a later turn of the loop, as the application's provider does.
        auto token = answers.front();
        answers.erase(answers.begin());
        kesp::Threads::callAsync([reply, token] { reply(token); });
    };

    struct Case
    {
        const char* what;
        ostrel::AuthToken answer;
        bool clearFirst;
        const char* result;
    };
    const Case cases[] = {
        {"nothing handed out yet", {}, false, R"({"token":"","expiresAtUnixSeconds":0})"},
        {"a fresh token",
         {"id-token-1", 1800000000},
         false,
         R"({"token":"id-token-1","expiresAtUnixSeconds":1800000000})"},
        {"an empty answer keeps the last",
         {},
         false,
         R"({"token":"id-token-1","expiresAtUnixSeconds":1800000000})"},
        {"a newer token",
         {"id-token-2", 1800003600},
         false,
         R"({"token":"id-token-2","expiresAtUnixSeconds":1800003600})"},
        {"after the sign-in state reset", {}, true, R"({"token":"","expiresAtUnixSeconds":0})"},
    };
    auto child = peer();
    int id = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.clearFirst)
            gate->cachedToken = {};
        answers.push_back(c.answer);
        ++id;
        EXPECT_EQ(exchange(*child, tokenRequest(id)),
                  canonical(R"({"reply":)" + std::to_string(id) + R"(,"result":)" + c.result + "}"));
    }
}

TEST_F(ControlChannel, WithoutAProviderTheCacheAnswers)
{
    serve();
    gate->cachedToken = {"kept", 1700000000};
    auto child = peer();
    EXPECT_EQ(exchange(*child, tokenRequest(1)),
              canonical(R"({"reply":1,"result":{"token":"kept","expiresAtUnixSeconds":1700000000}})"));
}

TEST_F(ControlChannel, AProviderThatDropsItsReplyFailsTheRequest)
{
    serve();
    gate->onAuthTokenRequested = [](std::function<void(ostrel::AuthToken)>) {};
    auto child = peer();
    EXPECT_EQ(exchange(*child, tokenRequest(1)),
              canonical(R"({"reply":1,"error":"command handler dropped without completing"})"));
}

TEST_F(ControlChannel, ASecondReplyIsIgnored)
{
    serve();
    gate->onAuthTokenRequested = [](std::function<void(ostrel::AuthToken)> reply)
    {
        reply({"first", 1});
        reply({"second", 2});
    };
    auto child = peer();
    EXPECT_EQ(exchange(*child, tokenRequest(1)),
              canonical(R"({"reply":1,"result":{"token":"first","expiresAtUnixSeconds":1}})"));
    EXPECT_EQ(exchange(*child, R"({"id":2,"command":"surface","payload":null})"),
              canonical(R"({"reply":2,"result":{}})"));
}

// An application asking for a token also learns whether it must update before it opens; one that may
// open as it is gets the reply it always got.
TEST_F(ControlChannel, TheUpdateDecisionTravelsBesideTheToken)
{
    serve();
    gate->cachedToken = {"kept", 7};
    std::vector<AccessRequest> asked;
    std::function<std::optional<UpdateDecision>()> decide;
    gate->onAccessRequested = [&](const AccessRequest& request) {
        asked.push_back(request);
        return decide();
    };

    struct Case
    {
        const char* what;
        std::function<std::optional<UpdateDecision>()> decide;
        const char* answer;
    };
    const Case cases[] = {
        {"may open as it is", [] { return std::optional<UpdateDecision>(); },
         R"("result":{"token":"kept","expiresAtUnixSeconds":7})"},
        {"its update is being installed",
         [] { return std::optional<UpdateDecision>({GateState::Booting, "Updating Synth to 1.3"}); },
         R"("result":{"token":"kept","expiresAtUnixSeconds":7,)"
         R"("update":{"state":"Booting","message":"Updating Synth to 1.3"}})"},
        {"its update is installed",
         [] { return std::optional<UpdateDecision>({GateState::MustUpdate, "Synth 1.3 is installed — relaunching"}); },
         R"("result":{"token":"kept","expiresAtUnixSeconds":7,)"
         R"("update":{"state":"MustUpdate","message":"Synth 1.3 is installed — relaunching"}})"},
        {"the decision failed",
         []() -> std::optional<UpdateDecision> { throw std::runtime_error("catalogue unreadable"); },
         R"("error":"catalogue unreadable")"},
    };
    auto child = peer();
    int id = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        decide = c.decide;
        ++id;
        EXPECT_EQ(exchange(*child, tokenRequest(id)),
                  canonical(R"({"reply":)" + std::to_string(id) + "," + c.answer + "}"));
        ASSERT_EQ(asked.size(), size_t(id));
        EXPECT_EQ(asked.back().appId, "com.example.synth");
        EXPECT_EQ(asked.back().appVersion, "1.2");
        EXPECT_EQ(asked.back().component, "Synth");
    }
}

// Deciding may start an install: a program that may not have a token starts nothing.
TEST_F(ControlChannel, AProgramRefusedATokenIsNotAskedAbout)
{
    const auto team = install::generateSigningKey();
    const auto hub = folder.path() / "ostrel";
    kesp::Files::writeFile(hub.string(), "the hub's executable");
    install::signFile(hub, team, "hub");
    serve({{install::publicKeyOf(team)}, hub});
    int asked = 0;
    gate->onAccessRequested = [&](const AccessRequest&) {
        ++asked;
        return std::optional<UpdateDecision>({GateState::Booting, "Updating Synth to 1.3"});
    };
    auto child = peer();
    EXPECT_EQ(exchange(*child, tokenRequest(1)), canonical(R"({"reply":1,"error":"not allowed"})"));
    EXPECT_EQ(asked, 0);
}

// A hub signed by a trusted key hands tokens only to its maker's programs, as the install daemon serves
// them: signed by a trusted key, running nothing but their own files and the system's libraries, and not
// started with the loader's variables. A hub that is not signed, as a developer's build, hands them to any
// program of its user.
TEST_F(ControlChannel, SignedHubsHandTokensOnlyToSignedPrograms)
{
    const auto p = programs();
    const std::vector<std::string> preloaded = {"/usr/bin/env", "LD_PRELOAD=" + systemLibrary, p.teamBundle};
    struct Case
    {
        fs::path hubExecutable;
        std::vector<std::string> program;
        // The program the refusal names, and why; no refusal when it is allowed.
        std::string executable;
        std::string refusal;
    };
    const std::string notSigned = "its program is not signed by a trusted key";
    const Case cases[] = {
        {p.hub, {p.signedPython}, p.signedPython, ""},
        {p.hub, {p.strangerPython}, p.strangerPython, notSigned},
        {p.hub, {p.barePython}, p.barePython, notSigned},
        {p.hub, {p.teamBundle}, p.teamBundle, ""},
        {p.hub, {p.strangerBundle}, p.strangerBundle, notSigned},
        {p.hub, {p.tamperedBundle}, p.tamperedBundle, notSigned},
        // Inside a signed bundle, but with code the bundle does not hold.
        {p.hub, preloaded, p.teamBundle, "it was started with LD_PRELOAD"},
        {p.hub,
         {"/usr/bin/env", "LD_LIBRARY_PATH=/usr/lib", p.teamBundle},
         p.teamBundle,
         "it was started with LD_LIBRARY_PATH"},
        {p.hub,
         {p.teamBundle, "-c", loadThenSpeak, p.writableLibrary},
         p.teamBundle,
         "it maps " + p.writableLibrary + ", neither signed nor a system library"},
        {p.unsignedHub, {p.barePython}, p.barePython, ""},
        {p.unsignedHub, {p.strangerPython}, p.strangerPython, ""},
        {p.unsignedHub, preloaded, p.teamBundle, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hubExecutable.filename().string() + " asked by " + c.program.back());
        server.reset();
        serve({{install::publicKeyOf(p.team)}, c.hubExecutable});
        gate->onAuthTokenRequested = [](std::function<void(ostrel::AuthToken)> reply) {
            reply({"id-token", 42});
        };
        auto child = peer(c.program);
        const auto reply = exchange(*child, tokenRequest(5));
        const auto refusal = "[hub] refusing a sign-in token to pid " + std::to_string(child->pid()) + " (" +
                             c.executable + ")";
        if (c.refusal.empty())
        {
            EXPECT_EQ(reply,
                      canonical(R"({"reply":5,"result":{"token":"id-token","expiresAtUnixSeconds":42}})"));
            EXPECT_EQ(logLinesWith(refusal), 0u);
        }
        else
        {
            EXPECT_EQ(reply, canonical(R"({"reply":5,"error":"not allowed"})"));
            EXPECT_EQ(logLinesWith(refusal + ": " + c.refusal), 1u) << logText();
        }
        EXPECT_EQ(gate->cachedToken.token, c.refusal.empty() ? "id-token" : "");
    }
}

// A connection made by one process may be used by another: the one that forked, inherited or was passed its
// socket, or the connecting process after it ran another program. A request is judged by the process that
// sent it, and refused while any other process holds the connection, which could read the answer.
// The threads of this process.
size_t threadCount()
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

TEST_F(ControlChannel, PipelinedRequestsOfASlowProgramTakeAFewThreadsAndHoldNoOneElseBack)
{
    const auto p = programs();
    // The team's python3 padded with a hole after it was signed: every byte is read before it fails.
    const auto padded = folder.path() / "py" / "python3-padded";
    fs::copy_file(p.signedPython, padded);
    fs::copy_file(p.signedPython + ".minisig", padded.string() + ".minisig");
    fs::resize_file(padded, std::uintmax_t(200) << 20);
    serve({{install::publicKeyOf(p.team)}, p.hub});
    gate->onAuthTokenRequested = [](std::function<void(ostrel::AuthToken)> reply) { reply({"id-token", 42}); };
    int surfaced = 0;
    gate->onSurfaceRequested = [&] { ++surfaced; };

    const auto before = threadCount();
    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{before};
    std::thread sampler(
        [&]
        {
            while (sampling)
            {
                most = std::max(most.load(), threadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    constexpr int requests = 200;
    auto slow = peer({padded.string()});
    for (int id = 1; id <= requests; ++id)
        slow->writeLine("send " + tokenRequest(id));
    // Another program is answered meanwhile.
    auto other = peer({p.barePython});
    EXPECT_EQ(exchange(*other, R"({"id":1,"command":"surface","payload":null})"), canonical(R"({"reply":1,"result":{}})"));
    EXPECT_EQ(surfaced, 1);
    // Each is refused, in whatever order.
    std::set<std::string> replies, refusals;
    for (int id = 1; id <= requests; ++id)
    {
        slow->writeLine("recv");
        replies.insert(canonical(pumpLine(*slow).substr(6)));
        refusals.insert(canonical(R"({"reply":)" + std::to_string(id) + R"(,"error":"not allowed"})"));
    }
    EXPECT_EQ(replies, refusals);
    sampling = false;
    sampler.join();
    // The checker's threads, the sampler and a reader per connection; never one per request.
    EXPECT_LE(most.load(), before + install::PeerChecker::threadCount + 4);
    EXPECT_EQ(gate->cachedToken.token, "");
}

TEST_F(ControlChannel, OnlyTheSignedProcessThatAsksIsServed)
{
    const auto p = programs();
    const std::string shutdown = R"({"id":5,"command":"shutdownForUpdate","payload":null})";
    enum class Sender
    {
        child,
        connecting,
    };
    struct Case
    {
        const char* what;
        std::string program;
        // The raw peer's commands; the last one's process sends the request unless it is "send".
        std::vector<std::string> commands;
        std::string request;
        Sender sender;
        // Who else holds the connection ("connecting", "child"), or empty: refused for its program then.
        std::string otherHolder;
        std::string executable;
    };
    const Case cases[] = {
        {"a child asks after the connecting process ran a signed program", p.barePython,
         {"exec-send " + p.signedPython + " " + tokenRequest(5)}, "token", Sender::child, "", p.barePython},
        {"the same for a shutdown", p.barePython, {"exec-send " + p.signedPython + " " + shutdown}, "shutdown",
         Sender::child, "", p.barePython},
        {"a forked child asks", p.signedPython, {"fork-send " + tokenRequest(5)}, "token", Sender::child,
         "connecting", p.signedPython},
        {"another program given the socket asks", p.signedPython, {"spawn-send " + tokenRequest(5)}, "token",
         Sender::child, "connecting", p.signedPython},
        {"the signed program asks while a child holds the connection", p.signedPython,
         {"fork-hold", "send " + tokenRequest(5), "recv"}, "token", Sender::connecting, "child", p.signedPython},
        {"the same for a shutdown", p.signedPython, {"fork-hold", "send " + shutdown, "recv"}, "shutdown",
         Sender::connecting, "child", p.signedPython},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        server.reset();
        serve({{install::publicKeyOf(p.team)}, p.hub});
        std::vector<std::string> calls;
        gate->onAuthTokenRequested = [&](std::function<void(ostrel::AuthToken)> reply)
        {
            calls.push_back("token");
            reply({"SECRET-USER-TOKEN", 42});
        };
        gate->onAccessRequested = [&](const AccessRequest&)
        {
            calls.push_back("access");
            return std::optional<UpdateDecision>();
        };
        gate->onShutdownRequested = [&] { calls.push_back("shutdown"); };
        auto child = peer({c.program});
        for (const auto& command : c.commands)
            child->writeLine(command);
        const auto forked = pumpLine(*child);
        ASSERT_TRUE(forked.starts_with("child ")) << forked;
        const auto childPid = forked.substr(6);
        const auto connecting = std::to_string(child->pid());
        const auto reply = pumpLine(*child);
        ASSERT_TRUE(reply.starts_with("frame ")) << reply;
        EXPECT_EQ(canonical(reply.substr(6)), canonical(R"({"reply":5,"error":"not allowed"})"));
        const auto sender = c.sender == Sender::child ? childPid : connecting;
        const auto why = c.otherHolder.empty()
                             ? std::string("its program is not signed by a trusted key")
                             : "pid " + (c.otherHolder == "child" ? childPid : connecting) + " holds its connection too";
        const auto refusal = std::string("[hub] refusing ") +
                             (c.request == "token" ? "a sign-in token" : "a shutdown for an update") + " to pid " +
                             sender + " (" + c.executable + "): " + why;
        EXPECT_EQ(logLinesWith(refusal), 1u) << logText();
        EXPECT_TRUE(calls.empty()) << calls.front();
        EXPECT_TRUE(gate->cachedToken.token.empty());
    }
}

// Only the maker's own updater may make a signed hub quit, by the same check as a token; bringing the hub
// forward and handing it a link stay open to every program of the user, and a refused peer leaves the hub
// serving.
TEST_F(ControlChannel, OnlySignedProgramsShutASignedHubDown)
{
    const auto p = programs();
    struct Case
    {
        fs::path hubExecutable;
        std::vector<std::string> program;
        std::string executable;
        std::string refusal;
    };
    const Case cases[] = {
        {p.hub, {p.barePython}, p.barePython, "its program is not signed by a trusted key"},
        {p.hub,
         {"/usr/bin/env", "LD_PRELOAD=" + systemLibrary, p.teamBundle},
         p.teamBundle,
         "it was started with LD_PRELOAD"},
        {p.hub, {p.teamBundle}, p.teamBundle, ""},
        {p.unsignedHub, {p.barePython}, p.barePython, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hubExecutable.filename().string() + " asked by " + c.program.back());
        server.reset();
        serve({{install::publicKeyOf(p.team)}, c.hubExecutable});
        std::vector<std::string> calls;
        gate->onShutdownRequested = [&] { calls.push_back("shutdown"); };
        gate->onSurfaceRequested = [&] { calls.push_back("surface"); };
        gate->onUrlRequested = [&](const std::string& url) { calls.push_back("open " + url); };
        auto child = peer(c.program);
        const auto reply = exchange(*child, R"({"id":1,"command":"shutdownForUpdate","payload":null})");
        const auto refusal = "[hub] refusing a shutdown for an update to pid " +
                             std::to_string(child->pid()) + " (" + c.executable + ")";
        EXPECT_EQ(exchange(*child, R"({"id":2,"command":"surface","payload":null})"),
                  canonical(R"({"reply":2,"result":{}})"));
        EXPECT_EQ(exchange(*child, R"({"id":3,"command":"openUrl","payload":{"url":"ostrel://auth/done"}})"),
                  canonical(R"({"reply":3,"result":{}})"));
        if (c.refusal.empty())
        {
            EXPECT_EQ(reply, canonical(R"({"reply":1,"result":{}})"));
            EXPECT_EQ(calls, (std::vector<std::string>{"shutdown", "surface", "open ostrel://auth/done"}));
            EXPECT_EQ(logLinesWith(refusal), 0u);
        }
        else
        {
            EXPECT_EQ(reply, canonical(R"({"reply":1,"error":"not allowed"})"));
            EXPECT_EQ(calls, (std::vector<std::string>{"surface", "open ostrel://auth/done"}));
            EXPECT_EQ(logLinesWith(refusal + ": " + c.refusal), 1u) << logText();
        }
    }
}

TEST_F(ControlChannel, TheFourCommandsAreBoundUnderTheirBareNames)
{
    serve();
    auto child = peer();
    EXPECT_EQ(exchange(*child, R"({"id":3,"command":"gate.surface","payload":null})"),
              canonical(R"({"reply":3,"error":"unknown command: gate.surface"})"));
    EXPECT_EQ(exchange(*child, tokenRequest(4)),
              canonical(R"({"reply":4,"result":{"token":"","expiresAtUnixSeconds":0}})"));
}

} // namespace
} // namespace ostrel::gate_ipc
