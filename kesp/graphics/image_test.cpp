/*
 * Tests of Image: its construction and buffer sharing, what decode makes of sound and broken
 * files, and the conversion to and from Cairo surfaces. Sound files come from ImageMagick, run as
 * a child process, which also says what their pixels should be. Broken ones are built byte by
 * byte, or by patching the size in a sound file, so that a few bytes name a huge picture. Such
 * files go through decodeMeasured, which takes the time and the growth of peak memory around a
 * single decode, because the refusal has to be cheap as well as correct. The builders return plain
 * byte vectors and keep no state between tests.
 */
#include "kesp/graphics/image.h"

#include "kesp/testing/child_process.h"
#include "kesp/testing/memory.h"
#include "kesp/testing/temporary_folder.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kesp::Graphics
{
namespace
{
// Construction has three outcomes: an exception, an image that is accepted but not valid (a side
// of zero with no bytes), and a valid image. The table holds cases of each.
TEST(Image, ConstructionValidatesSizeAndByteCount)
{
    const std::string badSize = "Image: dimensions are negative or exceed the maximum buffer size";
    const std::string badBytes = "Image: pixel buffer size does not match width * height * 4";
    struct Case
    {
        int width, height;
        size_t bytes;
        // Empty where construction must succeed; valid is looked at only in those cases.
        std::string error;
        bool valid;
    };
    // The last two rows are over the limit by their product, not by a side alone: 536870911 / 2 +
    // 1 is 268435456, and twice that is 536870912, one more than maximumPixels. The size is
    // checked before the byte count, so they report the size although their bytes are missing too.
    const Case cases[] = {
        {0, 0, 0, "", false},
        {1, 1, 4, "", true},
        {3, 2, 24, "", true},
        {0, 5, 0, "", false},
        {-1, 2, 0, badSize, false},
        {2, -1, 0, badSize, false},
        {2, 3, 23, badBytes, false},
        {2, 3, 25, badBytes, false},
        {0, 0, 4, badBytes, false},
        // The largest allowed size passes the size check and fails only on the missing bytes.
        {Image::maximumPixels, 1, 0, badBytes, false},
        {Image::maximumPixels, 2, 0, badSize, false},
        {2, Image::maximumPixels / 2 + 1, 0, badSize, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bytes << " bytes");
        try
        {
            Image image(c.width, c.height, std::vector<uint8_t>(c.bytes, 7));
            // Reached only when nothing was thrown, so a case that should have thrown fails here.
            // The reverse, an unexpected exception, fails in the handler, where its message is
            // compared with the empty string.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(image.isValid(), c.valid);
            EXPECT_EQ(image.getPixels().size(), c.bytes);
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    const Image empty;
    EXPECT_FALSE(empty.isValid());
    // getPixels returns a reference even without a buffer, so it has to yield an empty vector
    // while getBuffer is null.
    EXPECT_TRUE(empty.getPixels().empty());
    EXPECT_EQ(empty.getBuffer(), nullptr);
}

// Two promises of allocate: an image that shares its buffer gets a new one, and a sole owner goes
// on using the one it has.
TEST(Image, AllocateNeverWritesIntoASharedBuffer)
{
    Image original(1, 1, {1, 2, 3, 4});
    Image copy = original;
    uint8_t* bytes = copy.allocate(2, 1);
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(copy.getBuffer(), original.getBuffer());
    // 2 x 1 pixels are 8 bytes, all zero: nothing of the shared pixels 1, 2, 3, 4 is carried over
    // into the new buffer.
    EXPECT_EQ(copy.getPixels(), std::vector<uint8_t>(8, 0));
    // A new buffer starts at version 0 and the allocate that hands it out raises it to 1. The
    // original's version must stay at 0, or a cursor comparing versions would take its pixels for
    // changed.
    EXPECT_EQ(copy.getBuffer()->version, 1u);
    EXPECT_EQ(original.getPixels(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(original.getBuffer()->version, 0u);

    // A sole owner keeps its buffer object and the bytes that still fit.
    const auto* buffer = original.getBuffer().get();
    // Growing from 4 to 8 bytes keeps the first four and fills the rest with zeros, so a caller
    // reusing its own image must not count on cleared memory.
    uint8_t* grown = original.allocate(1, 2);
    EXPECT_EQ(original.getBuffer().get(), buffer);
    EXPECT_EQ(grown, original.getPixels().data());
    EXPECT_EQ(original.getPixels(), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    // Shrinking keeps the buffer object as well. This is the second allocate on it, hence version
    // 2 below.
    original.allocate(1, 1);
    EXPECT_EQ(original.getBuffer().get(), buffer);
    EXPECT_EQ(original.getBuffer()->version, 2u);
    EXPECT_TRUE(original.isValid());
}

// After a refusal the old pixels are gone too: size and buffer are reset together, so no image is
// left with a size that its bytes do not match.
TEST(Image, RefusedAllocationEmptiesTheImage)
{
    struct Case
    {
        int width, height;
    };
    // A side of zero is refused here, although the constructor accepts 0 x 5 with no bytes. The
    // last pair is one pixel over maximumPixels.
    const Case cases[] = {{0, 5}, {5, 0}, {-1, 1}, {1, -1}, {2, Image::maximumPixels / 2 + 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Made anew for each case, since a refusal empties it and the next case has to start from
        // a valid image.
        Image image(1, 1, {9, 9, 9, 9});
        EXPECT_EQ(image.allocate(c.width, c.height), nullptr);
        EXPECT_EQ(image.getWidth(), 0);
        EXPECT_EQ(image.getHeight(), 0);
        EXPECT_EQ(image.getBuffer(), nullptr);
    }
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The second, default-made iterator stands for the end of the stream. A file that cannot be
    // opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

// ASSERT_EQ leaves only this function, so a failed command is recorded but the caller goes on and
// then reads an empty or missing file.
void run(std::vector<std::string> argv)
{
    Testing::ChildProcess child(std::move(argv), Testing::ChildProcess::Output::discarded);
    ASSERT_EQ(child.wait(), 0);
}

// ImageMagick writes the fixture and says what its pixels are, as 8-bit RGBA.
struct Fixture
{
    std::vector<uint8_t> file;
    std::vector<uint8_t> pixels;
};

// Runs ImageMagick twice: first to write the named file, whose extension picks the format, then to
// read that same file back as raw RGBA. Since the reference comes from the encoded file and not
// from the source picture, what JPEG or a small palette loses is in both sides of the comparison.
Fixture makeFixture(const Testing::TemporaryFolder& folder, const std::string& name,
                    const std::vector<std::string>& arguments)
{
    std::vector<std::string> make{"convert-im6.q16"};
    make.insert(make.end(), arguments.begin(), arguments.end());
    make.push_back(folder / name);
    run(make);
    run({"convert-im6.q16", folder / name, "-depth", "8", "rgba:" + (folder / (name + ".rgba"))});
    return {readFile(folder / name), readFile(folder / (name + ".rgba"))};
}

Image decode(const std::vector<uint8_t>& bytes, std::string& error)
{
    return Image::decode(bytes.data(), int(bytes.size()), &error);
}

// Covers the PNG colour types and depths that decodePngInto has to bring to 8-bit RGBA, baseline,
// grey and progressive JPEG, and formats for which decodeCommonFormat answers notHandled, so that
// the general decoder takes them.
TEST(Image, DecodesFilesToTheSamePixelsAsImageMagick)
{
    Testing::TemporaryFolder folder;
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        int width, height;
        // The largest difference allowed in a single channel byte.
        int tolerance;
    };
    // Lossless 8-bit files must match exactly. 16-bit samples may be off by one, because the
    // reader keeps the high byte while a converter may round: 0x12ff becomes 0x12 one way and 0x13
    // the other. JPEG gets 3, as decoders differ in the rounding of their transforms and colour
    // conversion.
    const Case cases[] = {
        {"one.png", {"-size", "1x1", "xc:#3366cc"}, 1, 1, 0},
        {"gradient.png", {"-size", "7x5", "gradient:red-blue", "-depth", "8"}, 7, 5, 0},
        {"half-transparent.png", {"-size", "4x3", "xc:rgba(200,100,50,0.5)"}, 4, 3, 0},
        {"grey-alpha.png",
         {"-size", "3x2", "gradient:gray20-gray90", "-alpha", "set", "-channel", "A", "-evaluate", "set", "40%",
          "+channel", "-define", "png:color-type=4"},
         3, 2, 0},
        {"deep.png", {"-size", "6x4", "gradient:#102030-#f0e0d0", "-depth", "16"}, 6, 4, 1},
        {"palette.png", {"-size", "5x3", "gradient:red-blue", "-colors", "4", "-define", "png:color-type=3"}, 5, 3, 0},
        {"palette-alpha.png", {"-size", "4x2", "xc:rgba(10,200,30,0.4)", "-define", "png:color-type=3"}, 4, 2, 0},
        {"interlaced.png", {"-size", "9x7", "gradient:green-yellow", "-depth", "8", "-interlace", "PNG"}, 9, 7, 0},
        {"one-bit.png", {"-size", "10x3", "pattern:checkerboard", "-monochrome", "-define", "png:bit-depth=1"},
         10, 3, 0},
        {"photo.jpg", {"-size", "16x8", "plasma:fractal", "-seed", "4", "-quality", "90"}, 16, 8, 3},
        {"grey.jpg", {"-size", "8x8", "gradient:black-white", "-colorspace", "Gray", "-quality", "95"}, 8, 8, 3},
        {"progressive.jpg", {"-size", "24x16", "plasma:fractal", "-seed", "7", "-interlace", "JPEG"}, 24, 16, 3},
        {"palette.gif", {"-size", "5x3", "gradient:red-blue", "-colors", "4"}, 5, 3, 0},
        {"true-colour.bmp", {"-size", "4x3", "gradient:red-blue", "-type", "TrueColor"}, 4, 3, 0},
        {"icon.ico", {"-size", "16x16", "gradient:red-blue"}, 16, 16, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Fixture fixture = makeFixture(folder, c.name, c.arguments);
        std::string error;
        const Image image = decode(fixture.file, error);
        ASSERT_TRUE(image.isValid()) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(image.getWidth(), c.width);
        EXPECT_EQ(image.getHeight(), c.height);
        // Has to stop the test on a mismatch, since the loop below indexes both vectors by the
        // same count.
        ASSERT_EQ(image.getPixels().size(), fixture.pixels.size());
        // Only the largest difference is kept, so a wrong picture gives one failure and not one
        // for each byte.
        int worst = 0;
        for (size_t i = 0; i < fixture.pixels.size(); ++i)
            worst = std::max(worst, std::abs(int(image.getPixels()[i]) - int(fixture.pixels[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

// Tells apart the three reasons: no data, data of no known format, and a known format whose data
// breaks off.
TEST(Image, ReportsWhyDataDoesNotDecode)
{
    Testing::TemporaryFolder folder;
    const auto png = makeFixture(folder, "whole.png", {"-size", "64x64", "plasma:", "-seed", "1"}).file;
    std::vector<uint8_t> random(512);
    // A fixed seed gives the same 512 bytes on each run, so whether they resemble a known
    // signature does not change from run to run.
    std::mt19937 generator(12);
    for (auto& byte : random)
        byte = uint8_t(generator());
    const std::vector<uint8_t> truncated(png.begin(), png.begin() + long(png.size() / 2));
    const auto jpeg = makeFixture(folder, "whole.jpg", {"-size", "64x64", "plasma:", "-seed", "2"}).file;
    const std::vector<uint8_t> truncatedJpeg(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
    // 33 bytes are the 8-byte signature and the IHDR chunk: 4 for its length, 4 for its type, 13
    // of data and 4 of CRC. With no IDAT after it, judgePngHeader finds room for zero pixel bytes
    // and fails the file before libpng reads it.
    std::vector<uint8_t> pngHeaderOnly(png.begin(), png.begin() + 33);

    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"nothing", {}, "empty image data"},
        {"random bytes", random, "unrecognized image format"},
        {"truncated PNG", truncated, "could not decode image"},
        {"PNG signature and header only", pngHeaderOnly, "could not decode image"},
        {"truncated JPEG", truncatedJpeg, "could not decode image"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A starting text that is no real reason shows that decode replaces what the string held.
        std::string error = "untouched";
        EXPECT_FALSE(decode(c.bytes, error).isValid());
        EXPECT_EQ(error, c.error);
        // Without a place for the reason it still fails quietly.
        EXPECT_FALSE(Image::decode(c.bytes.data(), int(c.bytes.size()), nullptr).isValid());
    }
    std::string error;
    // A size of zero counts as empty even though the pointer is good; the null pointer below is
    // refused even though its size is not zero.
    EXPECT_FALSE(Image::decode(png.data(), 0, &error).isValid());
    EXPECT_EQ(error, "empty image data");
    EXPECT_FALSE(Image::decode(nullptr, 10, &error).isValid());
}

// PNG's chunk CRC-32 over a chunk's type and data.
uint32_t pngCrc(const uint8_t* bytes, size_t count)
{
    // The register starts with all bits set and is inverted at the end, as PNG's CRC demands. The
    // type IEND with no data, for instance, gives 0xae426082.
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < count; ++i)
    {
        crc ^= bytes[i];
        // Each step shifts out the lowest bit. 0 - (crc & 1) is all ones when that bit was set and
        // zero otherwise, so the polynomial is applied just where it is due, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return crc ^ 0xffffffff;
}

// PNG stores its numbers highest byte first: 13 becomes 0, 0, 0, 13.
void appendBigEndian(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(value >> shift));
}

// Writes the lowest count bytes, lowest first, and drops the rest: 1080 with a count of 2 gives
// 0x38, 0x04. Negative sizes arrive cast to unsigned and so keep their two's complement bytes.
void appendLittleEndian(std::vector<uint8_t>& bytes, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

// Headers as an attacker writes them: a size over the limit, or within it with no data behind it.
std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colourType = 6)
{
    std::vector<uint8_t> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(value >> shift));
    // After depth and colour type come compression, filter and interlace method, all zero. The
    // defaults, 8 and 6, name 8-bit RGBA.
    bytes.insert(bytes.end(), {depth, colourType, 0, 0, 0});
    // The CRC covers the type and the data but not the length, so it starts at byte 12. It has to
    // be right, or the file could be refused for its checksum and the size check would go
    // untested.
    appendBigEndian(bytes, pngCrc(bytes.data() + 12, bytes.size() - 12));
    return bytes;
}

// A whole PNG file that names another size, its header's CRC made right again.
std::vector<uint8_t> withPngSize(std::vector<uint8_t> file, uint32_t width, uint32_t height)
{
    // Width and height lie at bytes 16 and 20, and the CRC at byte 29 covers the 17 bytes from 12
    // on. The file must hold at least the 33 bytes of signature and header. The image data stays
    // that of the small picture.
    std::vector<uint8_t> size;
    appendBigEndian(size, width);
    appendBigEndian(size, height);
    std::copy(size.begin(), size.end(), file.begin() + 16);
    std::vector<uint8_t> crc;
    appendBigEndian(crc, pngCrc(file.data() + 12, 17));
    std::copy(crc.begin(), crc.end(), file.begin() + 29);
    return file;
}

// A PNG header, a chunk of filler (no image data) and some image data: what a size check that counts the
// whole file as pixel data lets through.
std::vector<uint8_t> pngWithFiller(uint32_t width, uint32_t height, size_t filler, size_t imageData)
{
    auto bytes = pngHeader(width, height);
    // start is taken after the length has been written, so the CRC runs over the 4 bytes of type
    // and the count bytes of data.
    const auto chunk = [&](const char* type, size_t count, uint8_t fill)
    {
        appendBigEndian(bytes, uint32_t(count));
        const size_t start = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), count, fill);
        appendBigEndian(bytes, pngCrc(bytes.data() + start, count + 4));
    };
    // The lowercase first letter marks the chunk as ancillary, one that a reader may skip when it
    // does not know it. pngImageDataBytes must leave its bytes out of the sum.
    chunk("flLr", filler, 0);
    chunk("IDAT", imageData, 0x55);
    chunk("IEND", 0, 0);
    return bytes;
}

// A whole JPEG file with its frame's size set, and comment segments of `comments` bytes after its start.
std::vector<uint8_t> withJpegSize(std::vector<uint8_t> file, uint16_t width, uint16_t height, size_t comments = 0)
{
    // Looks for the frame header of a baseline, extended or progressive JPEG (markers 0xc0 to
    // 0xc2). Two bytes of marker, two of length and one of precision come first, so the height is
    // at offset 5 and the width at 7. Only the first match is changed.
    for (size_t at = 2; at + 9 < file.size(); ++at)
        if (file[at] == 0xff && file[at + 1] >= 0xc0 && file[at + 1] <= 0xc2)
        {
            file[at + 5] = uint8_t(height >> 8);
            file[at + 6] = uint8_t(height);
            file[at + 7] = uint8_t(width >> 8);
            file[at + 8] = uint8_t(width);
            break;
        }
    std::vector<uint8_t> segments;
    while (comments > 0)
    {
        // A segment's 16-bit length counts its own two bytes, so one comment holds at most 65533
        // bytes and longer filler is split: 70000 becomes 65000 and 5000, with lengths 65002 and
        // 5002.
        const size_t count = std::min<size_t>(comments, 65000);
        segments.insert(segments.end(), {0xff, 0xfe, uint8_t((count + 2) >> 8), uint8_t(count + 2)});
        segments.insert(segments.end(), count, 'c');
        comments -= count;
    }
    // Goes right behind the two-byte start marker. The size is patched before this, so the search
    // above never runs through the filler.
    file.insert(file.begin() + 2, segments.begin(), segments.end());
    return file;
}

// A well-formed GIF of `frames` frames of the whole screen, each with the least data LZW allows: a clear
// code and the end code. 35 bytes for one frame.
std::vector<uint8_t> minimalGif(uint16_t width, uint16_t height, int frames = 1)
{
    std::vector<uint8_t> bytes{'G', 'I', 'F', '8', '9', 'a'};
    const uint8_t size[] = {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8)};
    bytes.insert(bytes.end(), size, size + 4);
    // A global table of two colours.
    bytes.insert(bytes.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    for (int frame = 0; frame < frames; ++frame)
    {
        // An animation puts a graphic control block before each frame: 4 bytes of data with a
        // delay of 10 hundredths of a second, then the empty block that ends it.
        if (frames > 1)
            bytes.insert(bytes.end(), {0x21, 0xf9, 4, 0, 10, 0, 0, 0});
        // Here 0x2c introduces a frame. The same value in the data below is the two codes packed
        // from the lowest bit up: 4 + (5 << 3) = 44 = 0x2c. Each frame thus adds 2 bytes of coded
        // data, which judgeGif credits with 2 * 10923 = 21846 pixels at most.
        bytes.insert(bytes.end(), {0x2c, 0, 0, 0, 0});
        bytes.insert(bytes.end(), size, size + 4);
        // No local table; code size 2, one block holding clear (4) and end (5) in 3-bit codes.
        bytes.insert(bytes.end(), {0, 2, 2, 0x2c, 0x00, 0});
    }
    bytes.push_back(0x3b);
    return bytes;
}

// A well-formed 8-bit BMP compressed with RLE8 whose data is only the end-of-bitmap code: 1,080 bytes.
std::vector<uint8_t> rleBmp(int32_t width, int32_t height)
{
    std::vector<uint8_t> bytes{'B', 'M'};
    const auto add = [&](uint32_t value, int count) { appendLittleEndian(bytes, value, count); };
    // The file header, the info header and 256 palette entries of 4 bytes: 1078. The two bytes of
    // pixel data bring the file to 1080.
    const uint32_t dataStart = 14 + 40 + 256 * 4;
    add(dataStart + 2, 4);
    add(0, 4);
    add(dataStart, 4);
    add(40, 4);
    add(uint32_t(width), 4);
    add(uint32_t(height), 4);
    add(1, 2);
    add(8, 2);
    add(1, 4); // RLE8
    add(2, 4);
    add(2835, 4);
    add(2835, 4);
    add(256, 4);
    add(0, 4);
    // A grey ramp: entry 2 is written as 2, 2, 2, 0.
    for (int colour = 0; colour < 256; ++colour)
        add(uint32_t(colour * 0x010101), 4);
    bytes.insert(bytes.end(), {0, 1});
    return bytes;
}

// An icon file with one entry: a BMP of width x height (its height field counts the mask too) with as
// little data as a 16 x 16 icon has.
std::vector<uint8_t> icon(int32_t width, int32_t height)
{
    std::vector<uint8_t> bytes{0, 0, 1, 0, 1, 0};
    const auto add = [&](uint32_t value, int count) { appendLittleEndian(bytes, value, count); };
    // The 40-byte header, 16 x 16 pixels of 4 bytes and a mask of 16 rows of 4 bytes: 1128 bytes,
    // whatever size the header names.
    const uint32_t dataBytes = 40 + 16 * 16 * 4 + 16 * 4;
    // The directory entry's own size bytes are zero, which in an icon file stands for 256, so the
    // huge size is found only in the bitmap header.
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    add(1, 2);
    add(32, 2);
    add(dataBytes, 4);
    // The bitmap starts after the 6-byte file header and the single 16-byte entry.
    add(22, 4);
    add(40, 4);
    add(uint32_t(width), 4);
    add(uint32_t(height * 2), 4);
    add(1, 2);
    add(32, 2);
    for (int field = 0; field < 6; ++field)
        add(0, 4);
    bytes.insert(bytes.end(), dataBytes - 40, 0x7f);
    return bytes;
}

// A quantization table, a frame header with three components and a start of scan, and then
// nothing. The header can be read in full, but jpegScanBytes counts zero, so a size within the
// bound fails on the missing data. No Huffman tables are needed, as decoding never starts.
std::vector<uint8_t> jpegHeader(uint16_t width, uint16_t height)
{
    std::vector<uint8_t> bytes{0xff, 0xd8, 0xff, 0xdb, 0, 67, 0};
    bytes.insert(bytes.end(), 64, 1);
    bytes.insert(bytes.end(), {0xff, 0xc0, 0, 17, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                               uint8_t(width), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    bytes.insert(bytes.end(), {0xff, 0xda, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0});
    return bytes;
}

// One frame of the whole screen without colour tables, cut off after 2 bytes of data. With a
// screen over the bound, judgeGif answers before it reaches the frame.
std::vector<uint8_t> gifHeader(uint16_t width, uint16_t height)
{
    std::vector<uint8_t> bytes{'G', 'I', 'F', '8', '9', 'a'};
    const uint8_t size[] = {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8)};
    bytes.insert(bytes.end(), size, size + 4);
    bytes.insert(bytes.end(), {0, 0, 0, 0x2c, 0, 0, 0, 0});
    bytes.insert(bytes.end(), size, size + 4);
    bytes.insert(bytes.end(), {0, 8, 2, 0x00, 0x01});
    return bytes;
}

std::vector<uint8_t> textBytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> pnmHeader(int width, int height)
{
    // The whole header of a binary RGB file, with 255 as the highest sample value and no samples
    // behind it.
    return textBytes("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
}

// Run-length truecolour with one packet of 128 pixels.
std::vector<uint8_t> rleTga(uint16_t width, uint16_t height)
{
    // Type 10 is run-length truecolour. In the packet, 0xff means a run of 0x7f + 1 = 128 pixels
    // of the one 3-byte colour that follows, so the 22-byte file covers 128 pixels whatever its
    // header names.
    std::vector<uint8_t> bytes{0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    appendLittleEndian(bytes, width, 2);
    appendLittleEndian(bytes, height, 2);
    bytes.insert(bytes.end(), {24, 0x20, 0xff, 0x10, 0x20, 0x30});
    return bytes;
}

std::vector<uint8_t> xpmHeader(int width, int height)
{
    // The numbers after the size promise one colour and one character for each pixel. The colour
    // line is there and the rows are not.
    return textBytes("/* XPM */\nstatic char *image[] = {\n\"" + std::to_string(width) + " " + std::to_string(height) +
                     " 1 1\",\n\". c #ff0000\",\n};\n");
}

std::vector<uint8_t> bmpHeader(int32_t width, int32_t height)
{
    std::vector<uint8_t> bytes{'B', 'M'};
    const auto add = [&](uint32_t value, int count) { appendLittleEndian(bytes, value, count); };
    // The size field says 54 bytes of headers and 64 of pixels, 118 in all, which is what the file
    // really holds.
    add(54 + 64, 4);
    add(0, 4);
    add(54, 4);
    add(40, 4);
    add(uint32_t(width), 4);
    add(uint32_t(height), 4);
    add(1, 2);
    add(24, 2);
    // compression, image size, resolutions and palette counts: all zero
    for (int field = 0; field < 6; ++field)
        add(0, 4);
    bytes.insert(bytes.end(), 64, 0x7f);
    return bytes;
}

// A refused file costs next to nothing. AddressSanitizer writes the shadow of every allocation, an eighth of
// its size, so a picture the bound allows, were it allocated, would show even there.
#ifdef __SANITIZE_ADDRESS__
constexpr auto timeAllowance = std::chrono::seconds(15);
#else
constexpr auto timeAllowance = std::chrono::seconds(2);
#endif
// 24 MiB is 25165824 bytes. The RGBA buffer of a 4000 x 4000 picture takes 64000000, so filling
// one goes well past the allowance.
constexpr size_t residentAllowance = size_t(24) << 20;

// The decoding's growth of the peak resident size and its time.
struct Cost
{
    size_t resident;
    std::chrono::steady_clock::duration took;
};

// The peak is reset first, as a higher one left by an earlier test would hide this decode's
// growth. The clock stops before the peak is read again, so the time covers the decode alone.
Cost decodeMeasured(const std::vector<uint8_t>& bytes, Image& image, std::string& error)
{
    kesp::Testing::resetPeakMemory();
    const size_t before = kesp::Testing::peakResidentBytes();
    const auto started = std::chrono::steady_clock::now();
    image = decode(bytes, error);
    const auto took = std::chrono::steady_clock::now() - started;
    return {kesp::Testing::peakResidentBytes() - before, took};
}

// Each file names far more pixels than its data can hold. It must be refused with the right
// reason, and both memory and time show that no buffer was filled on the way.
TEST(Image, HostileFilesAreJudgedByTheirDataBeforeAnythingIsAllocatedForThem)
{
    Testing::TemporaryFolder folder;
    // Sound 16 x 16 files, made before the measuring starts; the cases change only the size they
    // name and the comments they carry.
    const auto photo = makeFixture(folder, "photo.jpg", {"-size", "16x16", "plasma:", "-seed", "3"}).file;
    const auto progressive =
        makeFixture(folder, "progressive.jpg", {"-size", "16x16", "plasma:", "-seed", "4", "-interlace", "JPEG"}).file;
    const auto interlaced =
        makeFixture(folder, "interlaced.png", {"-size", "16x16", "plasma:", "-seed", "5", "-interlace", "PNG"}).file;
    const std::string tooLarge = "image is too large";
    const std::string broken = "could not decode image";
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // Two sizes recur. 4000 x 4000 is 16000000 pixels, within the bound of 16777216, so only the
    // missing data can refuse it; 23000 x 23000 is 529000000, below maximumPixels but over the
    // decoded bound. The filler has to be discounted: the 4000 x 4000 PNG needs 4000 * 16001 =
    // 64004000 bytes, while 1024 bytes of IDAT give at most 1056768. For JPEG, 16000000 pixels
    // need at least 1954 bytes of scan data at 8192 pixels a byte, which 70000 bytes of comments
    // would supply if counted.
    const Case cases[] = {
        {"PNG one pixel wide, the most rows the limit allows", pngHeader(1, Image::maximumPixels), tooLarge},
        {"PNG two pixels wide, as many rows", pngHeader(2, Image::maximumPixels), tooLarge},
        {"PNG 65536 x 65536", pngHeader(65536, 65536), tooLarge},
        {"PNG with the largest sides", pngHeader(0x7fffffff, 0x7fffffff), tooLarge},
        {"PNG sides past 2^31", pngHeader(0x80000000, 1), tooLarge},
        {"PNG 23170 x 23170, one-bit grey", pngHeader(23170, 23170, 1, 0), tooLarge},
        {"PNG 4000 x 4000, a header alone", pngHeader(4000, 4000), broken},
        {"PNG 4000 x 4000, 2 MB of filler and 1 KB of image data", pngWithFiller(4000, 4000, 2'100'000, 1024), broken},
        {"PNG 23000 x 23000, 2 MB of filler and 1 KB of image data", pngWithFiller(23000, 23000, 2'100'000, 1024),
         tooLarge},
        {"interlaced PNG of 16 x 16 naming 4000 x 4000", withPngSize(interlaced, 4000, 4000), broken},
        {"JPEG 65500 x 65500", jpegHeader(65500, 65500), tooLarge},
        {"JPEG 23000 x 23000, a header alone", jpegHeader(23000, 23000), tooLarge},
        {"JPEG 4000 x 4000, a header alone", jpegHeader(4000, 4000), broken},
        {"JPEG of 16 x 16 naming 23170 x 23170, 70 KB of comments", withJpegSize(photo, 23170, 23170, 70'000), tooLarge},
        {"JPEG of 16 x 16 naming 4000 x 4000, 70 KB of comments", withJpegSize(photo, 4000, 4000, 70'000), broken},
        {"progressive JPEG of 16 x 16 naming 4000 x 4000", withJpegSize(progressive, 4000, 4000), broken},
        {"GIF 65535 x 65535", gifHeader(65535, 65535), tooLarge},
        {"GIF 23000 x 23000, 35 bytes", minimalGif(23000, 23000), tooLarge},
        {"GIF 4000 x 4000, 35 bytes", minimalGif(4000, 4000), broken},
        {"animated GIF, 200 frames of 1000 x 1000", minimalGif(1000, 1000, 200), broken},
        {"BMP 100000 x 100000", bmpHeader(100000, 100000), tooLarge},
        {"BMP top-down, as tall as can be", bmpHeader(8, -0x7fffffff), tooLarge},
        {"BMP RLE8 23000 x 23000, only the end of the bitmap", rleBmp(23000, 23000), tooLarge},
        {"icon naming 23000 x 23000", icon(23000, 23000), broken},
        // The formats only gdk-pixbuf reads.
        {"PNM 23000 x 23000, a header alone", pnmHeader(23000, 23000), tooLarge},
        {"PNM 4000 x 4000, a header alone", pnmHeader(4000, 4000), broken},
        {"TGA RLE 23000 x 23000, one packet", rleTga(23000, 23000), tooLarge},
        {"TGA RLE 4000 x 4000, one packet", rleTga(4000, 4000), broken},
        {"XPM 23000 x 23000, no rows", xpmHeader(23000, 23000), tooLarge},
        {"XPM 4000 x 4000, no rows", xpmHeader(4000, 4000), broken},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Image image;
        std::string error;
        const Cost cost = decodeMeasured(c.bytes, image, error);
        EXPECT_FALSE(image.isValid());
        EXPECT_EQ(error, c.error);
        // Generous bounds: such files once took gigabytes and many seconds each.
        EXPECT_LT(cost.resident, residentAllowance) << "bytes of resident growth";
        EXPECT_LT(cost.took, timeAllowance);
    }
}

// A vector picture has no pixels of its own, so an oversized one is scaled down where a raster one
// is refused. 20000 x 10000 is 200000000 pixels; the largest 2:1 picture within the bound is about
// 5792 x 2896, or 16773632. At full size its RGBA buffer alone would take 800000000 bytes, more
// than the 512 MiB allowed at the end.
TEST(Image, AVectorPictureNamingAHugeSizeIsDrawnWithinTheBound)
{
    // 122 bytes naming 20000 x 20000.
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" height=\"10000\">"
                            "<rect width=\"20000\" height=\"10000\" fill=\"#f00\"/></svg>";
    const std::vector<uint8_t> bytes(svg.begin(), svg.end());
    Image image;
    std::string error;
    const Cost cost = decodeMeasured(bytes, image, error);
    ASSERT_TRUE(image.isValid()) << error;
    // Widened to 64 bits so that a size far over the bound fails the comparison instead of
    // overflowing.
    EXPECT_LE(int64_t(image.getWidth()) * image.getHeight(), Image::maximumDecodedPixels);
    // Guards the other side: a picture drawn much smaller than the bound permits would pass the
    // check above.
    EXPECT_GT(int64_t(image.getWidth()) * image.getHeight(), Image::maximumDecodedPixels / 2);
    EXPECT_NEAR(double(image.getWidth()) / image.getHeight(), 2.0, 0.01);
    const auto& pixels = image.getPixels();
    EXPECT_EQ((std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4)), (std::vector<uint8_t>{255, 0, 0, 255}));
    // The picture's own buffers, a few times 64 MiB, never the gigabytes its size names. Its time is not
    // judged: drawing even the bounded picture takes seconds on a loaded machine, and the memory shows the bound.
    EXPECT_LT(cost.resident, size_t(512) << 20);
}

TEST(Image, CairoPixelsAreUnpremultipliedWithRounding)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    // Written as whole 32-bit values, so the test does not depend on byte order. With a single row
    // the stride plays no part.
    auto* pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    // Premultiplied native-endian ARGB: half-transparent, fully transparent, opaque, and a colour above
    // its alpha, which clamps.
    pixels[0] = 0x80643200;
    pixels[1] = 0x00000000;
    pixels[2] = 0xff102030;
    // Alpha 64 with red 255 would come to 1016 and is held at 255. Blue 1 gives 255 / 64 = 3.98,
    // rounded to 4.
    pixels[3] = 0x40ff4001;
    // Cairo has to be told that the pixels were changed behind its back.
    cairo_surface_mark_dirty(surface);
    std::string error;
    const Image image = imageFromCairoSurface(surface, error);
    // Destroyed before the checks, so a failing assertion leaks nothing; the image must therefore
    // hold its own copy of the pixels.
    cairo_surface_destroy(surface);
    ASSERT_TRUE(image.isValid()) << error;
    // Each channel is c * 255 / alpha, rounded to nearest. In the first pixel, with alpha 128, red
    // 100 gives 199.2 and so 199, and green 50 gives 99.6 and so 100, where cutting off would give
    // 99. The pixel with alpha 0 has nothing to divide by and becomes all zero.
    EXPECT_EQ(image.getPixels(), (std::vector<uint8_t>{
                                     199, 100, 0, 128,   //
                                     0, 0, 0, 0,         //
                                     0x10, 0x20, 0x30, 255, //
                                     255, 255, 4, 64,    //
                                 }));
}

TEST(Image, SurvivesARoundTripThroughCairo)
{
    // Premultiplying to 8 bits loses detail, so the values are ones that come back: with alpha
    // 128, green 128 is stored as 64, and 64 * 255 / 128 = 127.5 rounds up to 128 again.
    const Image original(2, 1, {10, 20, 30, 255, 255, 128, 0, 128});
    cairo_surface_t* surface = cairoSurfaceFromImage(original);
    ASSERT_NE(surface, nullptr);
    std::string error;
    const Image back = imageFromCairoSurface(surface, error);
    cairo_surface_destroy(surface);
    EXPECT_EQ(back.getPixels(), original.getPixels());
    EXPECT_EQ(cairoSurfaceFromImage(Image()), nullptr);
}
} // namespace
} // namespace kesp::Graphics
