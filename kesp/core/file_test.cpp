/*
 * Tests the positioned reader and the memory mapping against files whose contents can be computed
 * from the offset. The reader tests cover jumps, short reads, shared copies, a pipe that cannot
 * seek and a file that appears late. The mapping tests cover offsets and lengths around a page
 * boundary, the lifetime of copies and which kinds of file open at all.
 */
#include "kesp/core/file.h"
#include "kesp/core/memory_mapped_file.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace kesp
{
namespace
{

using Testing::TemporaryFolder;

// Multiplying by 7 alone would repeat every 256 bytes; adding i / 256 shifts each block by one, so
// byte 0 is 0 and byte 256 is 1. Data read from the wrong block therefore does not compare equal.
std::string numbered(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 256);
    return bytes;
}

TEST(RandomAccessFile, ReadsAtAnyPositionAndReportsSize)
{
    TemporaryFolder folder;
    const auto bytes = numbered(10000);
    Files::writeFile(FilePath(folder / "data"), bytes);
    File file(folder / "data");
    EXPECT_TRUE(file.exists());
    EXPECT_EQ(file.getSize(), 10000u);
    EXPECT_GT(file.getLastModificationTime(), 0);

    char buffer[300];
    struct Case
    {
        std::uint64_t position;
        size_t count;
        size_t expected;
    };
    // The rows run in order on one open file: the second continues the first without a seek, the
    // fourth is cut short by the end, and the fifth must jump back after end-of-file was hit.
    // Seeking past the end succeeds, and the read there gives 0.
    const Case cases[] = {{0, 100, 100}, {100, 100, 100}, {5000, 300, 300}, {9900, 300, 100},
                          {20, 50, 50},  {10000, 10, 0},  {20000, 10, 0}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(file.read(c.position, buffer, c.count), c.expected) << c.position;
        // substr throws when its start lies beyond the string, so position 20000 is clamped to
        // 10000 and yields an empty string.
        EXPECT_EQ(std::string(buffer, c.expected),
                  bytes.substr(std::min<size_t>(c.position, bytes.size()), c.expected))
            << c.position;
    }

    // Copies share the stream and its position.
    File copy = file;
    EXPECT_EQ(copy.read(30, buffer, 10), 10u);
    EXPECT_EQ(file.read(40, buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), bytes.substr(40, 5));
}

TEST(RandomAccessFile, SequentialReadsNeverSeek)
{
    // A pipe cannot seek, so reading it in order only works when no read seeks.
    TemporaryFolder folder;
    auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto bytes = numbered(200);
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer(
        [&]
        {
            std::FILE* out = std::fopen(fifo.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        });
    File file(fifo);
    char buffer[100];
    // A pipe is not a regular file, so exists is false although it can be read.
    EXPECT_FALSE(file.exists());
    // A count of 0 still opens the file (at position 0).
    EXPECT_EQ(file.read(0, buffer, 0), 0u);
    EXPECT_EQ(file.read(0, buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 100), bytes.substr(0, 100));
    // The tracked position is already 100, so no seek is attempted; one would fail on a pipe and
    // return 0 bytes.
    EXPECT_EQ(file.read(100, buffer, 100), 100u);
    EXPECT_EQ(std::string(buffer, 100), bytes.substr(100, 100));
    writer.join();
}

TEST(RandomAccessFile, MissingFileReadsNothingUntilItAppears)
{
    TemporaryFolder folder;
    File file(folder / "later");
    char buffer[8];
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(file.getSize(), 0u);
    EXPECT_EQ(file.getLastModificationTime(), 0);
    EXPECT_EQ(file.read(0, buffer, 8), 0u);
    Files::writeFile(FilePath(folder / "later"), "present");
    EXPECT_EQ(file.read(0, buffer, 8), 7u);
    // A folder reports size 0 because getSize accepts regular files alone, while the modification
    // time has no such check.
    EXPECT_EQ(File(folder.path().string()).getSize(), 0u);
    EXPECT_GT(File(folder.path().string()).getLastModificationTime(), 0);
}

TEST(MemoryMapping, MapsTheRequestedRangeAlignedToPages)
{
    TemporaryFolder folder;
    const auto bytes = numbered(4097);
    auto path = FilePath(folder / "file");
    Files::writeFile(path, bytes);

    struct Case
    {
        std::uint64_t offset;
        std::uint64_t length;
        bool open;
        std::uint64_t size;
    };
    // The file is one 4096-byte page plus one byte. An offset equal to the size opens with nothing
    // mapped, while one beyond it does not open. Lengths are cut at the end, so 5000 bytes from
    // 4000 become 97, and offsets 1 and 100 show that callers need not align to a page.
    const Case cases[] = {
        {0, UINT64_MAX, true, 4097}, {5000, UINT64_MAX, false, 0}, {4096, UINT64_MAX, true, 1},
        {4097, UINT64_MAX, true, 0}, {100, 50, true, 50},          {4000, 5000, true, 97},
        {1, 4096, true, 4096},
    };
    for (const auto& c : cases)
    {
        MemoryMappedFile mapped(path, c.offset, c.length);
        EXPECT_EQ(mapped.isOpen(), c.open) << c.offset;
        EXPECT_EQ(mapped.getSize(), c.size) << c.offset;
        if (c.size == 0)
            EXPECT_EQ(mapped.getData(), nullptr) << c.offset;
        else
            EXPECT_EQ(std::memcmp(mapped.getData(), bytes.data() + c.offset, c.size), 0) << c.offset;
    }

    // The mapping lives as long as its last copy.
    const void* data = nullptr;
    {
        MemoryMappedFile original(path, 4096);
        MemoryMappedFile copy = original;
        // Drops the original's share of the mapping; the read through the copy would touch
        // unmapped memory if the copy did not keep it alive.
        original = MemoryMappedFile(FilePath(folder / "missing"));
        data = copy.getData();
        EXPECT_EQ(*static_cast<const char*>(data), bytes[4096]);
        EXPECT_FALSE(original.isOpen());
    }
}

TEST(MemoryMapping, OnlyRegularFilesOpen)
{
    TemporaryFolder folder;
    Files::writeFile(FilePath(folder / "empty"), "");
    // mmap refuses a length of 0, so being open cannot depend on having a mapping.
    EXPECT_TRUE(MemoryMappedFile(FilePath(folder / "empty")).isOpen());
    EXPECT_FALSE(MemoryMappedFile(FilePath(folder.path().string())).isOpen());
    EXPECT_FALSE(MemoryMappedFile(FilePath("/dev/null")).isOpen());
    EXPECT_FALSE(MemoryMappedFile(FilePath(folder / "missing")).isOpen());
}

} // namespace
} // namespace kesp
