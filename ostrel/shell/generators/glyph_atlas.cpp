// Writes the glyph atlas of the loader and the hub's background: eight glyphs of a font file as distance
// fields in a 3 x 3 grid of 256-pixel cells (768 x 768 RGBA, white, the distance in alpha), the ninth
// cell empty. Run at build time; the same font gives the same bytes.
//
//   glyph_atlas /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ostrel-glyphs-sdf.png
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr int cellSize = 256;
constexpr int atlasSize = 3 * cellSize;
// The distance is worked out on a finer grid, so edges land between atlas pixels.
constexpr int oversample = 4;
constexpr int fineSize = cellSize * oversample;
// The largest side of a glyph's outline; the sampler reads the middle 65 % of a cell.
constexpr int glyphExtent = 150;
// Alpha is 0.38 on the outline and climbs by one per this many atlas pixels away from it.
constexpr double edgeAlpha = 0.38;
constexpr double spread = 64;

// Cells in reading order: the loader reads the first, second and fourth.
constexpr char32_t glyphs[8] = {U'0', U'1', U'+', U'/', U'<', U'#', U'=', U'*'};

constexpr double far = 1e20;

// Squared distance transform of one line (Felzenszwalb and Huttenlocher), in place.
void transformLine(std::vector<double>& f, std::vector<double>& d, std::vector<int>& v, std::vector<double>& z)
{
    const int n = int(f.size());
    int k = 0;
    v[0] = 0;
    z[0] = -far;
    z[1] = far;
    for (int q = 1; q < n; ++q)
    {
        double s = ((f[q] + double(q) * q) - (f[v[k]] + double(v[k]) * v[k])) / (2.0 * q - 2.0 * v[k]);
        while (s <= z[k])
        {
            --k;
            s = ((f[q] + double(q) * q) - (f[v[k]] + double(v[k]) * v[k])) / (2.0 * q - 2.0 * v[k]);
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = far;
    }
    k = 0;
    for (int q = 0; q < n; ++q)
    {
        while (z[k + 1] < q)
            ++k;
        d[q] = (q - v[k]) * double(q - v[k]) + f[v[k]];
    }
}

// Distance from every pixel to the nearest pixel where `target` holds, in fine pixels.
std::vector<double> distanceTo(const std::vector<uint8_t>& inside, bool target)
{
    std::vector<double> grid(inside.size());
    for (size_t i = 0; i < inside.size(); ++i)
        grid[i] = (inside[i] != 0) == target ? 0 : far;
    std::vector<double> f(fineSize), d(fineSize), z(fineSize + 1);
    std::vector<int> v(fineSize);
    for (int x = 0; x < fineSize; ++x)
    {
        for (int y = 0; y < fineSize; ++y)
            f[y] = grid[size_t(y) * fineSize + x];
        transformLine(f, d, v, z);
        for (int y = 0; y < fineSize; ++y)
            grid[size_t(y) * fineSize + x] = d[y];
    }
    for (int y = 0; y < fineSize; ++y)
    {
        std::copy_n(grid.begin() + ptrdiff_t(y) * fineSize, fineSize, f.begin());
        transformLine(f, d, v, z);
        for (int x = 0; x < fineSize; ++x)
            grid[size_t(y) * fineSize + x] = std::sqrt(d[x]);
    }
    return grid;
}

// The glyph's coverage on the fine grid, its outline box centred in the cell.
std::vector<uint8_t> rasterizeGlyph(FT_Face face, char32_t character)
{
    FT_UInt index = FT_Get_Char_Index(face, FT_ULong(character));
    if (index == 0)
        throw std::runtime_error("the font has no glyph for U+" + std::to_string(unsigned(character)));
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        throw std::runtime_error("cannot load a glyph");
    FT_BBox box;
    FT_Outline_Get_CBox(&face->glyph->outline, &box);
    const double outlineWidth = double(box.xMax - box.xMin) / 64.0;
    const double outlineHeight = double(box.yMax - box.yMin) / 64.0;
    const double scale = glyphExtent * oversample / std::max(outlineWidth, outlineHeight);
    FT_Matrix matrix{FT_Fixed(std::lround(scale * 65536)), 0, 0, FT_Fixed(std::lround(scale * 65536))};
    FT_Outline_Transform(&face->glyph->outline, &matrix);
    FT_Outline_Get_CBox(&face->glyph->outline, &box);
    FT_Pos dx = FT_Pos(std::lround(fineSize * 32.0 - (box.xMin + box.xMax) / 2.0));
    FT_Pos dy = FT_Pos(std::lround(fineSize * 32.0 - (box.yMin + box.yMax) / 2.0));
    FT_Outline_Translate(&face->glyph->outline, dx, dy);

    std::vector<uint8_t> coverage(size_t(fineSize) * fineSize, 0);
    FT_Bitmap bitmap{};
    bitmap.rows = fineSize;
    bitmap.width = fineSize;
    bitmap.pitch = fineSize;
    bitmap.buffer = coverage.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (FT_Outline_Get_Bitmap(face->glyph->library, &face->glyph->outline, &bitmap) != 0)
        throw std::runtime_error("cannot rasterise a glyph");
    // A positive pitch puts the glyph's top in row 0, as in the image.
    for (uint8_t& c : coverage)
        c = c >= 128 ? 1 : 0;
    return coverage;
}

void drawCell(std::vector<uint8_t>& atlas, int cell, const std::vector<uint8_t>& inside)
{
    const auto outside = distanceTo(inside, true);  // to the nearest stroke pixel
    const auto within = distanceTo(inside, false); // to the nearest pixel off the stroke
    const int originX = (cell % 3) * cellSize;
    const int originY = (cell / 3) * cellSize;
    for (int y = 0; y < cellSize; ++y)
        for (int x = 0; x < cellSize; ++x)
        {
            // Signed distance at the atlas pixel's centre: the mean over its fine pixels, where a fine
            // pixel's own distance counts from its centre to the edge between pixels.
            double sum = 0;
            for (int fy = 0; fy < oversample; ++fy)
                for (int fx = 0; fx < oversample; ++fx)
                {
                    size_t i = size_t(y * oversample + fy) * fineSize + size_t(x * oversample + fx);
                    sum += inside[i] ? -(within[i] - 0.5) : outside[i] - 0.5;
                }
            double signedDistance = sum / (oversample * oversample) / oversample;
            double alpha = std::clamp(edgeAlpha + signedDistance / spread, 0.0, 1.0);
            uint8_t* pixel = &atlas[(size_t(originY + y) * atlasSize + size_t(originX + x)) * 4];
            pixel[0] = pixel[1] = pixel[2] = 255;
            // Strokes stay at or below the edge value, so round the inside down and the outside up.
            pixel[3] = uint8_t(signedDistance < 0 ? std::floor(alpha * 255) : std::ceil(alpha * 255));
        }
}

void writePng(const std::string& path, const std::vector<uint8_t>& pixels)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot open '" + path + "' for writing");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("cannot write '" + path + "'");
    }
    png_init_io(png, file);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, atlasSize, atlasSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < atlasSize; ++y)
        png_write_row(png, pixels.data() + size_t(y) * atlasSize * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0)
        throw std::runtime_error("cannot write '" + path + "'");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <font file> <atlas.png>\n", argv[0]);
        return 2;
    }
    try
    {
        FT_Library library = nullptr;
        FT_Face face = nullptr;
        if (FT_Init_FreeType(&library) != 0)
            throw std::runtime_error("cannot start FreeType");
        if (FT_New_Face(library, argv[1], 0, &face) != 0)
            throw std::runtime_error(std::string("cannot read the font '") + argv[1] + "'");
        std::vector<uint8_t> atlas(size_t(atlasSize) * atlasSize * 4, 0);
        for (int cell = 0; cell < 8; ++cell)
            drawCell(atlas, cell, rasterizeGlyph(face, glyphs[cell]));
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        writePng(argv[2], atlas);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "glyph_atlas: %s\n", e.what());
        return 1;
    }
}
