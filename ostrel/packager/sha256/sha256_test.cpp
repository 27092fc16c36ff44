/*
 * Tests the SHA-256 code against the sha256sum program, fixed digests and itself. The
 * parameterised suite runs its tests once with the portable code forced and once with whatever the
 * processor detection picks, and the plain tests cover a large file and the errors. sha256sum must
 * be runnable on the machine.
 */
#include "ostrel/packager/sha256/sha256.h"

#include "kesp/core/processes.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace Ostrel::Packager
{
namespace
{


// The digest that coreutils' sha256sum gives for the file.
std::string sha256sum(const std::string& file)
{
    const auto result = kesp::Processes::runAndCapture("sha256sum", {file});
    if (result.exitCode != 0 || result.output.size() < 64)
        throw std::runtime_error("sha256sum failed: " + result.errorOutput);
    // The program prints the digest first and the file name after it, so the first 64 characters
    // are the digest.
    return result.output.substr(0, 64);
}

// The same seed gives the same bytes in every run, so a failure can be repeated. The temporary
// stream closes at the end of its statement, so the bytes are written out before the path is
// returned.
std::string writeRandomFile(const std::filesystem::path& path, size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = char(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path.string();
}

class Sha256Test : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { detail::forcePortableSha256(GetParam()); }
    // The choice is global to the process, so it is put back for tests outside this suite.
    void TearDown() override { detail::forcePortableSha256(false); }
    kesp::Testing::TemporaryFolder dir;
};

// Sizes around the padding border (55/56 bytes), the block border (64) and the read-chunk border (65536).
TEST_P(Sha256Test, MatchesSha256sumAtBlockAndChunkBorders)
{
    // 119 and 120 repeat the 55/56 border after one full block, and 1000003 leaves a partial chunk
    // after 15 full ones.
    for (size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 65535, 65536, 65537, 1000003})
    {
        const auto file = writeRandomFile(dir.path() / ("f" + std::to_string(size)), size, uint32_t(size));
        EXPECT_EQ(sha256File(file), sha256sum(file)) << "size " << size;
    }
}

TEST_P(Sha256Test, KnownDigests)
{
    const auto empty = dir.path() / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(sha256File(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const auto abc = dir.path() / "abc";
    std::ofstream(abc) << "abc";
    EXPECT_EQ(sha256File(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Sha256Test, PiecewiseAddingGivesTheSameDigest)
{
    std::mt19937 random(7);
    std::string bytes(10000, '\0');
    for (auto& c : bytes)
        c = char(random());
    Sha256 whole;
    whole.add(bytes.data(), bytes.size());
    Sha256 pieces;
    // The step runs from 1 to 130 and starts over, so pieces end inside blocks, on their borders
    // and beyond a whole block. The min cuts the last piece to what is left.
    for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step % 130 + 1)
        pieces.add(bytes.data() + at, std::min(step, bytes.size() - at));
    EXPECT_EQ(Sha256::toHex(whole.finish()), Sha256::toHex(pieces.finish()));
}

INSTANTIATE_TEST_SUITE_P(Rounds, Sha256Test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

TEST(Sha256File, HundredMegabytesMatchSha256sum)
{
    kesp::Testing::TemporaryFolder dir;
    const auto file = writeRandomFile(dir.path() / "big", 100 * 1024 * 1024, 42);
    EXPECT_EQ(sha256File(file), sha256sum(file));
}

// Callers catch the catalogue's error; a folder must not pass as the empty file's digest.
TEST(Sha256File, UnreadableInputsNameThePath)
{
    kesp::Testing::TemporaryFolder dir;
    const auto missing = dir.path() / "nope.zip";
    const auto folder = dir.path() / "archive.zip";
    std::filesystem::create_directory(folder);
    struct Case
    {
        std::filesystem::path path;
        std::string error;
    };
    for (const auto& c : {Case{missing, "Cannot open file for hashing: " + missing.string()},
                          Case{folder, "Cannot hash a folder: " + folder.string()}})
    {
        SCOPED_TRACE(c.path.string());
        try
        {
            sha256File(c.path);
            // Reached when sha256File returns normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        }
        catch (const CatalogError& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

} // namespace
} // namespace Ostrel::Packager
