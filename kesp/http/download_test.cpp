#include "kesp/http/client.h"
#include "kesp/http/download.h"
#include "kesp/http/testing/peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sys/mount.h>
#include <thread>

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
        if (name != destinationName && name.rfind(destinationName, 0) == 0)
            found.push_back(name);
    }
    return found;
}

int countLines(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class PythonDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        content = makeContent(1000);
        writeFile(served.file("data.bin"), content);
    }

    TempFolder served;
    TempFolder local;
    PythonServer server{served.path()};
    std::string content;
};
} // namespace

TEST_F(PythonDownloadTest, ResumeJudgesTheServersAnswer)
{
    struct Case
    {
        std::string mode;
        size_t partial;
        std::string partialBytes; // empty: the first `partial` bytes of the real content
        int32_t status;
        std::string error;
        bool endsComplete;
    };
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
        std::string destination = local.file("resumed.bin");
        std::string partial = c.partialBytes.empty() ? content.substr(0, c.partial) : c.partialBytes;
        writeFile(destination, partial);
        DownloadProgress progress;
        std::string target = c.mode == "missing" ? "/file/nothing.bin" : "/file/data.bin?mode=" + c.mode;
        Request request(server.url(target));
        request.resumeDownload = true;
        request.progress = &progress;
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, c.error);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(progress.finished);
        if (c.endsComplete)
        {
            EXPECT_EQ(readFile(destination), content);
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

TEST_F(PythonDownloadTest, PlainDownloadReplacesTheFileWithWhateverCame)
{
    std::string destination = local.file("plain.bin");
    writeFile(destination, "old");
    DownloadProgress progress;
    Request request(server.url("/file/data.bin"));
    request.progress = &progress;
    Response response = downloadToFile(request, destination);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(progress.downloaded, 1000);
    EXPECT_TRUE(progress.finished);

    response = downloadToFile(Request(server.url("/status/404")), destination);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(readFile(destination), "status 404");

    // A cut transfer reports the loss and leaves the previous file untouched.
    response = downloadToFile(Request(server.url("/file/data.bin?cut=300")), destination);
    EXPECT_EQ(response.error, Failure::connectionLost);
    EXPECT_EQ(readFile(destination), "status 404");
    EXPECT_TRUE(leftovers(local.path(), "plain.bin").empty());
}

TEST_F(PythonDownloadTest, ParallelFallsBackToOneStream)
{
    writeFile(served.file("big.bin"), makeContent(3 << 20, 7));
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
        std::string destination = local.file("fallback.bin");
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, "") << c.target;
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(readFile(destination), c.fileIsSmall ? content : readFile(served.file("big.bin")));
    }
}

TEST_F(PythonDownloadTest, ParallelRejectsRangesTheServerGotWrong)
{
    writeFile(served.file("big.bin"), makeContent(3 << 20, 7));
    for (std::string mode : {"wrong", "ignore", "short"})
    {
        DownloadProgress progress;
        Request request(server.url("/file/big.bin?mode=" + mode));
        request.parallelism = 3;
        request.progress = &progress;
        std::string destination = local.file("ranges.bin");
        Response response = downloadToFile(request, destination);
        EXPECT_EQ(response.error, Failure::connectionLost) << mode;
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(progress.finished);
        EXPECT_FALSE(exists(destination)) << mode;
        EXPECT_TRUE(leftovers(local.path(), "ranges.bin").empty()) << mode;
    }
}

TEST(NginxDownload, ParallelRangesAreByteIdentical)
{
    TempFolder served;
    TempFolder local;
    writeFile(served.file("large.bin"), makeContent(64 << 20, 3));
    NginxServer nginx(served.path());

    for (int32_t parallelism : {6, 12})
    {
        DownloadProgress progress;
        Request request(nginx.url("/large.bin"));
        request.parallelism = parallelism;
        request.progress = &progress;
        std::string destination = local.file("large.bin");
        Response response = downloadToFile(request, destination);
        ASSERT_EQ(response.error, "");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(findHeader(response.headers, "accept-ranges"), "bytes");
        EXPECT_EQ(sha256sum(destination), sha256sum(served.file("large.bin")));
        EXPECT_EQ(progress.downloaded, 64 << 20);
        EXPECT_EQ(progress.total, 64 << 20);
        EXPECT_TRUE(progress.finished);
        EXPECT_TRUE(leftovers(local.path(), "large.bin").empty());
    }
    // 6 ranges, then 8 (the cap), each a 206 answer.
    EXPECT_EQ(countLines(readFile(nginx.logFile()), "\" 206 "), 14);
}

TEST(NginxDownload, ResumesFromARandomCut)
{
    TempFolder served;
    TempFolder local;
    const int size = 5 << 20;
    std::string content = makeContent(size, 11);
    writeFile(served.file("file.bin"), content);
    NginxServer nginx(served.path());

    std::mt19937 random(std::random_device{}());
    int64_t cut = std::uniform_int_distribution<int64_t>(1, size - 1)(random);
    std::string destination = local.file("file.bin");
    writeFile(destination, content.substr(0, size_t(cut)));

    Request request(nginx.url("/file.bin"));
    request.resumeDownload = true;
    Response response = downloadToFile(request, destination);
    ASSERT_EQ(response.error, "") << "cut at " << cut;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(sha256sum(destination), sha256sum(served.file("file.bin"))) << "cut at " << cut;
    // Only the missing tail went over the wire.
    std::string log = readFile(nginx.logFile());
    EXPECT_NE(log.find("\" 206 " + std::to_string(size - cut) + " "), std::string::npos) << log;
}

TEST(NginxDownload, CancelStopsEveryChunkAndRemovesTheParts)
{
    TempFolder served;
    TempFolder local;
    writeFile(served.file("slow.bin"), makeContent(8 << 20, 5));
    NginxServer nginx(served.path(), "200k");

    DownloadProgress progress;
    Request request(nginx.url("/limited/slow.bin"));
    request.parallelism = 6;
    request.progress = &progress;
    Clock::time_point cancelledAt;
    std::thread canceller(
        [&]
        {
            while (progress.downloaded < 300000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cancelledAt = Clock::now();
            progress.cancel = true;
        });
    std::string destination = local.file("slow.bin");
    Response response = downloadToFile(request, destination);
    auto ended = Clock::now();
    canceller.join();
    EXPECT_EQ(response.error, "cancelled");
    // Prompt, not timed: the whole download would take seconds more. The latency goal is benchmarked.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelledAt).count(), 2000);
    EXPECT_TRUE(progress.finished);
    EXPECT_FALSE(exists(destination));
    EXPECT_TRUE(leftovers(local.path(), "slow.bin").empty());
}

TEST(NginxDownload, FullDiskIsReportedAsSuch)
{
    TempFolder served;
    TempFolder local;
    writeFile(served.file("big.bin"), makeContent(3 << 20, 9));
    NginxServer nginx(served.path());
    std::string mountPoint = local.file("small");
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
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
