/*
 * Runs real worker threads against a local HTTP server and checks what they report and leave on
 * disk. The fixture zips three small folders into the served folder, job() turns one into an
 * update job through computeUpdates, and journaling() sends the worker's callbacks to a locked
 * Journal. A test waits on the journal, lets the worker go out of scope so that its threads have
 * ended, and only then judges a snapshot of the lines.
 */
#include "ostrel/packager/job_runner.h"
#include "ostrel/packager/packager_testing.h"

#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;
using namespace Testing;

// Runner callbacks arrive on runner threads; this records them in order under a lock.
struct Journal
{
    void add(std::string line)
    {
        const std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    // Gives up after 30 seconds and returns false, so a stuck runner fails the test instead of
    // hanging it. The predicate runs with the mutex held and must not call back into the journal.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done(lines); });
    }
    std::vector<std::string> snapshot()
    {
        const std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

class JobRunnerTest : public ::testing::Test
{
protected:
    JobRunnerTest()
    {
        for (const char* name : {"a", "b", "c"})
        {
            writeFile(home.dir.path() / "tree" / name / "lib" / (std::string(name) + ".so"), name);
            zipFolder(home.dir.path() / "tree" / name, home.dir.path() / "served" / (std::string(name) + ".zip"));
        }
    }

    // Nothing counts as installed, so the plan yields a job; at(0) throws if it does not. The
    // fixed version 1.0 gives cache names such as a-1.0.zip.
    UpdateJob job(const std::string& name, const std::string& sha)
    {
        ComponentPlan p;
        p.name = name;
        p.source = PlanSource::variant;
        p.component = {name, "1.0", server.url(name + ".zip"), sha};
        return computeUpdates({p}, {}, paths).at(0);
    }

    UpdateWorker::Callbacks journaling()
    {
        UpdateWorker::Callbacks callbacks;
        callbacks.onComponentDownloading = [this](const ResolvedComponent& c)
        { journal.add(c.name + " downloading"); };
        callbacks.onComponentExtracting = [this](const ResolvedComponent& c)
        { journal.add(c.name + " extracting"); };
        callbacks.onComponentInstalled = [this](const ResolvedComponent& c)
        { journal.add(c.name + " installed"); };
        callbacks.onComponentFailed = [this](const ResolvedComponent& c, const std::string& m)
        { journal.add(c.name + " failed: " + m); };
        callbacks.onAllDone = [this] { journal.add("all done"); };
        return callbacks;
    }

    // Declaration order matters: the server and the paths are built from the home's folder.
    IsolatedHome home;
    HttpServer server{home.dir.path() / "served"};
    Paths paths{home.dir.path() / "root", home.dir.path() / "apps", "", "", ""};
    Journal journal;
};

TEST_F(JobRunnerTest, ThreeJobsAtOnceReportAllDoneOnceAtTheEnd)
{
    const auto shaA = kesp::Testing::sha256sum(home.dir.path() / "served/a.zip");
    {
        // One job for each checksum outcome: a matching one, none at all, and one of 64 f digits
        // that cannot match the archive.
        UpdateWorker worker({job("a", shaA), job("b", ""), job("c", std::string(64, 'f'))}, journaling());
        worker.startAll();
        ASSERT_TRUE(
            journal.waitFor([](const auto& lines) { return !lines.empty() && lines.back() == "all done"; }));
    }
    const auto lines = journal.snapshot();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "all done"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "a installed"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "b installed"), lines.end()); // no checksum: no test
    // rfind with position 0 tests for a prefix only.
    const auto failed =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("c failed", 0) == 0; });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(*failed, "c failed: Checksum mismatch for c: expected " + std::string(64, 'f') + ", got " +
                           kesp::Testing::sha256sum(home.dir.path() / "served/c.zip"));
    EXPECT_EQ(readFile(paths.componentsDir() / "a/lib/a.so"), "a");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "c"));
    // The cached archive goes after a failure as well as after a success, so c is checked too.
    for (const char* name : {"a", "b", "c"})
        EXPECT_FALSE(fs::exists(paths.cacheDir() / (std::string(name) + "-1.0.zip"))) << name;
}

TEST_F(JobRunnerTest, DestroyingTheWorkerCancelsRunningDownloads)
{
    // Set before the threads start and cleared after they have ended, since changing the
    // environment while another thread reads it is a data race.
    setenv("OSTREL_DOWNLOAD_SIMULATE", "serverError", 1); // endless retries with waits between them
    {
        UpdateWorker worker({job("a", ""), job("b", "")}, journaling());
        worker.startAll();
        ASSERT_TRUE(journal.waitFor([](const auto& lines) { return lines.size() >= 2; }));
    } // returns only once both runner threads have ended
    unsetenv("OSTREL_DOWNLOAD_SIMULATE");
    const auto lines = journal.snapshot();
    // A cancelled job still takes the failure path and then onDone, which is why both failures
    // come before the final line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l)
                            { return l.find("failed: Download cancelled") != std::string::npos; }),
              2);
    EXPECT_EQ(lines.back(), "all done");
    EXPECT_FALSE(fs::exists(paths.componentsDir() / "a"));
}

} // namespace
} // namespace Ostrel::Packager
