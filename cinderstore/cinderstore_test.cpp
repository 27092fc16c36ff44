/*
 * Runs the store against real files and checks what is left on disk: the content read back, the
 * names in the folder, the file mode and the line printed on failure. Each test works in its own
 * TemporaryFolder, which also gives it target paths this process has not written before; the
 * clean-up of leftover temporaries depends on that, since it runs only at the first successful
 * write of a target. Tests of dead or killed writers start real child processes, because the store
 * tells leftovers apart by process id.
 */
#include "cinderstore/cinderstore.h"

#include "kesp/core/files.h"
#include "kesp/core/processes.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace cinderstore
{
namespace
{

using kesp::Testing::TemporaryFolder;

// Sorted, because a directory iterator gives entries in no set order. Folders and temporaries are
// listed too, so comparing with a one-name vector also proves that nothing else was left behind.
std::vector<std::string> listNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicStore, WritesCreateParentsAndLeaveNoTemporary)
{
    TemporaryFolder folder;
    // Durability(7) names no enumerator, yet it is a valid value because the enum has a fixed
    // underlying type; the write must still succeed. The first pass creates both parent folders,
    // the later two replace a file that already exists.
    for (auto durability : {Durability::Buffered, Durability::Synced, Durability(7)})
    {
        auto path = kesp::FilePath(folder / "deep/er/state.json");
        ASSERT_TRUE(writeFileAtomically(path, "{\"a\":1}\n", durability));
        EXPECT_EQ(readTextFile(path), "{\"a\":1}\n");
        EXPECT_EQ(listNames(folder.path() / "deep/er"), std::vector<std::string>{"state.json"});
    }
    // An empty file must read back as an empty string, which is not the same as no value: the
    // comparison fails if readTextFile returns nullopt.
    ASSERT_TRUE(writeFileAtomically(kesp::FilePath(folder / "empty"), "", Durability::Synced));
    EXPECT_EQ(readTextFile(kesp::FilePath(folder / "empty")), "");
}

TEST(AtomicStore, TargetThatIsAFolderCannotBeReplaced)
{
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "target/child");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(writeFileAtomically(kesp::FilePath(folder / "target"), "data", Durability::Synced));
    auto printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.rfind("cinderstore: cannot replace " + folder / "target" + ": ", 0), 0u) << printed;
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"target"});
}

TEST(AtomicStore, UnwritableLocationsFailCleanly)
{
    TemporaryFolder folder;
    kesp::Files::writeFile(kesp::FilePath(folder / "plain"), "x");
    struct Case
    {
        std::string target;
        // Only the start of the expected line: after it come a process id and counter or the
        // reason, which differ between runs and systems.
        std::string line;
    };
    std::vector<Case> cases = {
        // A file where a parent folder should be.
        {folder / "plain/sub/state", "cinderstore: cannot create " + folder / "plain/sub" + ": "},
        // A folder no one may create files in, not even root.
        {"/proc/kesp-store-test", "cinderstore: failed writing /proc/kesp-store-test.tmp."},
    };
    // Root passes permission checks, so a folder with mode 0500 stops only an ordinary user. The
    // old file has to be written before the chmod takes the write permission away.
    if (::geteuid() != 0)
    {
        fs::create_directory(folder.path() / "readonly");
        kesp::Files::writeFile(kesp::FilePath(folder / "readonly/state"), "old");
        ::chmod((folder / "readonly").c_str(), 0500);
        cases.push_back(
            {folder / "readonly/state", "cinderstore: failed writing " + folder / "readonly/state.tmp."});
    }
    for (const auto& c : cases)
    {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(writeFileAtomically(kesp::FilePath(c.target), "new", Durability::Synced)) << c.target;
        auto printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    if (::geteuid() != 0)
    {
        EXPECT_EQ(readTextFile(kesp::FilePath(folder / "readonly/state")), "old");
        EXPECT_EQ(listNames(folder.path() / "readonly"), std::vector<std::string>{"state"});
    }
}

TEST(AtomicStore, PrivateFilesAreNeverReadableByOthers)
{
    TemporaryFolder folder;
    auto path = kesp::FilePath(folder / "session.json");
    ASSERT_TRUE(writeFileAtomically(path, "secret", Durability::Synced, Access::Private));
    struct stat status
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. Exactly 0600 is expected: read
    // and write for the owner, nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(AtomicStore, TemporaryNamePlantedAsALinkIsNotFollowed)
{
    TemporaryFolder folder;
    auto victim = folder / "victim";
    kesp::Files::writeFile(kesp::FilePath(victim), "untouched");
    fs::create_symlink(victim, folder / "state.tmp");
    ASSERT_TRUE(writeFileAtomically(kesp::FilePath(folder / "state"), "data", Durability::Buffered));
    EXPECT_EQ(readTextFile(kesp::FilePath(victim)), "untouched");
    EXPECT_EQ(readTextFile(kesp::FilePath(folder / "state")), "data");
}

TEST(AtomicStore, ConcurrentWritersOfOneTargetLeaveOneWholeVersion)
{
    TemporaryFolder folder;
    auto path = kesp::FilePath(folder / "shared");
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; ++w)
        writers.emplace_back(
            [&, w]
            {
                // Writer w stores 20000 + w copies of the letter 'a' + w, so the length alone
                // tells which writer a version came from, and the letters must agree with it.
                for (int i = 0; i < 50; ++i)
                    if (!writeFileAtomically(path, std::string(20000 + w, char('a' + w)),
                                             Durability::Buffered))
                        ++failures;
            });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures, 0);
    auto text = readTextFile(path).value_or("");
    ASSERT_GE(text.size(), 20000u);
    // A size of 20002 gives writer 2, so every byte must be 'c'; a mix of two versions would break
    // the match of length and letter.
    const int writer = text.size() - 20000;
    EXPECT_EQ(text, std::string(text.size(), char('a' + writer)));
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"shared"});
}

TEST(AtomicStore, WriterKilledAtAnyMomentLeavesAWholeVersion)
{
    TemporaryFolder folder;
    const auto target = folder / "state";
    const size_t size = 256 * 1024;
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round)
    {
        kesp::Processes::ProcessOptions options;
        options.executable = CINDERSTORE_STORE_WRITER_PATH;
        options.arguments = {target, std::to_string(size)};
        // These three are declared before the process whose output callback refers to them, so
        // they are destroyed after it.
        std::mutex lock;
        std::condition_variable readyChanged;
        bool ready = false;
        options.onOutput = [&](std::string_view)
        {
            std::lock_guard guard(lock);
            ready = true;
            readyChanged.notify_all();
        };
        kesp::Processes::Process writer(options);
        ASSERT_TRUE(writer.wasStarted());
        {
            std::unique_lock guard(lock);
            // The helper prints after its first complete write, so from here on the target exists
            // and a missing file would be a real failure. The predicate covers output that came
            // before the wait began.
            ASSERT_TRUE(readyChanged.wait_for(guard, std::chrono::seconds(20), [&] { return ready; }));
        }
        // The kill lands at a random point of a write, flush, sync or rename.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(writer.getProcessId(), SIGKILL);

        // kill only sends the signal, so the writer may still be ending while this reads; the
        // checks hold either way, because the target must be whole at any moment.
        auto text = readTextFile(kesp::FilePath(target));
        ASSERT_TRUE(text.has_value());
        ASSERT_EQ(text->size(), size) << "round " << round;
        EXPECT_EQ(*text, std::string(size, text->front())) << "round " << round;
    }
    // Every writer is gone now; the next write clears what they left half-written.
    ASSERT_TRUE(writeFileAtomically(kesp::FilePath(target), "last", Durability::Buffered));
    // This process had not written the target before, only its children had, so the write above
    // counts as its first and runs the clean-up.
    EXPECT_EQ(listNames(folder.path()), std::vector<std::string>{"state"});
}

TEST(AtomicStore, WriteRemovesOnlyTemporariesOfWritersThatAreGone)
{
    TemporaryFolder folder;
    // A process id that no longer names a process: a child that ended and was reaped.
    kesp::Processes::Process ended(kesp::Processes::ProcessOptions{.executable = "true"});
    ASSERT_TRUE(ended.waitForExit(kesp::Time::MS(10000)));
    const auto gone = std::to_string(ended.getProcessId());
    kesp::Processes::Process running(kesp::Processes::ProcessOptions{.executable = "sleep", .arguments = {"600"}});
    const auto alive = std::to_string(running.getProcessId());
    const auto self = std::to_string(::getpid());

    struct Case
    {
        std::string name;
        bool kept;
    };
    // A temporary is removed only if its whole name fits "state.tmp.<pid>.<n>" and the process is
    // gone. The number n must fit 32 bits: 4294967295 is the largest, 4294967296 one too many.
    // Numbers with a leading zero, a sign or a further part do not count as the store's own.
    const Case cases[] = {
        {"state.tmp." + gone + ".3", false},
        {"state.tmp." + gone + ".4294967295", false},
        {"state.tmp." + alive + ".0", true},
        {"state.tmp." + self + ".9", true},
        // Other files of the folder, however alike their names: the folder may be /tmp or the user's.
        {"other.tmp." + gone + ".1", true},
        {"notes.tmp.20241217.1", true},
        {"photo.jpg.tmp.4194305.2", true},
        {"a.tmp.b.tmp." + gone + ".2", true},
        {"xstate.tmp." + gone + ".1", true},
        {"state.tmp.tmp." + gone + ".1", true},
        // The target's name, but in no form the store writes.
        {"state.tmp.4194305.2", true},
        {"state.tmp.99999999.2", true},
        {"state.tmp.0" + gone + ".1", true},
        {"state.tmp." + gone + ".01", true},
        {"state.tmp." + gone + ".4294967296", true},
        {"state.tmp." + gone + ".1.1", true},
        {"state.tmp.0.1", true},
        {".tmp." + gone + ".1", true},
        {"state.tmp." + gone, true},
        {"state.tmp." + gone + ".x", true},
        {"state.tmp.-" + gone + ".1", true},
    };
    for (const auto& c : cases)
        kesp::Files::writeFile(kesp::FilePath(folder / c.name), "partial");
    fs::create_directories(folder.path() / ("state.tmp." + gone + ".7"));

    // Everything has to be planted before this write, as the clean-up will not run again for this
    // target in this process.
    ASSERT_TRUE(writeFileAtomically(kesp::FilePath(folder / "state"), "whole", Durability::Buffered));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder.path() / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(folder.path() / ("state.tmp." + gone + ".7")));
}

// Listing the folder at every write made each write cost as much as the folder is large.
TEST(AtomicStore, AbandonedTemporariesAreClearedAtTheFirstWriteIntoAFolderOnly)
{
    TemporaryFolder folder;
    kesp::Processes::Process ended(kesp::Processes::ProcessOptions{.executable = "true"});
    ASSERT_TRUE(ended.waitForExit(kesp::Time::MS(10000)));
    const auto gone = std::to_string(ended.getProcessId());
    const auto before = folder / ("state.tmp." + gone + ".1");
    const auto after = folder / ("state.tmp." + gone + ".2");

    kesp::Files::writeFile(kesp::FilePath(before), "partial");
    ASSERT_TRUE(writeFileAtomically(kesp::FilePath(folder / "state"), "one", Durability::Synced));
    EXPECT_FALSE(fs::exists(before));
    kesp::Files::writeFile(kesp::FilePath(after), "partial");
    // Neither write may touch `after`: for "state" it is no longer the first write, and for
    // "other" it is the first, but the leftover carries another target's name.
    for (const char* target : {"state", "other"})
        ASSERT_TRUE(writeFileAtomically(kesp::FilePath(folder / target), "two", Durability::Synced));
    EXPECT_TRUE(fs::exists(after)) << "the folder was listed again";
    EXPECT_EQ(readTextFile(kesp::FilePath(folder / "state")), "two");
}

TEST(AtomicStore, ReadingAndStamping)
{
    TemporaryFolder folder;
    auto path = kesp::FilePath(folder / "file");
    EXPECT_FALSE(readTextFile(path).has_value());
    // A missing file gives the same stamp as a default FileStamp, so a file that appears later
    // compares as changed.
    EXPECT_EQ(detail::stampFile(path), FileStamp{});
    EXPECT_FALSE(readTextFile(kesp::FilePath(folder.path().string())).has_value());

    kesp::Files::writeFile(path, "abc");
    auto first = detail::stampFile(path);
    EXPECT_TRUE(first.exists);
    EXPECT_EQ(first.size, 3u);
    EXPECT_GT(first.modified, 0);
    EXPECT_EQ(detail::stampFile(path), first);

    std::FILE* file = std::fopen(path.c_str(), "ab");
    std::fputc('d', file);
    std::fclose(file);
    auto second = detail::stampFile(path);
    // The appended byte changes the size from 3 to 4, so the stamps differ even if both writes
    // fall in the same tick of the file system's clock.
    EXPECT_NE(second, first);
    EXPECT_EQ(second.size, 4u);
    EXPECT_EQ(readTextFile(path), "abcd");
}

} // namespace
} // namespace cinderstore
