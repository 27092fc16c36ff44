/*
 * Checks the minidump writer by reading the finished file back as raw bytes instead of through a
 * parser. sampleContents supplies one thread and one module, and a table compares fields of the
 * file with literal values, each fetched by readLittle. Offsets build on one another, so a change
 * in the length of one record moves everything behind it. Failing writes and the version parser
 * have tests of their own.
 */
#include "kesp/crash/minidump.h"

#include "kesp/core/files.h"
#include "kesp/testing/temporary_folder.h"

#include <cstring>
#include <gtest/gtest.h>

namespace kesp::CrashReporting::Detail
{
namespace
{

// Starts at the highest byte and shifts the others in below it, so the bytes 61 62 63 read with
// width 3 give 0x636261. at() throws beyond the end, so a short file fails the test instead of
// yielding stray memory.
std::uint64_t readLittle(const std::string& bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | std::uint8_t(bytes.at(at + std::size_t(i)));
    return value;
}

// Several values are wider than their field so that the cut shows: thread id 0x100000005 is stored
// as 5, image size 0x100002000 as 0x2000, and 300 processors as 300 - 256 = 44. The code -2 has to
// arrive as the 64-bit pattern 0xFFFFFFFFFFFFFFFE.
MinidumpContents sampleContents()
{
    MinidumpContents contents;
    contents.exceptionType = 11;
    contents.exceptionCodes = {0x123456789, -2};
    contents.exceptionAddress = 0xdead0000;
    MinidumpThread thread;
    thread.threadId = 0x100000005;
    // Each word holds 0x1000 plus its index, so swapped registers cannot go unnoticed: rcx is word
    // 2 and must read 0x1002.
    for (std::size_t i = 0; i < 21; ++i)
        thread.registers.threadState[i] = 0x1000 + i;
    thread.stackStart = 0x7ffe0000;
    thread.stackBytes = {'a', 'b', 'c'};
    contents.threads.push_back(thread);
    LoadedImage image;
    image.loadAddress = 0x555500000000;
    image.imageSize = 0x100002000;
    image.imagePath = "/a\xF0\x9D\x84\x9E"; // "/a" and U+1D11E
    for (std::uint8_t i = 0; i < 16; ++i)
        image.uuid[i] = i;
    contents.modules.push_back(image);
    contents.osProductVersion = "15.0.1.2";
    contents.osBuild = "";
    contents.processorCount = 300;
    return contents;
}

TEST(Minidump, OneThreadOneModuleLaysOutEveryByteInPlace)
{
    Testing::TemporaryFolder folder;
    // The parent folders have not been made here, so the writer has to get them created as well.
    const FilePath path(folder / "deep/folder/minidump.dmp");
    ASSERT_TRUE(writeMinidump(path, sampleContents()));
    const std::string bytes = Files::readFile(path);
    // The sum of the parts in file order: header and directory 92, context 1232, stack 3, system
    // information 56, build text 6, thread list 52, memory list 20, module list 112, module name
    // 14, CodeView record 31, exception 168. The running totals are the offsets in the table
    // below.
    ASSERT_EQ(bytes.size(), 1786u);

    struct Field
    {
        const char* what;
        std::size_t at;
        int width;
        std::uint64_t value;
    };
    // The time at offset 20 depends on the clock, so it has no row here.
    const Field fields[] = {
        {"signature MDMP", 0, 4, 0x504D444D},
        {"version", 4, 4, 0xA793},
        {"stream count", 8, 4, 5},
        {"directory offset", 12, 4, 32},
        {"flags", 24, 8, 0},
        // Directory: type, size, offset.
        {"system info type", 32, 4, 7}, {"system info size", 36, 4, 56}, {"system info at", 40, 4, 1327},
        {"thread list type", 44, 4, 3}, {"thread list size", 48, 4, 52}, {"thread list at", 52, 4, 1389},
        {"memory list type", 56, 4, 5}, {"memory list size", 60, 4, 20}, {"memory list at", 64, 4, 1441},
        {"module list type", 68, 4, 4}, {"module list size", 72, 4, 112}, {"module list at", 76, 4, 1461},
        {"exception type", 80, 4, 6}, {"exception size", 84, 4, 168}, {"exception at", 88, 4, 1618},
        // The context at 92.
        {"context flags", 140, 4, 0x00100003},
        {"cs", 148, 2, 0x1012}, {"fs", 154, 2, 0x1013}, {"gs", 156, 2, 0x1014}, {"eflags", 160, 4, 0x1011},
        {"rax", 212, 8, 0x1000}, {"rcx", 220, 8, 0x1002}, {"rdx", 228, 8, 0x1003}, {"rbx", 236, 8, 0x1001},
        {"rsp", 244, 8, 0x1007}, {"rbp", 252, 8, 0x1006}, {"rsi", 260, 8, 0x1005}, {"rdi", 268, 8, 0x1004},
        {"r8", 276, 8, 0x1008}, {"r15", 332, 8, 0x100F}, {"rip", 340, 8, 0x1010}, {"after rip", 348, 8, 0},
        {"stack bytes", 1324, 3, 0x636261},
        // System information.
        {"architecture", 1327, 2, 9}, {"processors (low 8 bits of 300)", 1333, 1, 44}, {"product type", 1334, 1, 1},
        {"major", 1335, 4, 15}, {"minor", 1339, 4, 0}, {"build (walk ends at the third dot)", 1343, 4, 1},
        {"platform", 1347, 4, 0x8201}, {"build text at", 1351, 4, 1383},
        {"empty build text length", 1383, 4, 0}, {"its terminator", 1387, 2, 0},
        // Thread list.
        {"thread count", 1389, 4, 1}, {"thread id (low 32 bits)", 1393, 4, 5},
        {"stack start", 1417, 8, 0x7ffe0000}, {"stack size", 1425, 4, 3}, {"stack at", 1429, 4, 1324},
        {"context size", 1433, 4, 1232}, {"context at", 1437, 4, 92},
        // Memory list.
        {"range count", 1441, 4, 1}, {"range start", 1445, 8, 0x7ffe0000}, {"range size", 1453, 4, 3},
        {"range at", 1457, 4, 1324},
        // Module list.
        {"module count", 1461, 4, 1}, {"base", 1465, 8, 0x555500000000}, {"size (low 32 bits)", 1473, 4, 0x2000},
        {"name at", 1485, 4, 1573}, {"codeview size", 1541, 4, 31}, {"codeview at", 1545, 4, 1587},
        {"name length in bytes", 1573, 4, 8}, {"/", 1577, 2, '/'}, {"a", 1579, 2, 'a'},
        {"high surrogate", 1581, 2, 0xD834}, {"low surrogate", 1583, 2, 0xDD1E}, {"name terminator", 1585, 2, 0},
        {"RSDS", 1587, 4, 0x53445352}, {"guid bytes 0-7 unswapped", 1591, 8, 0x0706050403020100},
        {"age", 1607, 4, 0}, {"path in UTF-8", 1611, 6, 0x9E849DF0612F}, {"path terminator", 1617, 1, 0},
        // Exception.
        {"crashed thread", 1618, 4, 5}, {"code", 1626, 4, 11}, {"flags: code low bits", 1630, 4, 0x23456789},
        {"exception address", 1642, 8, 0xdead0000}, {"parameter count", 1650, 4, 2},
        {"first parameter", 1658, 8, 0x123456789}, {"second parameter", 1666, 8, 0xFFFFFFFFFFFFFFFE},
        {"exception context size", 1778, 4, 1232}, {"exception context at", 1782, 4, 92},
    };
    for (const auto& field : fields)
    {
        // All rows fail at the same line, so the field's name is what tells them apart.
        SCOPED_TRACE(field.what);
        EXPECT_EQ(readLittle(bytes, field.at, field.width), field.value);
    }
}

TEST(Minidump, NoThreadsWritesNothingAndUnwritablePathsFail)
{
    Testing::TemporaryFolder folder;
    auto contents = sampleContents();
    contents.threads.clear();
    EXPECT_FALSE(writeMinidump(FilePath(folder / "none.dmp"), contents));
    EXPECT_FALSE(Files::exists(FilePath(folder / "none.dmp")));

    // A regular file stands where a folder would be needed, so the write fails whatever
    // permissions the test runs with.
    Files::writeFile(FilePath(folder / "a-file"), std::string_view("x"));
    EXPECT_FALSE(writeMinidump(FilePath(folder / "a-file/inside.dmp"), sampleContents()));
}

TEST(Minidump, ProductVersionWalk)
{
    struct Case
    {
        const char* text;
        std::array<std::uint32_t, 3> numbers;
    };
    // Together these cover a missing part left at 0, a fourth part ignored, a letter skipped
    // without ending the walk, and input with no digits at all.
    const Case cases[] = {{"14.5", {14, 5, 0}}, {"15.0.1.2", {15, 0, 1}}, {"13.6a", {13, 6, 0}}, {"", {0, 0, 0}},
                          {"6.18.44", {6, 18, 44}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseProductVersion(c.text), c.numbers);
    }
}

} // namespace
} // namespace kesp::CrashReporting::Detail
