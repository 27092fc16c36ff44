// The build's signing step: the daemon built with a signing key is signed by the build, and trusting only the
// key compiled into it, it serves a client and installs what that key signed.
#include "kesp/core/files.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace ostrel::install
{
namespace
{

fs::path signedBundle(const fs::path& folder, const SigningKey& key)
{
    kesp::Files::writeFile((folder / "Contents/x86_64-linux/Echo.so").string(), "plug-in");
    signBundle(folder, key);
    return folder;
}

TEST(SignedBuild, TheDaemonItSignsPassesMinisignAndTrustsTheCompiledInKeyAlone)
{
    ASSERT_EQ(::geteuid(), 0u) << "the install helper tests run as root";
    const fs::path daemonBuilt = TEST_SIGNED_HELPER_PATH;
    const auto checked = runTool("/usr/bin/minisign", {"-V", "-p", TEST_SIGNING_PUBLIC_KEY, "-m", daemonBuilt.string()});
    EXPECT_TRUE(checked.ok) << checked.output;

    // Installed below a prefix of its own, with no key files to trust besides its own.
    kesp::Testing::TemporaryFolder folder;
    ::setenv("OSTREL_SYSTEM_PREFIX", (folder.path() / "prefix").c_str(), 1);
    ::setenv("OSTREL_INSTALLHELPER_SOCKET", (folder.path() / "helper.sock").c_str(), 1);
    ::unsetenv("OSTREL_TRUSTED_KEYS");
    const auto daemon = helperExecutablePath();
    fs::create_directories(daemon.parent_path());
    fs::copy_file(daemonBuilt, daemon);
    fs::copy_file(daemonBuilt.string() + ".minisig", daemon.string() + ".minisig");
    kesp::Testing::ChildProcess running({daemon.string()}, kesp::Testing::ChildProcess::Output::discarded);
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return fs::exists(folder.path() / "helper.sock"); }));

    // The signed daemon in its client mode is a peer of the build's own team.
    const auto key = parseSecretKey(kesp::Files::readFile(TEST_SIGNING_KEY));
    ASSERT_TRUE(key);
    struct Case
    {
        const char* name;
        SigningKey key;
        std::string reply;
    };
    const Case cases[] = {
        {"Echo.vst3", *key, R"({"error":"","failure":"none","ok":true})"},
        {"Other.vst3", generateSigningKey(),
         R"({"error":"payload code signature verification failed","failure":"rejected","ok":false})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto bundle = signedBundle(folder.path() / "stage" / c.name, c.key);
        const auto result = runTool(daemon.string(), {"--install", "vst3", c.name, bundle.string()});
        EXPECT_EQ(result.output, c.reply + "\n");
    }
    EXPECT_EQ(kesp::Files::readFile(
                  (privilegedRootFolder(PrivilegedRoot::vst3) / "Echo.vst3/Contents/x86_64-linux/Echo.so").string()),
              "plug-in");
    EXPECT_FALSE(fs::exists(privilegedRootFolder(PrivilegedRoot::vst3) / "Other.vst3"));

    ::unsetenv("OSTREL_SYSTEM_PREFIX");
    ::unsetenv("OSTREL_INSTALLHELPER_SOCKET");
}

} // namespace
} // namespace ostrel::install
