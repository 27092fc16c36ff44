/*
 * Runs downloadToFile against real servers on this machine, a scripted Python one for misbehaviour
 * and nginx for volume, and judges a call by what its caller can observe: the Response, the
 * DownloadProgress record, the bytes under the destination's name and the files left beside it.
 * Where a failure must spare an existing file, the destination first gets known old bytes. The
 * cancellation tests need a second thread, because the download blocks the test's own; the two
 * share only the progress record, so it must outlive both. Cases that need root to mount or to
 * limit threads are skipped without it.
 */
#include "kesp/http/client.h"
#include "kesp/http/download.h"
#include "kesp/http/testing/peers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;
using Clock = std::chrono::steady_clock;

namespace
{
bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Files left beside a destination: part files and temporaries of an unfinished transfer.
std::vector<std::string> leftovers(const std::string& folder, const std::string& destinationName)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test, so for "kept.bin" a name like "kept.bin.x" is
        // reported, while the destination itself and unrelated neighbours in the folder are not.
        if (name != destinationName && name.rfind(destinationName, 0) == 0)
            found.push_back(name);
    }
    return found;
}

// Counts occurrences of `needle`, which equals the number of lines only when it stands at most
// once in a line, as the status field of an access log does. The search resumes one character on,
// so overlapping matches count too: "aa" is found twice in "aaa".
int countLines(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Gives each test its own Python server and a 1000-byte data.bin. The order of the members
// matters: `served` must exist before `server` takes its path, and destruction in reverse order
// ends the server before its folder goes.
class PythonDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A round 1000 bytes keeps the offsets in the expectations readable, such as "bytes
        // 400-799 of 1000". The server is already running at this point, so files can be added to
        // `served` at any time before they are requested.
        content = makeContent(1000);
        writeFile(served / "data.bin", content);
    }

    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    PythonServer server{served.path()};
    std::string content;
};
} // namespace

// A resumed download has to decide from the server's answer whether the bytes on disk can be
// continued, are already complete or must be fetched again. The cases go through those answers
// with one partial file each.
TEST_F(PythonDownloadTest, ResumeJudgesTheServersAnswer)
{
    struct Case
    {
        std::string mode;
        size_t partial;
        std::string partialBytes; // empty: the first `partial` bytes of the real content
        // What the caller is told, not what went over the wire: a continued or already complete
        // file reports 200, although the server answered 206 or 416.
        int32_t status;
        std::string error;
        // False both for an HTTP error and for an incomplete answer; of these two only the HTTP
        // error is then checked for leaving the partial bytes as they were.
        bool endsComplete;
    };
    // With 400 bytes on disk the missing range is 400-999. In "short" the server stops at 799, so
    // 200 bytes are still lacking and the result is an error with status 0. The 1200 bytes of 'z'
    // are longer than the real file, so they can't be a beginning of it and must be replaced.
    const Case cases[] = {
        {"ok", 400, "", 200, "", true},
        {"ignore", 400, "", 200, "", true}, // whole body again: replaces the file
        {"wrong", 400, "", 200, "", true},  // 206 for another start: downloaded afresh
        {"short", 400, "", 0, "The server sent bytes 400-799 of 1000; the download is incomplete", false},
        {"ok", 1000, "", 200, "", true},                     // 416 bytes */1000: already complete
        {"ok", 1200, std::string(1200, 'z'), 200, "", true}, // 416 for another total: afresh
        {"missing", 400, "", 404, "", false},                // error status leaves the part alone
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode + " " + std::to_string(c.partial));
        std::string destination = local / "resumed.bin";
        // A true prefix lets the final comparison prove that old and new bytes were joined at the
        // right offset; the 'z' bytes prove the opposite, that nothing of the old file survived.
        std::string partial = c.partialBytes.empty() ? content.substr(0, c.partial) : c.partialBytes;
        writeFile(destination, partial);
        DownloadProgress progress;
        // "missing" is no mode of the server: it asks for a file that was never written to
        // `served`, which yields the 404.
        std::string target = c.mode == "missing" ? "/file/nothing.bin" : "/file/data.bin?mode=" + c.mode;
        Request request(server.url(target));
        request.resumeDownload = true;
        request.progress = &progress;
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, c.error);
        EXPECT_EQ(response.status, c.status);
        // Set after failures too. Code that polls the record, like Canceller below, relies on this
        // to stop waiting.
        EXPECT_TRUE(progress.finished);
        if (c.endsComplete)
        {
            EXPECT_EQ(readFile(destination), content);
            // Bytes that were on disk beforehand are counted: continuing at 400 ends at 1000, not
            // at the 600 that were transferred.
            EXPECT_EQ(progress.downloaded, 1000);
            EXPECT_EQ(progress.total, 1000);
        }
        else if (c.mode == "missing")
        {
            EXPECT_EQ(readFile(destination), partial);
        }
        EXPECT_TRUE(leftovers(local.path(), "resumed.bin").empty());
    }
}

// Without resumeDownload an existing file is no starting point. The three bytes of "old" must
// vanish, not be continued from offset 3.
TEST_F(PythonDownloadTest, PlainDownloadReplacesTheFileWithAWholeAnswer)
{
    std::string destination = local / "plain.bin";
    writeFile(destination, "old");
    DownloadProgress progress;
    Request request(server.url("/file/data.bin"));
    request.progress = &progress;
    Response response = downloadToFile(request, destination);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(progress.downloaded, 1000);
    EXPECT_TRUE(progress.finished);
}

// Runs failures through both the single stream and the parallel path. Whatever goes wrong, the old
// file must still be there and no temporary beside it; only the closing row, a good answer with a
// large head, may replace it.
TEST_F(PythonDownloadTest, MisbehavingServersNeverTouchTheDestination)
{
    // 3 MiB is above the 1 MiB under which a parallel request falls back to one stream, so the
    // rows with 3 ranges really use ranges.
    writeFile(served / "big.bin", makeContent(3 << 20, 7));
    struct Case
    {
        std::string target;
        int32_t parallelism;
        int64_t idleTimeoutMs;
        std::string error; // empty: an HTTP answer with `status`
        int32_t status;
    };
    // An HTTP error passes through with its own status and an empty error, while a transport
    // failure reports status 0. The first /drip row asks for a delay of 1500 ms against an idle
    // limit of 400 ms. The second would need 200 times 300 ms, a full minute, if the slow trickle
    // were not cut off. The two /huge-head rows lie on either side of the limit for the head.
    const Case cases[] = {
        {"/status/404", 1, 0, "", 404},
        {"/status/500", 4, 0, "", 500},
        {"/file/data.bin?cut=300", 1, 0, Failure::connectionLost, 0},
        {"/lying-length", 1, 0, Failure::connectionLost, 0},
        {"/file/big.bin?mode=wrong", 3, 0, Failure::connectionLost, 0},
        {"/file/big.bin?mode=short", 3, 0, Failure::connectionLost, 0},
        {"/file/big.bin?mode=ignore", 3, 0, Failure::connectionLost, 0},
        {"/file/big.bin?cut=5000", 3, 0, Failure::connectionLost, 0},
        {"/stall", 1, 400, Failure::timedOut, 0},
        {"/drip?delay=1500&count=3", 1, 400, Failure::timedOut, 0},
        // A byte every 300 ms keeps no idle limit of a second from passing in silence, but it is a stall.
        {"/drip?count=200&interval=300", 1, 1000, Failure::timedOut, 0},
        {"/redirect-loop", 1, 0, Failure::tooManyRedirects, 0},
        {"/huge-head?lines=200&width=2000", 1, 0, Failure::connectionLost, 0}, // 400 KB of head is refused
        {"/huge-head?lines=20&width=2000", 1, 0, "", 200},                      // 40 KB is a head like any
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target + " with " + std::to_string(c.parallelism) + " ranges");
        std::string destination = local / "kept.bin";
        // Written anew for each row, so that no row is judged by what an earlier one left.
        writeFile(destination, "old");
        DownloadProgress progress;
        Request request(server.url(c.target));
        request.parallelism = c.parallelism;
        request.idleTimeoutMs = c.idleTimeoutMs;
        request.progress = &progress;
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, c.error);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(progress.finished);
        // The bodies of the 404 and 500 answers must not reach the file either. "ok" is the body
        // that comes with the accepted head.
        EXPECT_EQ(readFile(destination), c.status == 200 ? "ok" : "old");
        EXPECT_TRUE(leftovers(local.path(), "kept.bin").empty());
    }
}

// `parallelism` is a wish. When the file is small or the first HEAD request does not promise
// ranges, the call must still succeed, with one stream and a plain 200.
TEST_F(PythonDownloadTest, ParallelFallsBackToOneStream)
{
    writeFile(served / "big.bin", makeContent(3 << 20, 7));
    struct Case
    {
        std::string target;
        bool fileIsSmall;
    };
    const Case cases[] = {
        {"/file/data.bin", true},               // under 1 MiB
        {"/file/big.bin?mode=noranges", false}, // no Accept-Ranges
        {"/file/big.bin?mode=head405", false},  // HEAD refused
    };
    for (const auto& c : cases)
    {
        Request request(server.url(c.target));
        request.parallelism = 4;
        std::string destination = local / "fallback.bin";
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, "") << c.target;
        EXPECT_EQ(response.status, 200) << c.target;
        // data.bin is the fixture's 1000 bytes; the other two rows fetch big.bin, so the expected
        // bytes are read back from the served folder.
        EXPECT_EQ(readFile(destination), c.fileIsSmall ? content : readFile(served / "big.bin"));
    }
}

// The single stream recovers from "wrong" and "ignore" by taking the whole body, but a range that
// got other bytes than it asked for has no place in the joined file, so here the download fails.
// No destination exists beforehand, so the failure must not create one.
TEST_F(PythonDownloadTest, ParallelRejectsRangesTheServerGotWrong)
{
    writeFile(served / "big.bin", makeContent(3 << 20, 7));
    for (std::string mode : {"wrong", "ignore", "short"})
    {
        DownloadProgress progress;
        Request request(server.url("/file/big.bin?mode=" + mode));
        request.parallelism = 3;
        request.progress = &progress;
        std::string destination = local / "ranges.bin";
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, Failure::connectionLost) << mode;
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(progress.finished);
        EXPECT_FALSE(exists(destination)) << mode;
        EXPECT_TRUE(leftovers(local.path(), "ranges.bin").empty()) << mode;
    }
}

// Fetches one file with 6 and then with 12 ranges and compares hashes. The access log then proves
// that the ranges were really used, which the result alone would not show.
TEST(NginxDownload, ParallelRangesAreByteIdentical)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    // Pseudo-random bytes, so that parts joined in the wrong order or at a wrong offset change the
    // hash; with uniform content such a mistake would go unseen.
    writeFile(served / "large.bin", makeContent(64 << 20, 3));
    NginxServer nginx(served.path());

    for (int32_t parallelism : {6, 12})
    {
        DownloadProgress progress;
        Request request(nginx.url("/large.bin"));
        request.parallelism = parallelism;
        request.progress = &progress;
        std::string destination = local / "large.bin";
        Response response = downloadToFile(request, destination);
        // Ends the test at once, since the hashes and counters below say nothing about a download
        // that failed.
        ASSERT_EQ(response.error, "");
        EXPECT_EQ(response.status, 200);
        // The caller gets the server's headers and a status of 200 even though the body arrived as
        // several 206 answers.
        EXPECT_EQ(findHeader(response.headers, "accept-ranges"), "bytes");
        EXPECT_EQ(kesp::Testing::sha256sum(destination), kesp::Testing::sha256sum(served / "large.bin"));
        EXPECT_EQ(progress.downloaded, 64 << 20);
        EXPECT_EQ(progress.total, 64 << 20);
        EXPECT_TRUE(progress.finished);
        EXPECT_TRUE(leftovers(local.path(), "large.bin").empty());
    }
    // 6 ranges, then 8 (the cap), each a 206 answer.
    EXPECT_EQ(countLines(readFile(nginx.logFile()), "\" 206 "), 14);
}

// Cuts the file at a random byte, so repeated runs cover many offsets. The seed is not fixed,
// which is why the messages name the cut: it is needed to repeat a failure.
TEST(NginxDownload, ResumesFromARandomCut)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    const int size = 5 << 20;
    std::string content = makeContent(size, 11);
    writeFile(served / "file.bin", content);
    NginxServer nginx(served.path());

    std::mt19937 random(std::random_device{}());
    // From 1 to size - 1: at least one byte is there to continue and at least one is missing, so
    // the server has to answer with a range.
    int64_t cut = std::uniform_int_distribution<int64_t>(1, size - 1)(random);
    std::string destination = local / "file.bin";
    writeFile(destination, content.substr(0, size_t(cut)));

    Request request(nginx.url("/file.bin"));
    request.resumeDownload = true;
    Response response = downloadToFile(request, destination);
    ASSERT_EQ(response.error, "") << "cut at " << cut;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(kesp::Testing::sha256sum(destination), kesp::Testing::sha256sum(served / "file.bin")) << "cut at " << cut;
    // Only the missing tail went over the wire.
    std::string log = readFile(nginx.logFile());
    // In nginx's default log format the status follows the quoted request and the number of body
    // bytes follows the status. A cut at 1000000 leaves 5242880 - 1000000, so the log must hold `"
    // 206 4242880 `.
    EXPECT_NE(log.find("\" 206 " + std::to_string(size - cut) + " "), std::string::npos) << log;
}

TEST(NginxDownload, CancelStopsEveryChunkAndRemovesTheParts)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    writeFile(served / "slow.bin", makeContent(8 << 20, 5));
    // The rate limit applies to each connection, so 6 ranges get about 1.2 MB a second and the 8
    // MiB would take almost seven seconds. The 300000 bytes that trigger the cancellation are
    // there after about a quarter of a second, with all ranges still far from their end.
    NginxServer nginx(served.path(), "200k");

    DownloadProgress progress;
    Request request(nginx.url("/limited/slow.bin"));
    request.parallelism = 6;
    request.progress = &progress;
    // Written by the canceller and read only after its join, which orders the two accesses; it
    // needs no lock.
    Clock::time_point cancelledAt;
    std::thread canceller(
        [&]
        {
            while (progress.downloaded < 300000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Taken before the flag is set, so that the measured span can't come out shorter than
            // the real delay.
            cancelledAt = Clock::now();
            progress.cancel = true;
        });
    std::string destination = local / "slow.bin";
    Response response = downloadToFile(request, destination);
    // Taken before the join, so that waiting for the canceller does not count as part of the
    // download.
    auto ended = Clock::now();
    canceller.join();
    EXPECT_EQ(response.error, "cancelled");
    // Prompt, not timed: the whole download would take seconds more. The latency goal is benchmarked.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count(), 2000);
    EXPECT_TRUE(progress.finished);
    EXPECT_FALSE(exists(destination));
    EXPECT_TRUE(leftovers(local.path(), "slow.bin").empty());
}

// A process at its thread limit cannot start the range threads: the download fails with the system's text
// and leaves nothing behind, instead of ending the process.
TEST(NginxDownload, RangeThreadsThatCannotStartFailTheDownload)
{
    // The helper program started below takes on another user to be limited, which only root can
    // do.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the download as a user whose thread count can be limited";
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    // That other user has to create its part files in this folder and, further down, be allowed to
    // write the old destination. With both opened up, permissions can't be the reason the download
    // fails.
    ASSERT_EQ(::chmod(local.path().c_str(), 0777), 0);
    writeFile(served / "large.bin", makeContent(4 << 20, 13));
    NginxServer nginx(served.path());
    const std::string destination = local / "large.bin";
    writeFile(destination, "old");
    ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);

    // The leak check at exit starts a thread of its own, which the limit refuses too.
    const CommandResult result =
        runCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(RANGES_WITHOUT_THREADS_PATH) + " '" +
                   nginx.url("/large.bin") + "' '" + destination + "' 4");
    // The helper reports a failed download and still exits with 0. An exception escaping from a
    // thread that could not start would abort it and give another code.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // EAGAIN is what starting a thread yields at the limit. The text comes from strerror rather
    // than a literal, since it belongs to the C library.
    EXPECT_EQ(result.output, "error " + std::string(std::strerror(EAGAIN)) + "\n");
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_TRUE(leftovers(local.path(), "large.bin").empty());
}

// A 3 MiB file can't fit on a 1 MiB file system, so both the single stream and the ranges run out
// of space while writing. The caller must learn that reason and not a general write error.
TEST(NginxDownload, FullDiskIsReportedAsSuch)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    writeFile(served / "big.bin", makeContent(3 << 20, 9));
    NginxServer nginx(served.path());
    std::string mountPoint = local / "small";
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // Declared after `local`, so it is destroyed first and the mount is gone before the temporary
    // folder is removed. The lazy unmount works even while a file on it is still open, for
    // instance one whose space is being freed in the background.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    for (int32_t parallelism : {1, 4})
    {
        Request request(nginx.url("/big.bin"));
        request.parallelism = parallelism;
        Response response = downloadToFile(request, mountPoint + "/big.bin");
        EXPECT_EQ(response.error, Failure::noSpace) << parallelism;
        EXPECT_TRUE(leftovers(mountPoint, "big.bin").empty());
    }
}

namespace
{
// Sets the cancel flag once `reached` holds (or never, if the download ends first).
class Canceller
{
public:
    // The thread starts here and keeps a reference to `progress`, so the record must outlive this
    // object. `reached` is moved into the thread's own closure and runs on that thread, alongside
    // the download.
    Canceller(DownloadProgress& progress, std::function<bool(const DownloadProgress&)> reached)
        : thread(
              [&progress, reached = std::move(reached)]
              {
                  // Watching `finished` as well lets the thread end when the download is over
                  // before the moment comes; otherwise the join would wait forever. The short
                  // pause matters for brief moments such as the joining of the parts.
                  while (!progress.finished && !reached(progress))
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                  progress.cancel = true;
              })
    {
    }
    // Waits for the thread, so after the enclosing block nothing touches the progress record any
    // more.
    ~Canceller() { thread.join(); }

private:
    std::thread thread;
};

// Makes a large file without writing its bytes: ftruncate extends the empty file with a hole that
// reads as zeros, so 1 GiB costs next to no disk space. It returns void because the ASSERT macros
// can only be used in such functions.
void makeSparseFile(const std::string& path, off_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}
} // namespace

// Cancels before the start, at three random shares of the transfer and, with ranges, during the
// join. The outcome must be the same at each moment: the cancelled error, status 0, the old file
// and no leftovers.
TEST(NginxDownload, CancelAtAnyMomentReturnsCancelledAndKeepsTheOldFile)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    // Large enough for the transfer to last, so that the canceller can hit the chosen share while
    // data is still flowing.
    const int64_t size = int64_t(1) << 30;
    makeSparseFile(served / "huge.bin", off_t(size));
    NginxServer nginx(served.path());
    std::mt19937 random(std::random_device{}());
    // Stays clear of both ends: the start has a case of its own, and too close to the end the
    // download might finish before the flag is seen.
    std::uniform_real_distribution<double> fraction(0.02, 0.95);

    struct Moment
    {
        std::string what;
        std::function<bool(const DownloadProgress&)> reached;
    };
    for (int32_t parallelism : {1, 6})
    {
        std::vector<Moment> moments = {{"before the call", [](const DownloadProgress&) { return true; }}};
        for (int i = 0; i < 3; ++i)
        {
            const double share = fraction(random);
            // Captured by value because the function is called long after this pass of the loop,
            // when `share` is gone.
            moments.push_back({"after " + std::to_string(int(share * 100)) + " %",
                               [share, size](const DownloadProgress& p) { return p.downloaded >= share * size; }});
        }
        // With `downloaded` at the full size and `finished` still false, the ranges are complete
        // and only the joining is left. One stream has no such phase.
        if (parallelism > 1)
            moments.push_back({"while joining", [size](const DownloadProgress& p) { return p.downloaded == size; }});
        for (const auto& moment : moments)
        {
            SCOPED_TRACE(std::to_string(parallelism) + " ranges, cancelled " + moment.what);
            std::string destination = local / "huge.bin";
            writeFile(destination, "old");
            DownloadProgress progress;
            // Set here as well, since the canceller's thread might first run after the download
            // has begun.
            if (moment.what == "before the call")
                progress.cancel = true;
            Request request(nginx.url("/huge.bin"));
            request.parallelism = parallelism;
            request.progress = &progress;
            Response response;
            {
                // The block makes the canceller join before the checks below and before `progress`
                // goes out of scope; `response` stands outside so that it survives the block.
                Canceller canceller(progress, moment.reached);
                response = downloadToFile(request, destination);
            }
            EXPECT_EQ(response.error, Failure::cancelled);
            EXPECT_EQ(response.status, 0);
            EXPECT_TRUE(progress.finished);
            EXPECT_EQ(readFile(destination), "old");
            EXPECT_TRUE(leftovers(local.path(), "huge.bin").empty());
        }
    }
}

// Before the ranges start, a HEAD request asks the server about the file, and cancelling must
// interrupt this wait too. No body bytes flow yet, so a counter can't tell the moment and the
// thread waits a fixed time instead.
TEST_F(PythonDownloadTest, CancelDuringTheRangeProbeEndsTheCall)
{
    writeFile(served / "big.bin", makeContent(3 << 20, 7));
    std::string destination = local / "probed.bin";
    writeFile(destination, "old");
    DownloadProgress progress;
    Request request(server.url("/file/big.bin?mode=slowhead")); // the HEAD answer takes 5 s
    request.parallelism = 4;
    request.progress = &progress;
    Clock::time_point cancelledAt;
    std::thread canceller(
        [&]
        {
            // 300 ms falls well inside the 5 s of the probe. Sitting the probe out would take 4.7
            // s more, far over the 2 s allowed below.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancelledAt = Clock::now();
            progress.cancel = true;
        });
    Response response = downloadToFile(request, destination);
    auto ended = Clock::now();
    canceller.join();
    EXPECT_EQ(response.error, Failure::cancelled);
    // Prompt, not timed: the probe alone would take seconds more.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count(), 2000);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(readFile(destination), "old");
    EXPECT_TRUE(leftovers(local.path(), "probed.bin").empty());
}

// Makes the ranges succeed and the joining fail, so that the failure comes when all data is
// already on disk. The old destination must survive even then.
TEST(NginxDownload, FullDiskDuringTheJoinKeepsTheOldDestination)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    const int size = 6 << 20;
    writeFile(served / "six.bin", makeContent(size, 13));
    NginxServer nginx(served.path());
    const std::string old = makeContent(64 << 10, 14);

    struct Case
    {
        std::string what;
        std::string error;
    };
    // The three parts take 6 MiB together. On the 8 MiB tmpfs they and the 64 KiB old file leave
    // less than 2 MiB, too little for the joined file. With the 4 MiB size limit each part of 2
    // MiB passes but the joined 6 MiB does not; the disk is not full then, hence the other error.
    const Case cases[] = {
        {"a small tmpfs", Failure::noSpace},
        {"a file size limit", Failure::writeDestination},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string folder = local / "disk";
        // For the second case the folder is already there, which create_directory accepts without
        // an error.
        std::filesystem::create_directory(folder);
        // Undoes at the end of each pass only what that pass has set, also when it is left early.
        // The size limit holds for the whole process, so later tests would fail on large files if
        // it stayed.
        struct Restore
        {
            std::string mountPoint;
            rlimit limit{};
            bool limited = false;
            ~Restore()
            {
                if (limited)
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                if (!mountPoint.empty())
                    ::umount2(mountPoint.c_str(), MNT_DETACH);
            }
        } restore;
        std::string destination = folder + "/six.bin";
        if (c.what == "a small tmpfs")
        {
            // Room for the old file and the three parts, not for the joined copy beside them.
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8m") != 0)
            {
                // Only this case is left out, by `continue` and not by a skip of the whole test,
                // because the file size limit works without root.
                std::cout << "skipped: cannot mount a small tmpfs here (needs root)\n";
                continue;
            }
            restore.mountPoint = folder;
            writeFile(destination, old);
        }
        else
        {
            // Parts of 2 MiB fit under the limit, the joined file does not.
            writeFile(destination, old);
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &restore.limit);
            // Beyond the limit the kernel sends SIGXFSZ, which ends a process by default. With the
            // signal ignored, the write fails with an error that the download can report.
            rlimit smaller = restore.limit;
            // Only the soft limit is lowered. Raising it again up to the untouched hard limit
            // needs no privilege, so Restore can put it back.
            smaller.rlim_cur = 4 << 20;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &smaller), 0);
            restore.limited = true;
        }
        Request request(nginx.url("/six.bin"));
        request.parallelism = 3;
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, c.error);
        // Compared inside EXPECT_TRUE, so that a failure prints the short message and not 64 KiB
        // of random bytes.
        EXPECT_TRUE(readFile(destination) == old) << "the old destination was replaced";
        EXPECT_TRUE(leftovers(folder, "six.bin").empty());
    }
}

namespace
{
// The size of every file in `folder` that this process holds open, by descriptor, names removed or not.
std::map<std::string, int64_t> openFilesIn(const std::string& folder)
{
    std::map<std::string, int64_t> sizes;
    // Linux lists each open descriptor here as a link to its file. This finds files whose names
    // are already removed, which a look into the folder would miss.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        // Takes an error code because another thread may close a descriptor between the listing
        // and this call; such an entry is simply passed over.
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat info
        {
        };
        // The link of a removed file reads as its old path with " (deleted)" appended, so the
        // prefix still matches, and stat through the link reaches the open file itself. The key
        // joins descriptor and target, so a number reused for another file counts as a new entry.
        if (!error && target.rfind(folder + "/", 0) == 0 && ::stat(entry.path().c_str(), &info) == 0)
            sizes[entry.path().filename().string() + " " + target] = int64_t(info.st_size);
    }
    return sizes;
}
} // namespace

// Once a cancelled parallel download returns, no range writes any more: no file is left under the
// destination's name, and no file a range still holds open (its name already gone) grows afterwards.
TEST(NginxDownload, NoRangeWritesOnceACancelledDownloadReturns)
{
    kesp::Testing::TemporaryFolder served;
    kesp::Testing::TemporaryFolder local;
    const int64_t size = int64_t(1) << 30;
    makeSparseFile(served / "huge.bin", off_t(size));
    NginxServer nginx(served.path());
    for (const double share : {0.1, 0.4, 0.7, 0.9})
    {
        SCOPED_TRACE("cancelled after " + std::to_string(int(share * 100)) + " %");
        const std::string destination = local / "huge.bin";
        DownloadProgress progress;
        Request request(nginx.url("/huge.bin"));
        request.parallelism = 6;
        request.progress = &progress;
        Response response;
        {
            // Capturing by reference is enough here, since the canceller is joined before `share`
            // and `size` go away.
            Canceller canceller(progress, [&](const DownloadProgress& p) { return p.downloaded >= share * size; });
            response = downloadToFile(request, destination);
        }
        // The snapshot is taken before any check, as close as possible to the return of the call,
        // because writes that came earlier would already be part of its sizes.
        const auto held = openFilesIn(local.path());
        EXPECT_EQ(response.error, Failure::cancelled);
        EXPECT_TRUE(leftovers(local.path(), "huge.bin").empty());
        EXPECT_FALSE(exists(destination));
        // The range threads may still be ending; what they hold must stay as it was.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Goes through the files still open now. One that was closed in the meantime is missing
        // from this list and counts as fine; one that is new or has another size means that a
        // range went on working.
        for (const auto& [file, sizeThen] : openFilesIn(local.path()))
        {
            const auto before = held.find(file);
            EXPECT_TRUE(before != held.end()) << "opened after the call returned: " << file;
            // EXPECT lets the test go on after a missing entry, so the iterator has to be checked
            // again before it is used.
            if (before != held.end())
            {
                EXPECT_EQ(sizeThen, before->second) << "grew after the call returned: " << file;
            }
        }
    }
}
