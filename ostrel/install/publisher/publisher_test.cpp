/*
 * Runs the privileged publisher inside a separate signed driver process and checks where it sends
 * a payload, what it reports and which prompts it raises. The fixture stages a signed payload,
 * puts a scripted daemon, a real daemon or none behind the helper socket and chooses how the
 * password dialog behaves. The driver then publishes and prints one result line, which is compared
 * with the expected outcome. The scripted daemon serves on its own thread and records requests for
 * the test to decode afterwards, so the socket must be listening before the driver starts.
 */
#include "ostrel/install/publisher/publisher.h"

#include "kesp/core/processes.h"
#include "kesp/testing/child_process.h"
#include "ostrel/install/client.h"
#include "ostrel/install/elevated_testing.h"
#include "ostrel/packager/sha256/sha256.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

using Testing::Dialog;

// A daemon stand-in on the helper's socket: it counts connections and answers each with the next scripted
// reply (the last one repeats): a result's JSON, "close" to hang up at once, or "silent" to read the request
// and never answer.
class ScriptedDaemon
{
public:
    // Binds and listens before starting the thread, so a client can connect as soon as the
    // constructor returns. The list of replies must hold at least one entry, because serve()
    // indexes up to size() - 1.
    ScriptedDaemon(const fs::path& path, std::vector<std::string> replies) : path(path), replies(std::move(replies))
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed above and one byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
        // Started last, since serve() uses the listener and the replies straight away.
        thread = std::thread([this] { serve(); });
    }

    ~ScriptedDaemon()
    {
        // The order matters: the flag lets the poll loops end, and after the join no other thread
        // touches the held descriptors, so they can be closed without the lock. The socket file
        // goes last, because a later bind fails on a path that still exists.
        stop = true;
        thread.join();
        for (int held : silent)
            ::close(held);
        ::close(listener);
        ::unlink(path.c_str());
    }

    // Counts accepted connections, including those hung up on before a request was read, so it can
    // exceed requests().size().
    int calls() const { return connections.load(); }

    // Returns a copy taken under the lock, because a test may poll this while the serving thread
    // is still appending.
    std::vector<std::string> requests()
    {
        std::lock_guard guard(lock);
        return received;
    }

private:
    // Waits in slices of 50 ms so that the stop flag is noticed even when nothing arrives. A
    // hang-up also makes poll return a positive value, so true does not promise data; the
    // following recv finds the end of the stream.
    bool readable(int fd)
    {
        while (!stop)
        {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // A stream socket may deliver a frame in pieces, so this loops until count bytes have arrived.
    // It gives false when the peer closes, an error occurs or the daemon is stopping.
    bool readExactly(int fd, char* into, std::size_t count)
    {
        while (count > 0)
        {
            if (!readable(fd))
                return false;
            const auto got = ::recv(fd, into, count, 0);
            if (got <= 0)
                return false;
            into += got;
            count -= std::size_t(got);
        }
        return true;
    }

    // Both directions use the same frame: a four-byte length in the machine's own byte order, then
    // that many bytes of JSON. A request that ends early is dropped unrecorded and unanswered.
    void answer(int connection, const std::string& reply)
    {
        std::uint32_t length = 0;
        std::string frame;
        if (!readExactly(connection, reinterpret_cast<char*>(&length), sizeof length))
            return;
        frame.resize(length);
        if (!readExactly(connection, frame.data(), length))
            return;
        {
            // Recorded before the reply is sent, so once the driver has its answer the request is
            // already visible to the test.
            std::lock_guard guard(lock);
            received.push_back(frame);
        }
        if (reply == "silent")
        {
            // serve() closes its descriptor after this returns; the duplicate keeps the connection
            // open, so the client waits in silence instead of seeing a hang-up. The destructor
            // closes it.
            silent.push_back(::dup(connection));
            return;
        }
        length = std::uint32_t(reply.size());
        std::string out(reinterpret_cast<const char*>(&length), sizeof length);
        out += reply;
        (void)::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
    }

    void serve()
    {
        while (readable(listener))
        {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            // Counted on accept, before any reading. With four "close" entries and then an
            // accepted result, connections 0 to 3 are hung up on, connection 4 is accepted, and
            // connection 5 would get the accepted result again.
            const int index = connections++;
            const auto& reply = replies[std::min<std::size_t>(std::size_t(index), replies.size() - 1)];
            if (reply != "close")
                answer(connection, reply);
            ::close(connection);
        }
    }

    fs::path path;
    std::vector<std::string> replies;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::mutex lock;
    std::vector<std::string> received;
    std::vector<int> silent;
    std::thread thread;
};

// The outcomes below are the driver's result text: tab-separated kind, headline, hint and
// retryable. Of the three refusals, just the declined one ends in true.
const std::string accepted = R"({"ok":true,"failure":"none","error":""})";
const std::string cancelledOutcome = "refused\tInstall cancelled\tOstrel is quitting.\tfalse";
const std::string declinedOutcome =
    "refused\tInstall needs your permission\tLinux asks for your password because Ostrel's install helper isn't "
    "set up. Retry and enter it when prompted.\ttrue";
const std::string failedOutcome =
    "refused\tCouldn't install to a system folder\tReinstall Ostrel to restore its install helper, then retry.\tfalse";
// The names that prompts() reports, which tell a repair of the daemon from an elevated install of
// the payload.
const std::string repairPrompt = "local.ostrel.installhelper-repair.sh";
const std::string installPrompt = "local.ostrel.installhelper-install.sh";

// The publisher runs in a signed driver, like the hub: the daemon serves signed peers only, and the elevated
// install checks payloads against the driver's own team.
class PrivilegedPublisher : public Testing::ElevatedFixture
{
protected:
    void SetUp() override
    {
        ElevatedFixture::SetUp();
        driver = signedCopy(PUBLISH_DRIVER_PATH, "publish_driver");
    }

    // The driver's result line and everything it logged.
    struct Run
    {
        std::string outcome;
        std::string log;
    };

    // Runs the driver to its end and cuts the outcome from its output. The 8 is the length of
    // "result: ": with the marker at 20 and the newline at 32, 32 - 20 - 8 leaves the four
    // characters of "true". Without a marker the outcome is empty, which matches no expected one.
    Run publish(const fs::path& from, const fs::path& to, bool cancelled = false)
    {
        std::vector<std::string> arguments;
        if (cancelled)
            arguments.push_back("--cancelled");
        arguments.push_back(from.string());
        arguments.push_back(to.string());
        kesp::Processes::ProcessOptions options;
        options.executable = driver.string();
        options.arguments = arguments;
        const auto run = kesp::Processes::runAndCapture(options, std::chrono::minutes(5));
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        const auto start = run.output.rfind("result: ");
        if (start == std::string::npos)
            return {"", run.output};
        return {run.output.substr(start + 8, run.output.find('\n', start) - start - 8), run.output};
    }

    // An outcome read from a driver still running, which a line on its input can cancel.
    static std::string outcomeOf(kesp::Testing::ChildProcess& running)
    {
        // Log lines before the result are skipped. An empty read ends the loop, and the empty
        // outcome then fails the caller's comparison.
        for (std::string line; !(line = running.readLine(120000)).empty();)
            if (line.starts_with("result: "))
                return line.substr(8);
        return "";
    }

    // Makes the daemon look installed. The content is plain text, as the answering is done by
    // ScriptedDaemon on the socket.
    void placeDaemonFile() { write(helperExecutablePath(), "daemon"); }

    fs::path root(PrivilegedRoot root) const { return privilegedRootFolder(root); }

    fs::path driver;
};

TEST_F(PrivilegedPublisher, ChoosesItsPathByDestinationAndDaemonState)
{
    enum class Daemon
    {
        missing,
        scripted,
        real,
    };
    enum class Payload
    {
        bundle,
        file,
        fileAmongOthers,
    };
    struct Case
    {
        const char* name;
        std::optional<PrivilegedRoot> root; // none: a user folder
        const char* finalName;
        Payload payload;
        bool cancelled;
        Daemon daemon;
        std::vector<std::string> replies;
        // Whether a copy of the helper is at hand to repair from. Without one, the missing-daemon
        // row goes directly to the install prompt.
        bool bundledHelper;
        Dialog dialog;
        std::string outcome;
        // Expected connections, compared just for a scripted daemon; the 0 in the missing and real
        // rows is not checked.
        int calls;
        // Compared in order: where the repair is refused for want of an agent, the repair prompt
        // must come before the install prompt. A declined repair stops at the first, so the user
        // isn't asked twice.
        std::vector<std::string> prompts;
        // A line the publisher logs, when it must.
        std::string logged = "";
    };
    const std::string rejected = R"({"ok":false,"failure":"rejected","error":"payload hash mismatch"})";
    // The closing flag refuses a system folder before any daemon call, yet a user folder still
    // gets its payload. A daemon that hangs up is called four times when the repair fails, and a
    // fifth time when it succeeds. A daemon that answers with a rejection is called once and no
    // prompt follows, because it is available and has decided.
    const Case cases[] = {
        {"user folder, cancelled", std::nullopt, "Echo.vst3", Payload::bundle, true, Daemon::scripted, {accepted},
         false, Dialog::accept, "true", 0, {}},
        {"system folder, cancelled", PrivilegedRoot::applications, "Echo", Payload::file, true, Daemon::scripted,
         {accepted}, false, Dialog::accept, cancelledOutcome, 0, {}},
        {"bundle", PrivilegedRoot::vst3, "Echo.vst3", Payload::bundle, false, Daemon::scripted, {accepted}, false,
         Dialog::accept, "true", 1, {}},
        {"file among others", PrivilegedRoot::applications, "Echo", Payload::fileAmongOthers, false,
         Daemon::scripted,
         {R"({"ok":false,"failure":"rejected","error":"sibling payloads are not supported on macOS"})"}, false,
         Dialog::accept, failedOutcome, 1, {}},
        {"rejected", PrivilegedRoot::clap, "Echo.clap", Payload::file, false, Daemon::scripted, {rejected}, false,
         Dialog::accept, failedOutcome, 1, {}, "[install] privileged publish of {to} failed: payload hash mismatch\n"},
        {"unavailable, repair declined", PrivilegedRoot::vst3, "Echo.vst3", Payload::bundle, false,
         Daemon::scripted, {"close"}, true, Dialog::decline, declinedOutcome, 4, {repairPrompt},
         "[install] daemon unavailable (privileged helper connection failed: "},
        {"unavailable, repair refused without an agent", PrivilegedRoot::vst3, "Echo.vst3", Payload::bundle, false,
         Daemon::scripted, {"close"}, true, Dialog::unauthorised, failedOutcome, 4, {repairPrompt, installPrompt}},
        {"unavailable, repaired", PrivilegedRoot::vst3, "Echo.vst3", Payload::bundle, false, Daemon::scripted,
         {"close", "close", "close", "close", accepted}, true, Dialog::accept, "true", 5, {repairPrompt}},
        {"missing, no copy to repair", PrivilegedRoot::clap, "Echo.clap", Payload::bundle, false, Daemon::missing,
         {}, false, Dialog::accept, "true", 0, {installPrompt}},
        {"real daemon", PrivilegedRoot::clap, "Echo.clap", Payload::bundle, false, Daemon::real, {}, false,
         Dialog::accept, "true", 0, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Rows share one fixture, so an earlier row's daemon file, payload or logged prompts would
        // otherwise change the next row's path or its counts.
        for (const auto& path : {prefix(), stage(), promptLog(), dir() / "user"})
            fs::remove_all(path);
        fs::create_directories(stage());
        const fs::path to = (c.root ? root(*c.root) : dir() / "user") / c.finalName;
        fs::create_directories(to.parent_path());

        fs::path from = stage() / c.finalName;
        if (c.payload == Payload::bundle)
            signedBundle(from, team);
        else
        {
            write(from, "payload");
            signFile(from, team);
        }
        if (c.payload == Payload::fileAmongOthers)
        {
            // The two files must be sent as siblings, while the folder and the payload itself must
            // not be listed.
            write(stage() / "first", "1");
            write(stage() / "second", "2");
            fs::create_directories(stage() / "folder");
        }
        if (c.bundledHelper)
            bundleTheHelper();

        // Declared inside the loop so that a row's scripted daemon is stopped and its socket
        // removed before the next row begins.
        std::optional<ScriptedDaemon> scripted;
        std::optional<kesp::Processes::Process> real;
        if (c.daemon == Daemon::scripted)
        {
            placeDaemonFile();
            scripted.emplace(socket(), c.replies);
        }
        else if (c.daemon == Daemon::real)
        {
            fs::create_directories(helperExecutablePath().parent_path());
            fs::copy_file(INSTALL_HELPER_PATH, helperExecutablePath());
            signFile(helperExecutablePath(), team, "daemon");
            real.emplace(kesp::Processes::ProcessOptions{.executable = helperExecutablePath().string(),
                                                         .captureOutput = false});
            // Publishing before the socket exists could make the real daemon look unavailable and
            // lead to a prompt.
            ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(socket()); }));
        }
        setDialog(c.dialog);

        const auto run = publish(from, to, c.cancelled);
        EXPECT_EQ(run.outcome, c.outcome) << run.log;
        EXPECT_EQ(prompts(), c.prompts);
        if (scripted)
        {
            EXPECT_EQ(scripted->calls(), c.calls);
        }
        // A scripted daemon merely replies that it succeeded and moves nothing, so the installed
        // content is checked just where a real install took place. Those rows all publish bundles.
        if (c.outcome == "true" && c.daemon != Daemon::scripted)
        {
            EXPECT_EQ(read(to / "Contents/version"), "v1");
        }
        if (!c.logged.empty())
        {
            // The destination lies below a temporary folder, so the table holds a placeholder that
            // is filled in here.
            auto line = c.logged;
            if (auto at = line.find("{to}"); at != std::string::npos)
                line.replace(at, 4, to.string());
            EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
        }
        // The headline and hint are the same for different causes, so the log must name the
        // destination and carry the cause.
        if (c.outcome == failedOutcome)
        {
            EXPECT_NE(run.log.find("[install] privileged publish of " + to.string() + " failed: "),
                      std::string::npos)
                << run.log;
        }

        // What the daemon was asked, as the daemon reads it (a daemon that hangs up reads nothing).
        if (const auto requests = scripted ? scripted->requests() : std::vector<std::string>{}; !requests.empty())
        {
            // The request travels as JSON text inside the frame's "payload" string, hence the two
            // parsing steps. Rows that get here have a root, since a user folder makes no daemon
            // call.
            auto frame = Quor::Json::parseOrNull(requests.front());
            PrivilegedInstall request;
            Quor::fromJsonText(Quor::Json::find(frame.asObject(), "payload")->asString(), request);
            EXPECT_EQ(request.root, *c.root);
            EXPECT_EQ(request.name, c.finalName);
            EXPECT_EQ(request.payloadPath, from.string());
            // The scripted daemon leaves the staged file in place, so its hash can be computed
            // again here. A bundle is sent with an empty hash.
            EXPECT_EQ(request.payloadSha256, c.payload == Payload::bundle ? "" : Ostrel::Packager::sha256File(from));
            std::vector<std::string> siblings;
            for (const auto& sibling : request.siblings)
            {
                EXPECT_EQ(sibling.payloadPath, (stage() / sibling.name).string());
                EXPECT_EQ(sibling.payloadSha256, Ostrel::Packager::sha256File(stage() / sibling.name));
                siblings.push_back(sibling.name);
            }
            // Sorted because the order in which siblings are sent is not part of what is checked.
            std::sort(siblings.begin(), siblings.end());
            const std::vector<std::string> expected =
                c.payload == Payload::fileAmongOthers ? std::vector<std::string>{"first", "second"}
                                                      : std::vector<std::string>{};
            EXPECT_EQ(siblings, expected);
        }
        if (real)
            real->kill(SIGKILL);
    }
}

// Uses a child process that is still running, because publish() would block until the driver ends.
// Each half waits until the driver is really stuck before cancelling, and the two waits end
// differently: a silent daemon gives the failed outcome, an open dialog the declined one, which
// may be retried.
TEST_F(PrivilegedPublisher, QuitEndsAWaitOnASilentDaemonOrDialog)
{
    signedBundle(stage() / "Echo.vst3", team);
    const auto to = root(PrivilegedRoot::vst3) / "Echo.vst3";
    {
        placeDaemonFile();
        ScriptedDaemon daemon(socket(), {"silent"});
        kesp::Testing::ChildProcess running({driver.string(), (stage() / "Echo.vst3").string(), to.string()});
        // Cancelling before the request arrives could stop the publisher ahead of the call and
        // give the cancelled outcome instead.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return daemon.requests().size() == 1; }));
        running.writeLine("cancel");
        EXPECT_EQ(outcomeOf(running), failedOutcome);
        // One call shows that the flag also stopped the retries.
        EXPECT_EQ(daemon.calls(), 1);
    }
    {
        // No daemon and no copy of it: the elevated install's dialog is left open.
        fs::remove_all(prefix());
        setDialog(Dialog::silent);
        kesp::Testing::ChildProcess running({driver.string(), (stage() / "Echo.vst3").string(), to.string()});
        // The logged prompt shows that the dialog has been opened, so the cancel has something to
        // end.
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return prompts().size() == 1; }));
        running.writeLine("cancel");
        EXPECT_EQ(outcomeOf(running), declinedOutcome);
        EXPECT_EQ(prompts(), std::vector<std::string>{installPrompt});
        EXPECT_FALSE(fs::exists(to));
    }
}

} // namespace
} // namespace ostrel::install
