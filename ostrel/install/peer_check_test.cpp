#include "ostrel/install/peer_check.h"

#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

// A python3 that loads the given libraries ("memfd": maps a memory file of its own executable, as a JIT may),
// says "ready" and waits: a peer whose mappings a test chooses.
constexpr const char* loadAndWait =
    "import ctypes, mmap, os, sys, time\n"
    "kept = []\n"
    "for path in sys.argv[1:]:\n"
    "    if path == 'memfd':\n"
    "        fd = os.memfd_create('code')\n"
    "        os.write(fd, bytes(4096))\n"
    "        kept.append(mmap.mmap(fd, 4096, prot=mmap.PROT_READ | mmap.PROT_EXEC))\n"
    "    else:\n"
    "        ctypes.CDLL(path)\n"
    "print('ready', flush=True)\n"
    "time.sleep(60)\n";

const fs::path systemLibrary = "/usr/lib/x86_64-linux-gnu/libm.so.6";

class PeerCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "the install tests run as root";
        team = generateSigningKey();
        trusted = {publicKeyOf(team)};
        fs::create_directories(dir() / "bin");
        fs::copy_file(fs::canonical("/usr/bin/python3"), python());
        signFile(python(), team, "python");
    }

    fs::path dir() const { return folder.path(); }
    fs::path python() const { return dir() / "bin" / "python3"; }

    // Starts the program (through env, so the environment can be chosen) and waits until it is ready.
    std::unique_ptr<kesp::Testing::ChildProcess> start(const fs::path& program, std::vector<std::string> libraries,
                                                       std::vector<std::string> environment = {})
    {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {program.string(), "-c", loadAndWait});
        argv.insert(argv.end(), libraries.begin(), libraries.end());
        auto child = std::make_unique<kesp::Testing::ChildProcess>(argv);
        EXPECT_EQ(child->readLine(), "ready");
        return child;
    }

    // A bundle around a copy of the signed python3, holding a copy of a system library (not yet signed).
    void makeBundle(const fs::path& program, const fs::path& library) const
    {
        fs::create_directories(program.parent_path());
        fs::copy_file(python(), program);
        fs::create_directories(library.parent_path());
        fs::copy_file(systemLibrary, library);
    }

    kesp::Testing::TemporaryFolder folder;
    SigningKey team;
    std::vector<PublicKey> trusted;
};

TEST_F(PeerCheckTest, OnlySignedCodeAndSystemLibrariesPass)
{
    // A copy of a system library that anyone may rewrite, and one that another user owns.
    const auto writable = dir() / "libwritable.so";
    fs::copy_file(systemLibrary, writable);
    fs::permissions(writable, fs::perms(0666));
    const auto foreign = dir() / "libforeign.so";
    fs::copy_file(systemLibrary, foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    fs::copy_file(python(), dir() / "bin" / "unsigned-python3");

    struct Case
    {
        const char* name;
        fs::path program;
        std::vector<std::string> libraries;
        std::vector<std::string> environment;
        std::string refusal;
    };
    const Case cases[] = {
        {"signed, system libraries only", python(), {systemLibrary.string()}, {}, ""},
        // Code a process writes for itself is beyond what the check can judge, in a memory file as anonymously.
        {"a memory file of its own", python(), {"memfd"}, {}, ""},
        {"unsigned", dir() / "bin" / "unsigned-python3", {}, {}, "its program is not signed by a trusted key"},
        {"a library others may write", python(), {writable.string()}, {},
         "it maps " + writable.string() + ", neither signed nor a system library"},
        {"a library of another user", python(), {foreign.string()}, {},
         "it maps " + foreign.string() + ", neither signed nor a system library"},
        // The loader's variables are refused even when they name nothing but system files.
        {"LD_PRELOAD", python(), {}, {"LD_PRELOAD=" + systemLibrary.string()}, "it was started with LD_PRELOAD"},
        {"LD_LIBRARY_PATH", python(), {}, {"LD_LIBRARY_PATH=/usr/lib"}, "it was started with LD_LIBRARY_PATH"},
        {"LD_AUDIT", python(), {}, {"LD_AUDIT="}, "it was started with LD_AUDIT"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto peer = start(c.program, c.libraries, c.environment);
        const auto check = checkPeerProcess(peer->pid(), trusted);
        EXPECT_EQ(check.refusal, c.refusal);
        EXPECT_EQ(check.team, c.refusal.empty() ? keyIdText(team.keyId) : "");
    }
    EXPECT_EQ(checkPeerProcess(0, trusted).refusal, "it has ended");
}

TEST_F(PeerCheckTest, ABundledProgramMayMapTheBundlesOwnFiles)
{
    const auto bundle = dir() / "Harnet.app";
    const auto program = bundle / "Contents/Linux/Harnet";
    const auto own = bundle / "Contents/lib/libown.so";
    makeBundle(program, own);
    fs::permissions(own, fs::perms(0666));
    const auto outside = dir() / "liboutside.so";
    fs::copy_file(systemLibrary, outside);
    fs::permissions(outside, fs::perms(0666));
    signBundle(bundle, team);

    auto inBundle = start(program, {own.string()});
    const auto passed = checkPeerProcess(inBundle->pid(), trusted);
    EXPECT_EQ(passed.refusal, "");
    EXPECT_EQ(passed.team, keyIdText(team.keyId));

    auto borrowed = start(program, {outside.string()});
    EXPECT_EQ(checkPeerProcess(borrowed->pid(), trusted).refusal,
              "it maps " + outside.string() + ", neither signed nor a system library");

    // A changed file of the bundle breaks its listing.
    kesp::Files::writeFile((bundle / "Contents/notes").string(), "added");
    EXPECT_EQ(checkPeerProcess(inBundle->pid(), trusted).refusal, "its program is not signed by a trusted key");
}

TEST_F(PeerCheckTest, TheCheckStopsAtItsLimits)
{
    auto peer = start(python(), {});
    EXPECT_EQ(checkPeerProcess(peer->pid(), trusted, {.programBytes = 4096}).refusal,
              "its program is too large to check");
    // No time but what the bytes read earn: a byte a second is time enough, none is not.
    const auto noTime = std::chrono::milliseconds(0);
    const auto fixed = checkPeerProcess(peer->pid(), trusted, {.time = noTime, .bytesPerSecond = 0});
    EXPECT_EQ(fixed.refusal, "its program could not be checked in time");
    EXPECT_TRUE(fixed.transient);
    EXPECT_EQ(checkPeerProcess(peer->pid(), trusted, {.time = noTime, .bytesPerSecond = 1}).team,
              keyIdText(team.keyId));
    EXPECT_EQ(checkPeerProcess(peer->pid(), trusted).team, keyIdText(team.keyId));
}

// A copy of a signed bundle that maps a foreign library at the path of one of its own, and keeps putting the
// genuine file back and the foreign one again while it is checked.
TEST_F(PeerCheckTest, AMappedFileIsTheOneWhoseSignatureWasChecked)
{
    const auto bundle = dir() / "Harnet.app";
    const auto program = bundle / "Contents/Linux/Harnet";
    const auto own = bundle / "Contents/lib/libown.so";
    makeBundle(program, own);
    signBundle(bundle, team);
    // The genuine file aside, the foreign one in its place; each is moved, never copied, so the mapping keeps
    // naming the path it lies at.
    const auto genuine = dir() / "genuine.so";
    const auto foreign = dir() / "foreign.so";
    fs::rename(own, genuine);
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", own);
    // Wherever it lies outside the bundle, it is no system library.
    fs::permissions(own, fs::perms(0666));
    auto peer = start(program, {own.string()});

    // Each check starts with the foreign file in place; the genuine one goes back a moment later, a different
    // moment each time, so that some checks see the foreign file mapped and then read the genuine one.
    int passed = 0;
    for (int i = 0; i < 40; ++i)
    {
        std::thread swapper(
            [&]
            {
                std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 20)));
                fs::rename(own, foreign);
                fs::rename(genuine, own);
            });
        passed += checkPeerProcess(peer->pid(), trusted).team.empty() ? 0 : 1;
        swapper.join();
        fs::rename(own, genuine);
        fs::rename(foreign, own);
    }
    EXPECT_EQ(passed, 0);

    // With the genuine file back for good, the mapped one is still not it.
    fs::rename(own, foreign);
    fs::rename(genuine, own);
    EXPECT_EQ(checkPeerProcess(peer->pid(), trusted).team, "");
}

} // namespace
} // namespace ostrel::install
