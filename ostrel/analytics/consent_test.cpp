/*
 * Exercises the consent store on real files in temporary folders: how it reads odd content, what
 * it writes, how it notices outside changes, and what survives a held lock or a failed write.
 * Shell commands play the other processes that read the file or hold its lock. The last test moves
 * XDG_DATA_HOME to check where the default file lies.
 */
#include "ostrel/analytics/consent.h"

#include "kesp/http/testing/peers.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace ostrel::analytics
{
namespace
{

using kesp::HTTP::Testing::readFile;
using kesp::HTTP::Testing::runCommand;
using kesp::HTTP::Testing::writeFile;

struct ConsentFile : ::testing::Test
{
    kesp::Testing::TemporaryFolder folder;
    std::string path = folder / "Ostrel/analytics-consent.json";
    detail::ConsentStore store{kesp::FilePath(path)};
};

TEST_F(ConsentFile, AnythingButAStoredBooleanReadsAsOn)
{
    struct Case
    {
        const char* name;
        const char* content; // nullptr: no file
        bool enabled;
    };
    // The string "false" and the number 0 matter most here: a loose conversion would read both as
    // off, but only a JSON false may do that.
    const Case cases[] = {
        {"no file", nullptr, true},
        {"false", "{\n  \"enabled\": false\n}\n", false},
        {"true", "{\"enabled\": true}", true},
        {"a string", R"({"enabled": "false"})", true},
        {"a number", R"({"enabled": 0})", true},
        {"null", R"({"enabled": null})", true},
        {"missing key", R"({"on": false})", true},
        {"not an object", "[false]", true},
        {"invalid JSON", "{\"enabled\": false", true},
        {"empty", "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new folder and store for each case, so neither a file nor a cached value carries over.
        kesp::Testing::TemporaryFolder own;
        const std::string file = own / "analytics-consent.json";
        if (c.content != nullptr)
            writeFile(file, c.content);
        detail::ConsentStore fresh{kesp::FilePath(file)};
        EXPECT_EQ(fresh.load(), c.enabled);
    }
}

TEST_F(ConsentFile, StoringWritesThreeLinesThatPythonReads)
{
    ASSERT_TRUE(store.store(false));
    EXPECT_EQ(readFile(path), "{\n  \"enabled\": false\n}\n");
    const auto parsed = runCommand("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"enabled\"])' " +
                                   path);
    EXPECT_EQ(parsed.output, "False\n");
    EXPECT_FALSE(store.load());

    ASSERT_TRUE(store.store(true));
    EXPECT_EQ(readFile(path), "{\n  \"enabled\": true\n}\n");
    EXPECT_TRUE(store.load());
}

TEST_F(ConsentFile, AnOutsideChangeIsReadAgain)
{
    ASSERT_TRUE(store.store(true));
    EXPECT_TRUE(store.load());
    // Another process of the user switches analytics off.
    writeFile(path, "{\"enabled\":false}");
    // The cache still holds true from the store above, so only the changed stamp can bring in the
    // new value.
    EXPECT_FALSE(store.load());
    std::filesystem::remove(path);
    EXPECT_TRUE(store.load());
}

TEST_F(ConsentFile, AWriterHoldingTheLockMakesTheStoreFailAndLeavesTheFile)
{
    ASSERT_TRUE(store.store(true));
    auto* lock = store.lock();
    ASSERT_NE(lock, nullptr);
    kesp::Testing::TemporaryFolder scratch;
    // The marker appears only once flock has the lock, so the store below is sure to meet a held
    // one.
    const std::string started = scratch / "started";
    // flock(1) is the other writer: it holds the lock file for a second.
    std::thread holder([&] {
        runCommand("flock " + lock->path() + " sh -c 'touch " + started + "; sleep 1'");
    });
    while (!std::filesystem::exists(started))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.store(false));
    // Slightly under the 250 ms time-out to allow for coarse timing; it shows that the store
    // waited instead of giving up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(240));
    EXPECT_EQ(readFile(path), "{\n  \"enabled\": true\n}\n");
    holder.join();

    // Released on the failing path too: the next store goes through.
    EXPECT_TRUE(store.store(false));
    EXPECT_FALSE(store.load());
}

TEST_F(ConsentFile, AFailedWriteKeepsTheOldFile)
{
    ASSERT_TRUE(store.store(true));
    // The folder loses its write permission, not the file, because replacing a file atomically
    // means creating and renaming one beside it.
    std::filesystem::permissions(folder.path() / "Ostrel", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_exec);
    // Permission bits do not stop root, so the write would succeed and the test could not show a
    // failure.
    if (::access((folder / "Ostrel").c_str(), W_OK) == 0)
        GTEST_SKIP() << "running as root";
    EXPECT_FALSE(store.store(false));
    EXPECT_EQ(readFile(path), "{\n  \"enabled\": true\n}\n");
    EXPECT_TRUE(store.load());
}

TEST(Consent, TheProcessStoreLivesInTheSharedDataFolder)
{
    kesp::Testing::TemporaryFolder dataHome;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied, because changing the environment may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    const auto file = detail::defaultConsentFile().toString();
    if (previous)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(file, dataHome / "Ostrel/analytics-consent.json");
}

} // namespace
} // namespace ostrel::analytics
