/*
 * Runs TokenStore on real files in temporary folders under two settings: with NoBus the token has
 * to stay in the file, and with Keyring::Use it has to move to the keyring and leave an empty
 * string behind. The first group covers what loads, folder and file modes, the exact text written
 * and a failed save; the second follows the token between the two places. The keyring note is
 * logged at most once per process, so the log checks are written to hold whether or not an earlier
 * test has used it up.
 */
#include "ostrel/auth/token_store.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"
#include "ostrel/analytics/log_testing.h"
#include "ostrel/auth/keyring_testing.h"
#include "ostrel/core/environment_testing.h"
#include "quor/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel
{
namespace
{

using Ostrel::Testing::ScopedVariable;

// The mask drops the file type, so a folder's 040700 compares as 0700. If stat fails, the zeroed
// struct gives mode 0 after the recorded failure.
unsigned modeOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

using Testing::Keyring;
using Testing::runAndRead;

// No session bus at all, so the file keeps the token.
struct NoBus
{
    // Both variables have to go: keyringAvailable accepts either a bus address or a "bus" entry in
    // the runtime folder.
    ScopedVariable bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedVariable runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// Gives each member of StoredSession a value, so an equality check after a round trip notices one
// that is lost. User and identity are set together, as the record requires.
StoredSession fullSession()
{
    StoredSession session;
    session.refreshToken = "refresh-1";
    session.uid = "uid-1";
    session.email = "ann@example.com";
    SessionUser user;
    user.id = "u1";
    user.handle = "ann";
    user.email = "ann@example.com";
    session.user = user;
    session.availableChannels = std::vector<std::string>{"stable", "beta"};
    analytics::Identity identity;
    identity.auth = analytics::AuthState::signedIn;
    identity.tier = analytics::UserTier::member;
    identity.userId = "u1";
    session.identity = identity;
    return session;
}

TEST(TokenStore, LoadsWhatTheFileHolds)
{
    NoBus noBus;
    struct Case
    {
        const char* name;
        const char* text;
        bool loads;
        const char* uid;
    };
    // The numeric token is refused like the empty one: a value of the wrong kind leaves
    // refreshToken empty, and without a bus there is no keyring to fill it. The array fails
    // earlier, at the isObject check, although it contains a good record. The uid column is
    // compared only in rows that load.
    const Case cases[] = {
        {"token only", R"({"refreshToken":"r"})", true, ""},
        {"unknown keys are ignored", R"({"refreshToken":"r","uid":"x","plan":"gold"})", true, "x"},
        {"null session data", R"({"refreshToken":"r","user":null,"identity":null,"availableChannels":null})",
         true, ""},
        {"empty token", R"({"refreshToken":"","uid":"x"})", false, ""},
        {"numeric token", R"({"refreshToken":12,"uid":"x"})", false, ""},
        {"an array", R"([{"refreshToken":"r"}])", false, ""},
        {"not JSON", "refreshToken=r", false, ""},
        {"empty file", "", false, ""},
    };
    kesp::Testing::TemporaryFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = folder / "hub-auth.json";
        kesp::Files::writeFile(path, c.text);
        const auto session = TokenStore(path).load();
        // Fatal, because the checks below dereference the session; a mismatch ends the whole test,
        // not just this row.
        ASSERT_EQ(session.has_value(), c.loads);
        if (!c.loads)
            continue;
        EXPECT_EQ(session->refreshToken, "r");
        EXPECT_EQ(session->uid, c.uid);
        EXPECT_EQ(session->email, "");
        EXPECT_FALSE(session->user.has_value());
        EXPECT_FALSE(session->availableChannels.has_value());
        EXPECT_FALSE(session->identity.has_value());
    }
    EXPECT_FALSE(TokenStore(folder / "missing.json").load().has_value());
}

TEST(TokenStore, AMemberOfTheWrongKindKeepsItsValue)
{
    NoBus noBus;
    kesp::Testing::TemporaryFolder folder;
    // The id has the right kind, while handle gets a number and marketingEmailsOptIn a string.
    // Each mismatch leaves that member at its default and rejects neither the user nor the session
    // around it.
    kesp::Files::writeFile(
        folder / "hub-auth.json",
        R"({"refreshToken":"r","user":{"id":"u1","marketingEmailsOptIn":"true","handle":5}})");
    const auto session = TokenStore(folder / "hub-auth.json").load();
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->user.has_value());
    EXPECT_EQ(session->user->id, "u1");
    EXPECT_EQ(session->user->handle, "");
    EXPECT_FALSE(session->user->marketingEmailsOptIn.has_value());
}

TEST(TokenStore, SaveThenLoadGivesAnEqualSessionInAPrivateFile)
{
    NoBus noBus;
    analytics::Testing::LogFile log;
    kesp::Testing::TemporaryFolder folder;
    // Neither "new" nor "new/Ostrel" exists yet, so the first save has to create both, and both
    // are checked for mode 0700 below.
    const auto path = folder / "new/Ostrel/hub-auth.json";
    // The second session goes over the first at the same path with its optional members absent, so
    // anything left from the full session would break the equality.
    for (auto session : {fullSession(), StoredSession{"r", "", "", std::nullopt, std::nullopt, std::nullopt}})
    {
        TokenStore store(path);
        store.save(session);
        EXPECT_EQ(store.load(), session);
    }
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder / "new/Ostrel"), 0700u);
    EXPECT_EQ(modeOf(folder / "new"), 0700u);
    // At most one, not exactly one: the flag behind this note lasts for the process, and an
    // earlier test may already have set it.
    EXPECT_LE(log.count("[auth] keyring unavailable — the session is kept in a private file"), 1);
    EXPECT_EQ(log.text().find("refresh-1"), std::string::npos);
}

TEST(TokenStore, AnExistingFolderOthersMayEnterIsNarrowedToItsUser)
{
    NoBus noBus;
    kesp::Testing::TemporaryFolder folder;
    const auto sessionFolder = folder.path() / "Ostrel";
    std::filesystem::create_directories(sessionFolder);
    ::chmod(sessionFolder.c_str(), 0755);
    ::chmod(folder.path().c_str(), 0755);
    TokenStore store(kesp::FilePath((sessionFolder / "hub-auth.json").string()));
    // 0755 & 077 is 055, so others have access and save narrows the folder to 0755 & 0700, which
    // is 0700.
    store.save(fullSession());
    EXPECT_EQ(modeOf(sessionFolder.string()), 0700u);
    // Only the session's own folder: the ones above it belong to more than the session.
    EXPECT_EQ(modeOf(folder.path().string()), 0755u);
    EXPECT_EQ(store.load(), fullSession());
}

// What stands in the file's place that is no session file: the load answers at once, with nothing.
TEST(TokenStore, AFifoADeviceOrAnOversizedFileLoadsAsNothingWithoutWaiting)
{
    NoBus noBus;
    kesp::Testing::TemporaryFolder folder;
    struct Case
    {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Opening a FIFO with no writer normally blocks, and /dev/zero never reaches an end, so a
    // plain read would hang on either. The last file is valid JSON with a token; its 2 << 20 =
    // 2097152 filler bytes exceed the limit of 1 << 20 = 1048576, so size alone is the reason to
    // refuse it.
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); }},
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }},
        {"two megabytes",
         [](const std::filesystem::path& path)
         {
             kesp::Files::writeFile(kesp::FilePath(path.string()),
                                    R"({"refreshToken":"r","uid":")" + std::string(2 << 20, 'x') + R"("})");
         }},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new name per case, since a later one could not be created over the FIFO, link or
        // folder left by the one before.
        const auto path = folder.path() / ("case-" + std::to_string(++index) + ".json");
        c.make(path);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(TokenStore(kesp::FilePath(path.string())).load().has_value());
        // The limit is generous for slow machines; a load that blocked for good would hang the
        // test before reaching it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(TokenStore, FileFormat)
{
    NoBus noBus;
    kesp::Testing::TemporaryFolder folder;
    const auto path = folder / "hub-auth.json";
    TokenStore(path).save(StoredSession{"r&=\"x", "u", "e", std::nullopt, std::nullopt, std::nullopt});
    // Pins the layout: keys in alphabetical rather than declaration order, two spaces of indent,
    // absent optionals as null and one final newline. In the token only the quote is escaped; &
    // and = stay as they are.
    EXPECT_EQ(kesp::Files::readFile(path), "{\n"
                                           "  \"availableChannels\": null,\n"
                                           "  \"email\": \"e\",\n"
                                           "  \"identity\": null,\n"
                                           "  \"refreshToken\": \"r&=\\\"x\",\n"
                                           "  \"uid\": \"u\",\n"
                                           "  \"user\": null\n"
                                           "}\n");

    TokenStore(path).save(fullSession());
    const auto written = kesp::Files::readFile(path);
    // A second JSON parser reads the file, which shows that the tier is written by name and that
    // the channels keep their order, index 1 being "beta".
    ASSERT_EQ(
        runAndRead("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                   "print(d[\"identity\"][\"tier\"], d[\"availableChannels\"][1], d[\"user\"][\"email\"])' " +
                   path),
        "member beta ann@example.com");
    EXPECT_EQ(written.find("\n\n"), std::string::npos);
}

TEST(TokenStore, AFailedSaveKeepsTheOldFileAndSaysSo)
{
    NoBus noBus;
    analytics::Testing::LogFile log;
    kesp::Testing::TemporaryFolder folder;
    const auto path = folder / "hub-auth.json";
    TokenStore store(path);
    store.save(fullSession());
    const auto before = kesp::Files::readFile(path);
    // Without write permission on the folder no new file can be created or renamed into it, so the
    // atomic replacement fails. 0500 & 077 is 0, so save's own narrowing leaves this mode alone.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
    auto changed = fullSession();
    changed.refreshToken = "refresh-2";
    store.save(changed);
    ::chmod(folder.path().c_str(), 0700);
    // Root is not held back by permission bits, so its save succeeds and there is no failure to
    // check. The new token must stay out of the log either way.
    if (::geteuid() != 0)
    {
        EXPECT_EQ(kesp::Files::readFile(path), before);
        EXPECT_TRUE(log.contains("[auth] could not persist the session"));
    }
    EXPECT_EQ(log.text().find("refresh-2"), std::string::npos);
}

TEST(TokenStore, ClearRemovesTheFileSilently)
{
    NoBus noBus;
    analytics::Testing::LogFile log;
    kesp::Testing::TemporaryFolder folder;
    TokenStore store(folder / "hub-auth.json");
    // Nothing has been saved yet; clearing a missing file must be as quiet as clearing a real one.
    store.clear();
    store.save(fullSession());
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(folder / "hub-auth.json"));
    EXPECT_FALSE(store.load().has_value());
    // Equal counts mean that the keyring note is the only kind of "[auth]" line, whether it was
    // logged here or not at all.
    EXPECT_EQ(log.count("[auth]"), log.count("[auth] keyring unavailable"));
}

TEST(TokenStoreKeyring, KeepsTheTokenInTheKeyringAndEmptyInTheFile)
{
    Keyring::Use keyring;
    kesp::Testing::TemporaryFolder folder;
    const auto path = folder / "hub-auth.json";
    TokenStore store(path);
    store.save(fullSession());

    EXPECT_EQ(Keyring::lookup(path), "refresh-1");
    EXPECT_EQ(kesp::Files::readFile(path).find("refresh-1"), std::string::npos);
    // The key stays with an empty value, which is what sends load on to the keyring; the next
    // check shows the token put back into an equal session.
    EXPECT_NE(kesp::Files::readFile(path).find("\"refreshToken\": \"\""), std::string::npos);
    EXPECT_EQ(store.load(), fullSession());

    store.clear();
    EXPECT_EQ(Keyring::lookup(path), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    // With the file gone, load returns before it would ask the keyring.
    EXPECT_FALSE(store.load().has_value());
}

TEST(TokenStoreKeyring, ATokenStillInTheFileIsUsedAndMovesAtTheNextSave)
{
    Keyring::Use keyring;
    kesp::Testing::TemporaryFolder folder;
    const auto path = folder / "hub-auth.json";
    // A token in the file is used as it is; load turns to the keyring only for an empty one.
    kesp::Files::writeFile(path, R"({"refreshToken":"old-file-token","uid":"u"})");
    TokenStore store(path);
    auto session = store.load();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->refreshToken, "old-file-token");

    // The token is stored in the keyring first and blanked in the file only if that worked, so the
    // session loads the same afterwards.
    store.save(*session);
    EXPECT_EQ(Keyring::lookup(path), "old-file-token");
    EXPECT_EQ(kesp::Files::readFile(path).find("old-file-token"), std::string::npos);
    EXPECT_EQ(store.load(), session);
}

TEST(TokenStoreKeyring, AFileWithoutASessionDoesNotBorrowTheKeyringsToken)
{
    Keyring::Use keyring;
    kesp::Testing::TemporaryFolder folder;
    const auto path = folder / "hub-auth.json";
    TokenStore store(path);
    store.save(fullSession());
    // The keyring still holds the token from the save, but "[]" is no object, so load stops before
    // the lookup.
    kesp::Files::writeFile(path, "[]");
    EXPECT_FALSE(store.load().has_value());
    // The token lies outside the temporary folder, so it has to be removed explicitly.
    store.clear();
}

} // namespace
} // namespace ostrel
