/*
 * Tests gzip output in two ways: independent readers must restore the input at each tried level,
 * and direct checks cover the bytes and sizes. The round trip collects its members first and then
 * passes them to the readers in one batch through files in a temporary folder.
 */
#include "kesp/core/compression.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kesp/testing/temporary_folder.h"

namespace
{
namespace fs = std::filesystem;
using Bytes = Zu::Vector<std::uint8_t>;

// Checks the output with real gzip readers: `gzip -t` and Python's gzip module, which must give the
// input back.
class GzipTest : public ::testing::Test
{
protected:
    kesp::Testing::TemporaryFolder temporary;
    // Initialised from the member above, so the order of the two declarations matters.
    const std::filesystem::path folder = temporary.path();

    static void write(const fs::path& path, const Bytes& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // One run of each reader for all members keeps the test quick.
    void expectDecompressTo(const std::vector<std::pair<Bytes, const std::string*>>& members)
    {
        std::string packedList;
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            ASSERT_FALSE(members[i].first.empty()) << "member " << i;
            const fs::path packed = folder / (std::to_string(i) + ".gz");
            write(packed, members[i].first);
            packedList += " '" + packed.string() + "'";
        }
        EXPECT_EQ(std::system(("gzip -t" + packedList).c_str()), 0);

        // The script drops the last three characters of each name, so "0.gz" is unpacked to "0",
        // where the loop below looks for it.
        const std::string python =
            "python3 -c 'import gzip,sys\n"
            "for p in sys.argv[1:]: open(p[:-3],\"wb\").write(gzip.decompress(open(p,\"rb\").read()))'" +
            packedList;
        ASSERT_EQ(std::system(python.c_str()), 0);
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            const fs::path unpacked = folder / std::to_string(i);
            // A plain truth check keeps a failure from printing megabytes of content; the sizes
            // are reported instead.
            EXPECT_TRUE(read(unpacked) == *members[i].second)
                << "member " << i << ": decompressed size " << fs::file_size(unpacked) << ", original "
                << members[i].second->size();
        }
    }
};

TEST_F(GzipTest, EveryLevelRoundTripsThroughRealReaders)
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i % 97) + " of a crash report\n";
    // 3 << 19 is 1,572,864 bytes, while the output buffer holds 1,048,576, so the compressor has
    // to empty it more than once.
    std::string noise(3 << 19, '\0'); // beyond one output buffer even when stored
    // The fixed seed gives the same noise on each run.
    std::mt19937 random(7);
    for (char& c : noise)
        c = static_cast<char>(random());

    static const std::string empty;
    // Each member points to its input and does not copy it, so the three strings must outlive the
    // check. Three inputs at five levels give 15 members.
    std::vector<std::pair<Bytes, const std::string*>> members;
    for (const std::string* input : {&std::as_const(text), &std::as_const(noise), &empty})
        for (kesp::Compression::Level level : {0u, 1u, 2u, 3u, 42u})
            members.emplace_back(kesp::Compression::gzip(*input, level), input);
    expectDecompressTo(members);
}

TEST(Gzip, EmptyInputHasTheFixedHeaderAndAZeroTrailer)
{
    const Bytes out = kesp::Compression::gzip(Zu::Span<>(), 2);
    // Ten header bytes and eight trailer bytes are the least a member can have; checking this
    // first keeps the iterator arithmetic below in range.
    ASSERT_GE(out.size(), 18u);
    const Bytes header(out.begin(), out.begin() + 10);
    EXPECT_EQ(header, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    // Both the CRC-32 and the length of empty input are 0.
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0));
}

TEST(Gzip, LevelIndexChoosesTheDeflateLevel)
{
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "abcabcabd" + std::to_string(i % 13);
    auto size = [&](kesp::Compression::Level level) { return kesp::Compression::gzip(text, level).size(); };

    // Stored blocks are larger than the input; unknown indexes use the default level, like index 2.
    EXPECT_GT(size(0), text.size());
    EXPECT_LT(size(1), text.size() / 4);
    EXPECT_EQ(kesp::Compression::gzip(text, 7), kesp::Compression::gzip(text, 2));
    // Equality is allowed, since a higher level may find nothing more to save in such regular
    // text.
    EXPECT_LE(size(3), size(2));
    EXPECT_LE(size(2), size(1));
}
} // namespace
