#include "ostrel/install/service.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/signature.h"
#include "ostrel/packager/sha256/sha256.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

void write(const fs::path& path, std::string_view text)
{
    kesp::Files::writeFile(path.string(), text);
}

std::string read(const fs::path& path)
{
    return kesp::Files::readFile(path.string());
}

// Everything the daemon needs, below a temporary prefix: its signed copy in its installed place, a trusted
// key, a socket of its own, and a signed python3 to speak raw frames to it.
class InstallHelper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "the install helper tests run as root";
        // Another user must reach the socket and the client copy below.
        fs::permissions(folder.path(), fs::perms(0755));
        team = generateSigningKey();
        other = generateSigningKey();
        write(dir() / "team.pub", publicKeyFileText(publicKeyOf(team)));
        write(dir() / "other.pub", publicKeyFileText(publicKeyOf(other)));
        ::setenv("OSTREL_SYSTEM_PREFIX", (dir() / "prefix").c_str(), 1);
        ::setenv("OSTREL_INSTALLHELPER_SOCKET", socket().c_str(), 1);
        ::setenv("OSTREL_TRUSTED_KEYS", ((dir() / "team.pub").string() + ":" + (dir() / "other.pub").string()).c_str(), 1);

        fs::create_directories(helperExecutablePath().parent_path());
        fs::copy_file(INSTALL_HELPER_PATH, helperExecutablePath());
        fs::create_directories(dir() / "py");
        fs::copy_file(fs::canonical("/usr/bin/python3"), python());
        signFile(python(), team, "python");
        fs::create_directories(stage());
    }

    void TearDown() override
    {
        // The daemon leads a group of its own, so a daemon started by the socket activator goes with it.
        if (daemon && daemon->kill(0))
            ::kill(-daemon->getProcessId(), SIGKILL);
        daemon.reset();
        ::unsetenv("OSTREL_SYSTEM_PREFIX");
        ::unsetenv("OSTREL_INSTALLHELPER_SOCKET");
        ::unsetenv("OSTREL_TRUSTED_KEYS");
        ::unsetenv("OSTREL_INSTALLHELPER_PAUSE");
    }

    fs::path dir() const { return folder.path(); }
    fs::path socket() const { return dir() / "helper.sock"; }
    fs::path python() const { return dir() / "py" / "python3"; }
    fs::path stage() const { return dir() / "stage"; }

    // `swaps` false runs it as on a file system that cannot swap two names.
    void startDaemon(bool sign = true, bool swaps = true)
    {
        if (sign)
            signFile(helperExecutablePath(), team);
        // A killed daemon leaves its socket file behind; the next one binds afresh.
        fs::remove(socket());
        if (swaps)
            launch(helperExecutablePath().string(), {});
        else
            launch(WITHOUT_EXCHANGE_PATH, {helperExecutablePath().string()});
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(socket()); }));
    }

    void launch(const std::string& executable, std::vector<std::string> arguments)
    {
        kesp::Processes::ProcessOptions options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        options.mergeErrorOutput = true;
        options.newProcessGroup = true;
        options.onOutput = [this](std::string_view text)
        {
            std::lock_guard lock(logMutex);
            log += text;
        };
        daemon = std::make_unique<kesp::Processes::Process>(options);
    }

    std::string daemonLog()
    {
        std::lock_guard lock(logMutex);
        return log;
    }

    // One frame to the daemon from the signed python3; the reply line: "frame <text>", "eof" or "partial".
    std::string exchange(const std::vector<std::string>& commands, const fs::path& at = {})
    {
        kesp::Testing::ChildProcess peer(
            {python().string(), KESP_IPC_RAW_PEER, "connect", (at.empty() ? socket() : at).string()});
        return talk(peer, commands);
    }

    // The same from the signed python3 run by another user.
    std::string exchangeAs(int uid, const std::vector<std::string>& commands)
    {
        kesp::Testing::ChildProcess peer({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                          "--regid=" + std::to_string(uid), "--clear-groups", "--", python().string(),
                                          rawPeer.path(), "connect", socket().string()});
        return talk(peer, commands);
    }

    static std::string talk(kesp::Testing::ChildProcess& peer, const std::vector<std::string>& commands)
    {
        EXPECT_EQ(peer.readLine(), "connected");
        for (const auto& command : commands)
            peer.writeLine(command);
        peer.writeLine("recv");
        return peer.readLine();
    }

    std::string request(const PrivilegedInstall& install, const std::string& command = "install")
    {
        return exchange({sendRequest(install, command)});
    }

    // The raw peer's command that sends one request frame.
    static std::string sendRequest(const PrivilegedInstall& install, const std::string& command = "install")
    {
        return "send {\"command\":\"" + command + "\",\"payload\":" +
               Quor::Json::stringify(Quor::Json::Value(Quor::toJsonText(install))) + "}";
    }

    fs::path signedBundle(const SigningKey& key, const std::string& name = "Echo.app")
    {
        const auto bundle = stage() / name;
        write(bundle / "Contents/Linux/Echo", "v1");
        write(bundle / "Contents/Resources/notes", "n");
        signBundle(bundle, key);
        return bundle;
    }

    fs::path signedFile(const SigningKey& key, const std::string& name = "Echo.clap")
    {
        write(stage() / name, "clap v1");
        signFile(stage() / name, key);
        return stage() / name;
    }

    kesp::Testing::TemporaryFolder folder;
    kesp::Testing::CopyForAnyUser rawPeer{KESP_IPC_RAW_PEER};
    SigningKey team;
    SigningKey other;
    std::unique_ptr<kesp::Processes::Process> daemon;
    std::mutex logMutex;
    std::string log;
};

const std::string servedReply = "frame {\"error\":\"\",\"failure\":\"none\",\"ok\":true}";

std::string reply(const char* error, const char* failure = "rejected")
{
    return std::string("frame {\"error\":\"") + error + "\",\"failure\":\"" + failure + "\",\"ok\":false}";
}

TEST_F(InstallHelper, RequestsAreCheckedInOrderAndAnsweredExactly)
{
    startDaemon();
    const auto bundle = signedBundle(team);
    const auto file = signedFile(team);
    const auto unsignedFile = stage() / "Bare.clap";
    write(unsignedFile, "bare");
    const auto foreign = signedBundle(other, "Foreign.app");
    fs::create_symlink(bundle, stage() / "Link.app");
    const auto theirs = signedFile(team, "Theirs.clap");
    ::chown(theirs.c_str(), 4321, 4321);
    const auto digest = Ostrel::Packager::sha256File(file);
    std::string upper = digest;
    for (auto& c : upper)
        c = char(std::toupper(c));

    struct Case
    {
        const char* name;
        std::function<std::string()> send;
        std::string expected;
    };
    auto install = [&](PrivilegedRoot root, std::string name, fs::path payload, std::string sha = "")
    { return PrivilegedInstall{root, std::move(name), payload.string(), std::move(sha), {}}; };
    const auto clap = PrivilegedRoot::clap;
    const Case cases[] = {
        {"capitalised command", [&] { return request(install(clap, "Echo.clap", file, digest), "Install"); },
         reply("unknown privileged helper command")},
        {"payload not json", [&] { return exchange({R"(send {"command":"install","payload":"{oops"})"}); },
         reply("invalid install name")},
        {"siblings before the name",
         [&]
         {
             auto r = install(clap, "..", "relative");
             r.siblings.push_back({"x", "/x", ""});
             return request(r);
         },
         reply("sibling payloads are not supported on macOS")},
        {"bad name", [&] { return request(install(clap, "a/b", file, digest)); }, reply("invalid install name")},
        {"audio units", [&] { return request(install(PrivilegedRoot::audioUnits, "E.component", bundle)); },
         reply("unknown install root")},
        {"root 7", [&] { return request(install(PrivilegedRoot(7), "E", bundle)); }, reply("unknown install root")},
        {"relative path", [&] { return request(install(clap, "Echo.clap", "stage/Echo.clap", digest)); },
         reply("payload does not exist")},
        {"another user's payload", [&] { return request(install(clap, "Theirs.clap", theirs)); },
         // root may install anyone's file; the python peer runs as root, so this one passes the owner check
         // and fails later only for its missing hash.
         reply("payload is neither a hashed file nor a bundle")},
        {"missing", [&] { return request(install(clap, "Echo.clap", stage() / "none.clap", digest)); },
         reply("payload does not exist")},
        {"symlink", [&] { return request(install(PrivilegedRoot::applications, "Echo.app", stage() / "Link.app")); },
         reply("payload is a symlink")},
        {"hash mismatch", [&] { return request(install(clap, "Echo.clap", file, std::string(64, '0'))); },
         reply("payload hash mismatch")},
        {"upper-case digest", [&] { return request(install(clap, "Echo.clap", file, upper)); },
         reply("payload hash mismatch")},
        {"hashed bundle", [&] { return request(install(PrivilegedRoot::applications, "Echo.app", bundle, digest)); },
         reply("a hashed payload must be a regular file")},
        {"file without hash", [&] { return request(install(clap, "Echo.clap", file)); },
         reply("payload is neither a hashed file nor a bundle")},
        {"unsigned",
         [&] { return request(install(clap, "Bare.clap", unsignedFile, Ostrel::Packager::sha256File(unsignedFile))); },
         reply("payload code signature verification failed")},
        {"other team", [&] { return request(install(PrivilegedRoot::applications, "Foreign.app", foreign)); },
         reply("payload team identifier mismatch")},
        {"file for an app",
         [&]
         {
             const auto named = stage() / "file" / "Echo.app";
             write(named, "clap v1");
             signFile(named, team);
             return request(install(PrivilegedRoot::applications, "Echo.app", named, Ostrel::Packager::sha256File(named)));
         },
         reply("the payload for Echo.app must be a bundle, not a file")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(), c.expected);
    }
    EXPECT_FALSE(fs::exists(privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app"));
    EXPECT_FALSE(fs::exists(privilegedRootFolder(clap) / "Echo.clap"));
}

void expectOwnedByRootAlone(const fs::path& tree)
{
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it)
    {
        struct stat status{};
        ASSERT_EQ(::lstat(it->path().c_str(), &status), 0);
        SCOPED_TRACE(it->path().string());
        const bool link = S_ISLNK(status.st_mode);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, 0u);
        EXPECT_TRUE(link || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0);
    }
}

TEST_F(InstallHelper, InstallsWhatItVerifiedAndReplacesTheEarlierInstall)
{
    startDaemon();
    const auto bundle = signedBundle(team);
    fs::permissions(bundle / "Contents/Resources/notes", fs::perms(0666));
    ::lchown((bundle / "Contents/Linux/Echo").c_str(), 4321, 4321);
    const auto destination = privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app";
    write(destination / "Contents/Linux/Echo", "v0");
    write(destination / "Contents/old-only", "gone after");

    const PrivilegedInstall install{PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}};
    EXPECT_EQ(request(install), "frame {\"error\":\"\",\"failure\":\"none\",\"ok\":true}");
    EXPECT_EQ(read(destination / "Contents/Linux/Echo"), "v1");
    EXPECT_FALSE(fs::exists(destination / "Contents/old-only"));
    EXPECT_FALSE(fs::exists(destination.string() + ".rollback"));
    expectOwnedByRootAlone(destination);
    // Only the installed tree and its root folder remain: no private copy is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path().parent_path()), fs::directory_iterator()),
              1);

    // A signed single file is installed without its signature beside it.
    const auto file = signedFile(team);
    EXPECT_EQ(request({PrivilegedRoot::vst3, "Echo.clap", file.string(), Ostrel::Packager::sha256File(file), {}}),
              "frame {\"error\":\"\",\"failure\":\"none\",\"ok\":true}");
    const auto installed = privilegedRootFolder(PrivilegedRoot::vst3) / "Echo.clap";
    EXPECT_EQ(read(installed), "clap v1");
    EXPECT_FALSE(fs::exists(installed.string() + ".minisig"));
    expectOwnedByRootAlone(installed.parent_path());
}

TEST_F(InstallHelper, AnUnsignedDaemonRefusesEveryone)
{
    startDaemon(false);
    // A refused peer is closed before its request is read.
    EXPECT_EQ(exchange({}), "eof");
    EXPECT_TRUE(kesp::Testing::pumpUntil(
        [&] { return daemonLog().find("rejecting a connection — the daemon is unsigned") != std::string::npos; }));
}

TEST_F(InstallHelper, PeersOfAnotherTeamOrUnsignedAreRefusedAndLogged)
{
    startDaemon();
    fs::copy_file(python(), dir() / "py" / "python3-other");
    signFile(dir() / "py" / "python3-other", other, "other team");
    fs::copy_file(python(), dir() / "py" / "python3-bare");
    for (const char* client : {"python3-other", "python3-bare"})
    {
        SCOPED_TRACE(client);
        kesp::Testing::ChildProcess peer(
            {(dir() / "py" / client).string(), KESP_IPC_RAW_PEER, "connect", socket().string()});
        ASSERT_EQ(peer.readLine(), "connected");
        peer.writeLine("recv");
        EXPECT_EQ(peer.readLine(), "eof");
        // Each line carries the daemon's tag and process id, as the system log shows them.
        const std::string label(helperLabel);
        const auto line = label + "[" + std::to_string(daemon->getProcessId()) + "]: " + label + ": rejecting pid " +
                          std::to_string(peer.pid()) + " — peer fails the code-signing requirement";
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return daemonLog().find(line) != std::string::npos; }))
            << daemonLog();
    }
}

TEST_F(InstallHelper, ServesManyClientsAndSurvivesBrokenFrames)
{
    startDaemon();
    EXPECT_EQ(exchange({"header 2000000"}), "eof");
    EXPECT_EQ(exchange({"header 100", "bytes abc", "close"}), "closed");
    EXPECT_EQ(exchange({"send not json"}), "eof");

    // The peers start side by side: started one after another on a loaded machine, the first could wait out
    // the daemon's time for its request before the last one is up.
    std::vector<std::unique_ptr<kesp::Testing::ChildProcess>> peers;
    for (int i = 0; i < 10; ++i)
        peers.push_back(std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{python().string(), KESP_IPC_RAW_PEER, "connect", socket().string()}));
    for (auto& peer : peers)
        ASSERT_EQ(peer->readLine(), "connected");
    for (auto& peer : peers)
        peer->writeLine(R"(send {"command":"uninstall","payload":""})");
    for (auto& peer : peers)
    {
        peer->writeLine("recv");
        EXPECT_EQ(peer->readLine(), reply("unknown privileged helper command"));
    }
}

// The descriptor numbers a process has open.
std::set<int> openDescriptors(int pid)
{
    std::set<int> numbers;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        numbers.insert(std::stoi(it->path().filename().string()));
    return numbers;
}

// The socket descriptors a process has open.
int openSockets(int pid)
{
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        count += fs::read_symlink(it->path(), error).string().starts_with("socket:") ? 1 : 0;
    return count;
}

// Whether every thread of the daemon waits: the accept loop in poll, the others (the checker's) on a lock's
// condition, so no check runs and no request is served.
bool daemonWaits(int pid)
{
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error))
    {
        std::ifstream file(it->path() / "syscall");
        std::string number;
        file >> number;
        const bool main = it->path().filename() == std::to_string(pid);
        if (number != std::to_string(main ? SYS_poll : SYS_futex))
            return false;
    }
    return !error;
}

// The system call a thread of a process is blocked in, by number; -1 when it runs or is gone.
long blockedIn(int pid, int thread)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/syscall");
    std::string number;
    file >> number;
    return number.empty() || !std::isdigit((unsigned char)number[0]) ? -1 : std::stol(number);
}

TEST_F(InstallHelper, AClientQueuedWhileDescriptorsRunOutIsServedOnceThereIsRoom)
{
    startDaemon();
    const auto bundle = signedBundle(team);
    const int pid = daemon->getProcessId();
    const auto idle = openSockets(pid);
    constexpr int held = connectionsPerUser;
    kesp::Testing::ChildProcess flood(
        {python().string(), CONNECTION_FLOOD_SCRIPT, socket().string(), std::to_string(held)});
    ASSERT_EQ(flood.readLine(), "connected " + std::to_string(held));
    // Every held connection has passed the peer check and waits for its request on a single descriptor. They
    // hold out for the daemon's ten seconds per request, so the steps up to the back-off below stay short.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return openSockets(pid) == idle + held && daemonWaits(pid); }));

    // With the limit at the lowest free number no further descriptor fits, so accepting fails with EMFILE.
    const auto open = openDescriptors(pid);
    int lowestFree = 0;
    while (open.contains(lowestFree))
        ++lowestFree;
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // Only the soft limit moves: raising a hard limit again takes a capability a container may lack.
    const rlimit exhausted{rlim_t(lowestFree), before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

    // One more client, from the running flood so that no program start delays it, waits in the listen queue.
    flood.writeLine(sendRequest({PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}}));
    // The accept loop backs off in a sleep rather than spinning or giving up on the socket.
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&]
        {
            const auto call = blockedIn(pid, pid);
            return call == SYS_clock_nanosleep || call == SYS_nanosleep;
        }));

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(flood.readLine(), servedReply);
    EXPECT_EQ(read(privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app/Contents/Linux/Echo"), "v1");
    flood.closeInput();
    EXPECT_EQ(flood.readLine(), "closed");
    EXPECT_EQ(request({PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}}), servedReply);
}

TEST_F(InstallHelper, UnderSocketActivationTheDaemonServesOnTheSocketItIsHanded)
{
    signFile(helperExecutablePath(), team, "daemon");
    const auto activated = dir() / "activated.sock";
    // The activator hands its children only the variables named here.
    launch("/usr/bin/systemd-socket-activate",
           {"--listen=" + activated.string(), "-E", "OSTREL_SYSTEM_PREFIX", "-E", "OSTREL_TRUSTED_KEYS", "-E",
            "OSTREL_INSTALLHELPER_SOCKET", helperExecutablePath().string()});
    ASSERT_TRUE(kesp::Testing::pumpUntil(
        [&] { return daemonLog().find("Listening on " + activated.string()) != std::string::npos; }))
        << daemonLog();

    const auto bundle = signedBundle(team);
    EXPECT_EQ(exchange({sendRequest({PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}})}, activated),
              servedReply);
    EXPECT_EQ(read(privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app/Contents/Linux/Echo"), "v1");
    // The daemon keeps the socket for the next client; it never bound one of its own.
    EXPECT_EQ(exchange({R"(send {"command":"uninstall","payload":""})"}, activated),
              reply("unknown privileged helper command"));
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(InstallHelper, ASignedClientOfAnotherUserInstallsItsOwnPayloadOnly)
{
    startDaemon();
    const auto bundle = signedBundle(team);
    fs::permissions(stage(), fs::perms(0755));
    auto run = [&](const fs::path& payload)
    {
        return runTool("/usr/bin/setpriv", {"--reuid=4321", "--regid=4321", "--clear-groups", "--",
                                            helperExecutablePath().string(), "--install", "applications", "Echo.app",
                                            payload.string()});
    };
    auto refused = run(bundle);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.output, "{\"error\":\"payload does not exist\",\"failure\":\"rejected\",\"ok\":false}\n");

    ASSERT_TRUE(runTool("/usr/bin/chown", {"-R", "4321:4321", bundle.string()}).ok);
    auto served = run(bundle);
    EXPECT_TRUE(served.ok) << served.output;
    EXPECT_EQ(served.output, "{\"error\":\"\",\"failure\":\"none\",\"ok\":true}\n");
    expectOwnedByRootAlone(privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app");
}

TEST(MoveIntoPlace, AnUndeletableRollbackNameGetsACounter)
{
    kesp::Testing::TemporaryFolder folder;
    const auto destination = folder.path() / "root/Echo.app";
    write(destination / "v", "old");
    write(folder.path() / "new/v", "new");
    const auto stuck = destination.string() + ".rollback";
    write(fs::path(stuck) / "locked", "x");
    ASSERT_TRUE(runTool("/usr/bin/chattr", {"+i", stuck + "/locked"}).ok);

    // Watch the move: the old install passes through the first free name.
    auto result = moveIntoPlace(folder.path() / "new", destination);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(read(destination / "v"), "new");
    EXPECT_TRUE(fs::exists(stuck + "/locked"));
    EXPECT_FALSE(fs::exists(stuck + "-1"));
    (void)runTool("/usr/bin/chattr", {"-i", stuck + "/locked"});
}

TEST(MoveIntoPlace, AFailedCopyAcrossFileSystemsRestoresTheEarlierInstall)
{
    kesp::Testing::TemporaryFolder folder;
    kesp::Testing::TemporaryFolder shm("/dev/shm");
    const auto destination = folder.path() / "root/Echo.app";
    write(destination / "v", "old");
    write(shm.path() / "Echo.app/v", "new");
    write(shm.path() / "Echo.app/unreadable", "secret");
    fs::permissions(shm.path() / "Echo.app/unreadable", fs::perms::none);

    // Without the right to override file modes even root cannot read the unreadable file, so the copy fails.
    auto result = runTool("/usr/bin/setpriv", {"--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all", "--",
                                               MOVE_PAYLOAD_PATH, (shm.path() / "Echo.app").string(),
                                               destination.string()});
    EXPECT_EQ(result.output, "{\"error\":\"failed to install\",\"failure\":\"failed\",\"ok\":false}\n");
    EXPECT_EQ(read(destination / "v"), "old");
    EXPECT_FALSE(fs::exists(destination.string() + ".rollback"));

    fs::remove(shm.path() / "Echo.app/unreadable");
    EXPECT_TRUE(moveIntoPlace(shm.path() / "Echo.app", destination).ok);
    EXPECT_EQ(read(destination / "v"), "new");
}

TEST_F(InstallHelper, APayloadInstallsOnlyUnderTheNameItWasSignedFor)
{
    startDaemon();
    const auto applications = privilegedRootFolder(PrivilegedRoot::applications);
    const auto clapFolder = privilegedRootFolder(PrivilegedRoot::clap);
    const auto hub = signedBundle(team, "Ostrel.app");
    ASSERT_EQ(request({PrivilegedRoot::applications, "Ostrel.app", hub.string(), "", {}}), servedReply);
    const auto clap = signedFile(team);
    ASSERT_EQ(request({PrivilegedRoot::clap, "Echo.clap", clap.string(), Ostrel::Packager::sha256File(clap), {}}),
              servedReply);

    // Another user holds copies of payloads the team signed: a plug-in bundle and the daemon itself.
    const auto theirs = dir() / "theirs";
    fs::create_directories(theirs);
    write(theirs / "Echo.vst3/Contents/x86_64-linux/Echo.so", "plug-in");
    signBundle(theirs / "Echo.vst3", team);
    fs::copy_file(helperExecutablePath(), theirs / "helper");
    fs::copy_file(helperExecutablePath().string() + ".minisig", theirs / "helper.minisig");
    ASSERT_TRUE(runTool("/usr/bin/chown", {"-R", "4321:4321", theirs.string()}).ok);
    fs::permissions(theirs, fs::perms(0755));

    struct Case
    {
        const char* name;
        PrivilegedInstall install;
    };
    const Case cases[] = {
        {"a plug-in over the hub", {PrivilegedRoot::applications, "Ostrel.app", (theirs / "Echo.vst3").string(), "", {}}},
        {"the daemon over a plug-in",
         {PrivilegedRoot::clap, "Echo.clap", (theirs / "helper").string(),
          Ostrel::Packager::sha256File(theirs / "helper"), {}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchangeAs(4321, {sendRequest(c.install)}), reply("payload is signed for another name"));
    }
    EXPECT_EQ(read(applications / "Ostrel.app/Contents/Linux/Echo"), "v1");
    EXPECT_EQ(read(clapFolder / "Echo.clap"), "clap v1");
}

TEST_F(InstallHelper, ASignedPeerRunningForeignCodeIsRefusedWithOneLogLine)
{
    startDaemon();
    const auto writable = dir() / "libwritable.so";
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libm.so.6", writable);
    fs::permissions(writable, fs::perms(0666));
    // The signed python3 loads a library, then speaks as the raw peer.
    const std::string loadThenSpeak = "import ctypes, runpy, sys\n"
                                      "ctypes.CDLL(sys.argv[1])\n"
                                      "sys.argv = sys.argv[2:]\n"
                                      "runpy.run_path(sys.argv[0], run_name='__main__')\n";
    struct Case
    {
        const char* name;
        std::vector<std::string> argv;
        std::string reason;
    };
    const Case cases[] = {
        {"LD_PRELOAD of a system library",
         {"/usr/bin/env", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libm.so.6", python().string(), KESP_IPC_RAW_PEER,
          "connect", socket().string()},
         "it was started with LD_PRELOAD"},
        {"a library anyone may write",
         {python().string(), "-c", loadThenSpeak, writable.string(), KESP_IPC_RAW_PEER, "connect", socket().string()},
         "it maps " + writable.string() + ", neither signed nor a system library"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kesp::Testing::ChildProcess peer(c.argv);
        ASSERT_EQ(peer.readLine(), "connected");
        peer.writeLine("recv");
        EXPECT_EQ(peer.readLine(), "eof");
        const auto line = "rejecting pid " + std::to_string(peer.pid()) +
                          " — peer fails the code-signing requirement: " + c.reason + "\n";
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return daemonLog().find(line) != std::string::npos; }))
            << daemonLog();
        const auto log = daemonLog();
        EXPECT_EQ(log.find("rejecting pid " + std::to_string(peer.pid()) + " "),
                  log.rfind("rejecting pid " + std::to_string(peer.pid()) + " "));
    }
    // The same program without them is served.
    EXPECT_EQ(exchange({R"(send {"command":"uninstall","payload":""})"}), reply("unknown privileged helper command"));
}

// The connection's maker may hand it on: a request is served only to the signed process that sent it, while
// no other process holds the connection.
TEST_F(InstallHelper, OnlyTheSignedProcessThatAsksIsServed)
{
    startDaemon();
    const auto bare = dir() / "py" / "python3-bare";
    fs::copy_file(python(), bare);
    const std::string ask = R"({"command":"uninstall","payload":""})";
    struct Case
    {
        const char* what;
        fs::path program;
        std::vector<std::string> commands;
        // Whose pid the refusal names: the child's, or either (the connecting process's program changed).
        bool eitherProcess;
        std::string why;
    };
    const Case cases[] = {
        {"a child asks after the connecting process ran a signed program", bare,
         {"exec-send " + python().string() + " " + ask}, true, ""},
        {"a forked child asks", python(), {"fork-send " + ask}, false, "holds its connection too"},
        {"another program given the socket asks", python(), {"spawn-send " + ask}, false,
         "holds its connection too"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        kesp::Testing::ChildProcess peer({c.program.string(), KESP_IPC_RAW_PEER, "connect", socket().string()});
        ASSERT_EQ(peer.readLine(), "connected");
        for (const auto& command : c.commands)
            peer.writeLine(command);
        const auto forked = peer.readLine();
        ASSERT_TRUE(forked.starts_with("child ")) << forked;
        EXPECT_EQ(peer.readLine(), "eof");
        const auto refused = [&](const std::string& pid)
        { return daemonLog().find("rejecting pid " + pid + " — peer fails the code-signing requirement: ") !=
                 std::string::npos; };
        EXPECT_TRUE(kesp::Testing::pumpUntil(
            [&] { return refused(forked.substr(6)) || (c.eitherProcess && refused(std::to_string(peer.pid()))); }))
            << daemonLog();
        if (!c.why.empty())
        {
            EXPECT_NE(daemonLog().find(c.why), std::string::npos) << daemonLog();
        }
    }
    // The signed program asking itself is served.
    EXPECT_EQ(exchange({"send " + ask}), reply("unknown privileged helper command"));
}

TEST_F(InstallHelper, AnotherUserHoldingEveryConnectionItMayCannotKeepAClientWaiting)
{
    startDaemon();
    const kesp::Testing::CopyForAnyUser flood(CONNECTION_FLOOD_SCRIPT);
    const auto theirs = dir() / "theirs";
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms(0755));
    // A copy of the signed python3 padded to 1 GiB with a hole, its signature beside it: cheap to make, slow
    // to hash (the signature, made before the padding, names the team's key, so a checker hashes it all).
    const auto padded = theirs / "python3";
    fs::copy_file(python(), padded);
    fs::copy_file(python().string() + ".minisig", padded.string() + ".minisig");
    fs::resize_file(padded, std::uintmax_t(1) << 30);

    for (const auto& program : {python(), padded})
    {
        SCOPED_TRACE(program.string());
        // 64 connections of another user that pass the check (or take long to) and then send nothing.
        kesp::Testing::ChildProcess held({"/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "--",
                                          program.string(), flood.path(), socket().string(), "64"});
        ASSERT_EQ(held.readLine(), "connected 64");
        // Served while the held connections keep their ten seconds (how soon is the benchmark's to say).
        EXPECT_EQ(exchange({R"(send {"command":"uninstall","payload":""})"}), reply("unknown privileged helper command"));
    }
}

TEST_F(InstallHelper, ConnectionsHeldByTheClientsOwnUserCannotKeepItWaiting)
{
    startDaemon();
    const auto unsigned_ = dir() / "py" / "python3-unsigned";
    fs::copy_file(python(), unsigned_);
    struct Case
    {
        const char* what;
        fs::path program;
        std::vector<std::string> flood;
    };
    // Forty connections of the user the client runs as, each held until the daemon gives up on it.
    const Case cases[] = {
        {"signed, sending nothing", python(), {}},
        {"signed, sending a header and no body", python(), {"header"}},
        {"unsigned, sending nothing", unsigned_, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{c.program.string(), CONNECTION_FLOOD_SCRIPT, socket().string(), "40"};
        argv.insert(argv.end(), c.flood.begin(), c.flood.end());
        kesp::Testing::ChildProcess held(argv);
        ASSERT_EQ(held.readLine(), "connected 40");
        EXPECT_EQ(exchange({R"(send {"command":"uninstall","payload":""})"}), reply("unknown privileged helper command"));
    }
}

TEST_F(InstallHelper, AHundredClientsAtOnceAreAllServed)
{
    startDaemon();
    kesp::Testing::ChildProcess clients({python().string(), CONNECTION_FLOOD_SCRIPT, socket().string(), "0"});
    ASSERT_EQ(clients.readLine(), "connected 0");
    clients.writeLine(R"(many 100 {"command":"uninstall","payload":""})");
    EXPECT_EQ(clients.readLine(), "100 " + reply("unknown privileged helper command"));
    EXPECT_EQ(clients.readLine(), "done");
}

TEST_F(InstallHelper, WhatIsInstalledIsThePrivateCopyThatWasVerified)
{
    ::setenv("OSTREL_INSTALLHELPER_PAUSE", "staged", 1);
    startDaemon();
    const auto bundle = signedBundle(team);
    kesp::Testing::ChildProcess peer({python().string(), KESP_IPC_RAW_PEER, "connect", socket().string()});
    ASSERT_EQ(peer.readLine(), "connected");
    peer.writeLine(sendRequest({PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}}));
    // The user changes the payload once the daemon has copied it, before the copy is verified.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return daemonLog().find("paused staged") != std::string::npos; }));
    write(bundle / "Contents/Linux/Echo", "changed");
    peer.writeLine("recv");
    EXPECT_EQ(peer.readLine(), servedReply);
    EXPECT_EQ(read(privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app/Contents/Linux/Echo"), "v1");
}

// The processes whose command line names a path below the folder: tools the daemon runs there.
std::vector<int> processesWorkingIn(const fs::path& folder)
{
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error))
    {
        const auto name = it->path().filename().string();
        if (name.empty() || !std::isdigit((unsigned char)name[0]))
            continue;
        std::string line;
        try
        {
            std::ifstream file(it->path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        catch (const std::ios_base::failure&)
        {
            // The process ended while it was read (the read fails with "No such process").
            continue;
        }
        if (line.find(folder.string()) != std::string::npos && std::stoi(name) != ::getpid())
            found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(InstallHelper, ADaemonKilledAtAnyMomentLeavesEveryProductWhole)
{
    const auto applications = privilegedRootFolder(PrivilegedRoot::applications);
    const auto destination = applications / "Echo.app";
    // Big enough that a copy takes a moment for a kill to land in.
    auto version = [&](int number)
    {
        fs::remove_all(stage());
        const auto bundle = stage() / "Echo.app";
        write(bundle / "Contents/Linux/Echo", "v" + std::to_string(number));
        write(bundle / "Contents/Resources/blob", std::string(4 << 20, char('a' + number % 26)));
        signBundle(bundle, team);
        return PrivilegedInstall{PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}};
    };
    auto killDaemon = [&]
    {
        // Only the daemon: the tools it started must end with it on their own.
        ASSERT_EQ(::kill(daemon->getProcessId(), SIGKILL), 0);
        ASSERT_TRUE(daemon->waitForExit(kesp::Time::MS(10000)));
    };
    auto pauses = [&]
    {
        const auto log = daemonLog();
        size_t count = 0;
        for (auto at = log.find("paused aside"); at != std::string::npos; at = log.find("paused aside", at + 1))
            ++count;
        return count;
    };
    startDaemon();
    ASSERT_EQ(request(version(0)), servedReply);
    killDaemon();
    std::string installed = "v0";
    std::mt19937 random(46);
    for (int round = 1; round <= 30; ++round)
    {
        SCOPED_TRACE(round);
        // Every third round moves in two renames, as where names cannot be swapped, and is killed between them.
        const bool betweenRenames = round % 3 == 0;
        ::setenv("OSTREL_INSTALLHELPER_PAUSE", "aside", 1);
        startDaemon(false, !betweenRenames);
        const auto pausedBefore = pauses();
        kesp::Testing::ChildProcess peer({python().string(), KESP_IPC_RAW_PEER, "connect", socket().string()});
        ASSERT_EQ(peer.readLine(), "connected");
        peer.writeLine(sendRequest(version(round)));
        if (betweenRenames)
            ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return pauses() > pausedBefore; }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        killDaemon();
        EXPECT_TRUE(kesp::Testing::pumpUntil([&] { return processesWorkingIn(dir() / "prefix").empty(); }));

        // The next start puts things right before it serves.
        startDaemon(false);
        const auto now = read(destination / "Contents/Linux/Echo");
        EXPECT_TRUE(now == installed || now == "v" + std::to_string(round)) << now;
        installed = now;
        EXPECT_EQ(teamIdentifierOf(destination, {publicKeyOf(team)}), keyIdText(team.keyId));
        for (const auto& folder : {applications, applications.parent_path()})
            for (const auto& entry : fs::directory_iterator(folder))
            {
                const auto name = entry.path().filename().string();
                EXPECT_TRUE(name == "Echo.app" || name == "Applications") << name;
            }
        killDaemon();
    }
    ::unsetenv("OSTREL_INSTALLHELPER_PAUSE");
    startDaemon(false);
    EXPECT_EQ(request(version(31)), servedReply);
    EXPECT_EQ(read(destination / "Contents/Linux/Echo"), "v31");
}

TEST_F(InstallHelper, TheFileSystemAloneDecidesWhetherTheEarlierInstallIsSwappedOrMovedAside)
{
    // The pause marks the two-rename move wherever it happens; it no longer chooses it.
    ::setenv("OSTREL_INSTALLHELPER_PAUSE", "aside", 1);
    const auto destination = privilegedRootFolder(PrivilegedRoot::applications) / "Echo.app";
    for (const bool swaps : {true, false})
    {
        SCOPED_TRACE(swaps ? "names can be swapped" : "names cannot be swapped");
        startDaemon(true, swaps);
        fs::remove_all(destination);
        const auto bundle = signedBundle(team);
        const PrivilegedInstall install{PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}};
        ASSERT_EQ(request(install), servedReply);
        write(bundle / "Contents/Linux/Echo", "v2");
        signBundle(bundle, team);
        const auto before = daemonLog().size();
        EXPECT_EQ(request(install), servedReply);
        EXPECT_EQ(read(destination / "Contents/Linux/Echo"), "v2");
        EXPECT_EQ(daemonLog().find("paused aside", before) != std::string::npos, !swaps);
        EXPECT_FALSE(fs::exists(destination.string() + ".rollback"));
        daemon->kill(SIGKILL);
        ASSERT_TRUE(daemon->waitForExit(kesp::Time::MS(10000)));
    }
}

TEST_F(InstallHelper, RefusesInstallFoldersThatAnotherUserCanChange)
{
    signFile(helperExecutablePath(), team);
    const auto daemonPath = helperExecutablePath();
    const auto bundle = signedBundle(team);
    const auto victim = dir() / "victim";
    fs::create_directories(victim);
    struct Case
    {
        const char* name;
        fs::perms mode;
        unsigned owner;
        bool served;
    };
    const Case cases[] = {
        {"writable by all", fs::perms(0777), 0, false},
        {"another user's", fs::perms(0755), 4321, false},
        {"sticky and writable by all", fs::perms(01777), 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto shared = dir() / c.name;
        fs::create_directories(shared);
        fs::permissions(shared, c.mode);
        ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0);
        // What another user may plant there: the applications folder as a link to somewhere of root's.
        const auto prefix = shared / "prefix";
        fs::create_directories(prefix / "opt/Ostrel");
        ASSERT_EQ(::chown(prefix.c_str(), 4321, 4321), 0);
        if (!c.served)
        {
            fs::create_directory_symlink(victim, prefix / "opt/Ostrel/Applications");
            ASSERT_EQ(::lchown((prefix / "opt/Ostrel/Applications").c_str(), 4321, 4321), 0);
        }
        else
            ASSERT_EQ(::chown(prefix.c_str(), 0, 0), 0);
        ::setenv("OSTREL_SYSTEM_PREFIX", prefix.c_str(), 1);
        fs::remove(socket());
        launch(daemonPath.string(), {});
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(socket()); }));
        EXPECT_EQ(request({PrivilegedRoot::applications, "Echo.app", bundle.string(), "", {}}),
                  c.served ? servedReply : reply("the install folder is not root's alone"));
        EXPECT_EQ(fs::exists(prefix / "opt/Ostrel/Applications/Echo.app/Contents/Linux/Echo"), c.served);
        EXPECT_TRUE(fs::is_empty(victim));
        daemon->kill(SIGKILL);
        ASSERT_TRUE(daemon->waitForExit(kesp::Time::MS(10000)));
    }
}

} // namespace
} // namespace ostrel::install
