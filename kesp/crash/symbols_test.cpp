/*
 * Tests the symbolisation, the ELF reader and the stack walk on the test process itself, passing
 * getpid() where the handler would pass the application's pid. Expected values come from nm,
 * readelf and the testing helpers, so two readers of the same files must agree. The first two
 * tests need an executable whose path contains kesp_crash_test and a libc whose path contains
 * libc.so.
 */
#include "kesp/crash/symbols.h"

#include "kesp/crash/crash_capture_testing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

// noipa stops the compiler from inlining or cloning the function, so its address leads to real
// code. The tests spell out its plain and its mangled name, so a new name or parameter type has to
// be carried over to them.
[[gnu::noipa]] int symbolsTestTarget(int value)
{
    return value * 3 + 1;
}

namespace kesp::CrashReporting::Detail
{
namespace
{

const LoadedImage* imageNamed(const std::vector<LoadedImage>& images, std::string_view part)
{
    for (const auto& image : images)
        if (image.imagePath.find(part) != std::string::npos)
            return &image;
    return nullptr;
}

// This test process's images as the handler would read them.
struct ThisProcess
{
    // Must stay the first member: the two pointers below are initialised from it and point into
    // its elements, so a copy of the struct would point into the original's vector.
    std::vector<LoadedImage> images = readImageList(::getpid());
    const LoadedImage* executable = imageNamed(images, "kesp_crash_test");
    const LoadedImage* libc = imageNamed(images, "libc.so");
};

// nm's value of a dynamic symbol in a file, as hexadecimal text.
std::uint64_t nmValue(const std::string& file, const std::string& symbol)
{
    const auto output = Testing::runCommand({"nm", "-D", "--defined-only", file});
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    {
        const auto line = output.substr(start, end - start);
        // The leading space demands a whole name, so "getpid@@GLIBC_2.2.5" does not match a line
        // ending in "__getpid@@GLIBC_2.2.5". The value is the hexadecimal text before the first
        // space.
        if (line.ends_with(" " + symbol))
            return std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
    }
    return 0;
}

TEST(Symbols, FramesAgreeWithTheSystemsTools)
{
    const ThisProcess process;
    const auto& images = process.images;
    const auto* executable = process.executable;
    const auto* libc = process.libc;
    ASSERT_NE(executable, nullptr);
    ASSERT_NE(libc, nullptr);
    const auto ranges = toImageRanges(images);

    const auto ownAddress = reinterpret_cast<std::uint64_t>(&symbolsTestTarget) + 2;
    const auto libcAddress = reinterpret_cast<std::uint64_t>(::dlsym(RTLD_DEFAULT, "getpid"));
    // With allReturnAddresses false, index 0 is taken as an instruction pointer and index 1 as a
    // return address. The last address lies in no image.
    const std::uint64_t addresses[] = {ownAddress, libcAddress + 1, 0x10};
    const auto frames = symbolizeFrames(ranges, ::getpid(), addresses, 3, false);
    ASSERT_EQ(frames.size(), 3u);

    // The instruction pointer is looked up as it is.
    EXPECT_EQ(frames[0].modulePath, executable->imagePath);
    EXPECT_EQ(frames[0].moduleBase, executable->loadAddress);
    EXPECT_EQ(frames[0].offset, ownAddress - executable->loadAddress);
    EXPECT_EQ(frames[0].symbol, Testing::addr2lineFunction(frames[0], false) + " + 2");
    EXPECT_EQ(frames[0].symbol, "symbolsTestTarget(int) + 2");
    EXPECT_EQ(frames[0].moduleUuid.size(), 36u);
    const auto buildId = Testing::runCommand({"readelf", "-n", executable->imagePath});
    std::string uuidHex = frames[0].moduleUuid;
    // moduleUuid has the id's first 16 bytes in upper case with dashes, while readelf prints the
    // whole id in lower case. Once converted, it must appear directly after the label.
    std::erase(uuidHex, '-');
    std::transform(uuidHex.begin(), uuidHex.end(), uuidHex.begin(), ::tolower);
    EXPECT_NE(buildId.find("Build ID: " + uuidHex), std::string::npos) << buildId;

    // A return address is looked up one byte lower; the distance is the address's own.
    EXPECT_EQ(frames[1].modulePath, libc->imagePath);
    EXPECT_EQ(frames[1].offset, libcAddress + 1 - libc->loadAddress);
    // nm gives a link address and the frame an offset from the header; the two are equal only
    // while libc's base is 0. The version suffix is that of glibc on x86-64.
    EXPECT_EQ(frames[1].offset - 1, nmValue(libc->imagePath, "getpid@@GLIBC_2.2.5"));
    // libc names the address twice (__getpid and getpid); the earlier entry of its table names the frame.
    EXPECT_TRUE(frames[1].symbol.ends_with("getpid + 1")) << frames[1].symbol;

    // No image: the address itself and nothing else.
    EXPECT_EQ(frames[2], (StackFrame{"", 0, 0x10, "", ""}));
}

TEST(Symbols, FileWithAnotherBuildIdNamesNothing)
{
    const ThisProcess process;
    ASSERT_NE(process.executable, nullptr);
    ASSERT_NE(process.libc, nullptr);
    const auto* executable = process.executable;
    const auto* libc = process.libc;
    // The executable's memory under libc's file: the build ids differ.
    const std::vector<ImageRange> swapped{{executable->loadAddress, executable->imageSize, libc->imagePath}};
    const auto address = reinterpret_cast<std::uint64_t>(&symbolsTestTarget);
    // The address lies in the given range, so libc's file is opened. Without the build id
    // comparison, a libc function at the same offset could be named.
    const auto frames = symbolizeFrames(swapped, ::getpid(), &address, 1, false);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].modulePath, libc->imagePath);
    EXPECT_EQ(frames[0].symbol, "");
    EXPECT_EQ(frames[0].moduleUuid, "");
}

TEST(Symbols, ReaderRefusesWhatIsNoElfFile)
{
    Testing::TemporaryFolder folder;
    Files::writeFile(FilePath(folder / "text"), std::string_view("not an image at all"));
    // The text is 19 bytes, shorter than an ELF header; the others are a missing file and a
    // directory. A lookup on an invalid reader must return nothing.
    for (const std::string& path : {folder / "text", folder / "missing", std::string("/")})
    {
        SCOPED_TRACE(path);
        const LoadedLibrarySymbolReader reader{FilePath(path)};
        EXPECT_FALSE(reader.isValid());
        EXPECT_FALSE(reader.findFunctionContainingOffset(0x1000).has_value());
    }
}

TEST(Symbols, ModuleUuidTextAndDemangling)
{
    // The length 18 is passed because the ninth byte is a NUL, which would otherwise end the
    // string. The last two bytes, 88 and 99, must not appear in the text.
    EXPECT_EQ(formatModuleUuid(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99", 18)),
              "01234567-89AB-CDEF-0011-223344556677");
    EXPECT_EQ(formatModuleUuid(""), "");
    EXPECT_EQ(demangleSymbol("_Z17symbolsTestTargeti"), "symbolsTestTarget(int)");
    EXPECT_EQ(demangleSymbol("main"), "main");
}

TEST(Symbols, FramePointerWalkAndStackOfThisThread)
{
    TaskThreadRegisters registers;
    registers.threadState[TaskThreadRegisters::rip] = 0x1234;
    // Repeated after each change to threadState, because the walk and the capture use pc, fp and
    // sp, not the array.
    registers.deriveShortcuts();
    EXPECT_EQ(walkFramePointers(::getpid(), registers, 128), (std::vector<std::uint64_t>{0x1234}));
    registers.threadState[TaskThreadRegisters::rbp] = 12; // not aligned
    registers.deriveShortcuts();
    EXPECT_EQ(walkFramePointers(::getpid(), registers, 128).size(), 1u);

    registers.threadState[TaskThreadRegisters::rbp] = std::uint64_t(__builtin_frame_address(0));
    registers.threadState[TaskThreadRegisters::rsp] = std::uint64_t(__builtin_frame_address(0));
    registers.deriveShortcuts();
    // The limit of 2 ends the walk at this function's own return address; callers further up may
    // have been built without frame pointers.
    const auto walked = walkFramePointers(::getpid(), registers, 2);
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(walked[1], std::uint64_t(__builtin_return_address(0)) & addressMask);

    const auto thread = captureThread(::getpid(), 7, registers);
    EXPECT_EQ(thread.stackStart, registers.sp);
    EXPECT_GT(thread.stackEnd, thread.stackStart);
    EXPECT_LE(thread.stackEnd - thread.stackStart, 0x100000u);
    // Also shows that the read succeeded, since captureThread empties the bytes when it fails.
    EXPECT_EQ(thread.stackBytes.size(), thread.stackEnd - thread.stackStart);
}

} // namespace
} // namespace kesp::CrashReporting::Detail
