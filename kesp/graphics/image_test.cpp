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
TEST(Image, ConstructionValidatesSizeAndByteCount)
{
    const std::string badSize = "Image: dimensions are negative or exceed the maximum buffer size";
    const std::string badBytes = "Image: pixel buffer size does not match width * height * 4";
    struct Case
    {
        int width, height;
        size_t bytes;
        std::string error;
        bool valid;
    };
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
    EXPECT_TRUE(empty.getPixels().empty());
    EXPECT_EQ(empty.getBuffer(), nullptr);
}

TEST(Image, AllocateNeverWritesIntoASharedBuffer)
{
    Image original(1, 1, {1, 2, 3, 4});
    Image copy = original;
    uint8_t* bytes = copy.allocate(2, 1);
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(copy.getBuffer(), original.getBuffer());
    EXPECT_EQ(copy.getPixels(), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(copy.getBuffer()->version, 1u);
    EXPECT_EQ(original.getPixels(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(original.getBuffer()->version, 0u);

    // A sole owner keeps its buffer object and the bytes that still fit.
    const auto* buffer = original.getBuffer().get();
    uint8_t* grown = original.allocate(1, 2);
    EXPECT_EQ(original.getBuffer().get(), buffer);
    EXPECT_EQ(grown, original.getPixels().data());
    EXPECT_EQ(original.getPixels(), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    original.allocate(1, 1);
    EXPECT_EQ(original.getBuffer().get(), buffer);
    EXPECT_EQ(original.getBuffer()->version, 2u);
    EXPECT_TRUE(original.isValid());
}

TEST(Image, RefusedAllocationEmptiesTheImage)
{
    struct Case
    {
        int width, height;
    };
    const Case cases[] = {{0, 5}, {5, 0}, {-1, 1}, {1, -1}, {2, Image::maximumPixels / 2 + 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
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
    return {std::istreambuf_iterator<char>(in), {}};
}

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

TEST(Image, DecodesFilesToTheSamePixelsAsImageMagick)
{
    Testing::TemporaryFolder folder;
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        int width, height;
        int tolerance;
    };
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
        ASSERT_EQ(image.getPixels().size(), fixture.pixels.size());
        int worst = 0;
        for (size_t i = 0; i < fixture.pixels.size(); ++i)
            worst = std::max(worst, std::abs(int(image.getPixels()[i]) - int(fixture.pixels[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(Image, ReportsWhyDataDoesNotDecode)
{
    Testing::TemporaryFolder folder;
    const auto png = makeFixture(folder, "whole.png", {"-size", "64x64", "plasma:", "-seed", "1"}).file;
    std::vector<uint8_t> random(512);
    std::mt19937 generator(12);
    for (auto& byte : random)
        byte = uint8_t(generator());
    const std::vector<uint8_t> truncated(png.begin(), png.begin() + long(png.size() / 2));
    const auto jpeg = makeFixture(folder, "whole.jpg", {"-size", "64x64", "plasma:", "-seed", "2"}).file;
    const std::vector<uint8_t> truncatedJpeg(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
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
        std::string error = "untouched";
        EXPECT_FALSE(decode(c.bytes, error).isValid());
        EXPECT_EQ(error, c.error);
        // Without a place for the reason it still fails quietly.
        EXPECT_FALSE(Image::decode(c.bytes.data(), int(c.bytes.size()), nullptr).isValid());
    }
    std::string error;
    EXPECT_FALSE(Image::decode(png.data(), 0, &error).isValid());
    EXPECT_EQ(error, "empty image data");
    EXPECT_FALSE(Image::decode(nullptr, 10, &error).isValid());
}

// Headers as an attacker writes them: a size over the limit, or within it with no data behind it.
std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colourType = 6)
{
    std::vector<uint8_t> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(value >> shift));
    bytes.insert(bytes.end(), {depth, colourType, 0, 0, 0});
    // The chunk's CRC-32 over its type and data.
    uint32_t crc = 0xffffffff;
    for (size_t i = 12; i < bytes.size(); ++i)
    {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    crc ^= 0xffffffff;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(crc >> shift));
    return bytes;
}

std::vector<uint8_t> jpegHeader(uint16_t width, uint16_t height)
{
    std::vector<uint8_t> bytes{0xff, 0xd8, 0xff, 0xdb, 0, 67, 0};
    bytes.insert(bytes.end(), 64, 1);
    bytes.insert(bytes.end(), {0xff, 0xc0, 0, 17, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                               uint8_t(width), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    bytes.insert(bytes.end(), {0xff, 0xda, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0});
    return bytes;
}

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

std::vector<uint8_t> bmpHeader(int32_t width, int32_t height)
{
    std::vector<uint8_t> bytes{'B', 'M'};
    const auto add = [&](uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    };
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

// A header within the limits may have its pixels allocated before the data runs out. Untouched, they cost
// nothing resident, but AddressSanitizer writes the shadow of every allocation: an eighth of the largest
// picture the limits allow.
// Writing that shadow, a page at a time beside a loaded machine's other tests, once took the BMP case 3.7 s.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t residentAllowance = (size_t(64) << 20) + size_t(Image::maximumPixels) * 4 / 8;
constexpr auto timeAllowance = std::chrono::seconds(15);
#else
constexpr size_t residentAllowance = size_t(64) << 20;
constexpr auto timeAllowance = std::chrono::seconds(2);
#endif

TEST(Image, HostileHeadersAreRefusedBeforeAnythingIsAllocatedForThem)
{
    const std::string tooLarge = "image is too large";
    const std::string broken = "could not decode image";
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"PNG one pixel wide, the most rows the limit allows", pngHeader(1, Image::maximumPixels), broken},
        {"PNG two pixels wide, as many rows", pngHeader(2, Image::maximumPixels), tooLarge},
        {"PNG 65536 x 65536", pngHeader(65536, 65536), tooLarge},
        {"PNG with the largest sides", pngHeader(0x7fffffff, 0x7fffffff), tooLarge},
        {"PNG sides past 2^31", pngHeader(0x80000000, 1), tooLarge},
        {"PNG within the limit, one-bit grey", pngHeader(23170, 23170, 1, 0), broken},
        {"JPEG 65500 x 65500", jpegHeader(65500, 65500), tooLarge},
        {"JPEG within the limit", jpegHeader(23000, 23000), broken},
        {"GIF 65535 x 65535", gifHeader(65535, 65535), tooLarge},
        {"GIF within the limit", gifHeader(20000, 20000), broken},
        {"BMP 100000 x 100000", bmpHeader(100000, 100000), tooLarge},
        {"BMP top-down, as tall as can be", bmpHeader(8, -0x7fffffff), tooLarge},
        {"BMP within the limit", bmpHeader(20000, 20000), broken},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kesp::Testing::resetPeakMemory();
        const size_t before = kesp::Testing::peakResidentBytes();
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_FALSE(decode(c.bytes, error).isValid());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error, c.error);
        // Generous bounds: the header alone once took gigabytes and nearly a minute.
        EXPECT_LT(kesp::Testing::peakResidentBytes() - before, residentAllowance)
            << "bytes of resident growth";
        EXPECT_LT(took, timeAllowance);
    }
}

TEST(Image, CairoPixelsAreUnpremultipliedWithRounding)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    auto* pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    // Premultiplied native-endian ARGB: half-transparent, fully transparent, opaque, and a colour above
    // its alpha, which clamps.
    pixels[0] = 0x80643200;
    pixels[1] = 0x00000000;
    pixels[2] = 0xff102030;
    pixels[3] = 0x40ff4001;
    cairo_surface_mark_dirty(surface);
    std::string error;
    const Image image = imageFromCairoSurface(surface, error);
    cairo_surface_destroy(surface);
    ASSERT_TRUE(image.isValid()) << error;
    EXPECT_EQ(image.getPixels(), (std::vector<uint8_t>{
                                     199, 100, 0, 128,   //
                                     0, 0, 0, 0,         //
                                     0x10, 0x20, 0x30, 255, //
                                     255, 255, 4, 64,    //
                                 }));
}

TEST(Image, SurvivesARoundTripThroughCairo)
{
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
