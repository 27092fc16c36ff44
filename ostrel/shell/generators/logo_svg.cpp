// Writes "ostrel-logo.svg", the product mark as black strokes 54 units wide in its 585 x 510 design
// space, from the same geometry the loader's shaders draw, so the tray logo and the loader mark are one
// drawing. Run at build time.
//
//   logo_svg ostrel-logo.svg
#include "ostrel/shell/loader_mark.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
namespace Mark = Ostrel::LoaderMark;

std::string number(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(value));
    return text;
}

std::string point(Mark::Point p)
{
    return number(p.x) + " " + number(p.y);
}

std::string stroke(const std::string& path)
{
    return "  <path d=\"" + path + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"" +
           number(2 * Mark::strokeHalfWidth) + "\" stroke-linecap=\"butt\"/>\n";
}

std::string logo()
{
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(Mark::width) << "\" height=\""
        << number(Mark::height) << "\" viewBox=\"0 0 " << number(Mark::width) << " " << number(Mark::height)
        << "\">\n";
    // A box whose half height is the stroke's half width is a butt-ended horizontal stroke, else a
    // vertical one.
    for (const auto& box : Mark::boxes)
    {
        Mark::Point c = box.centre, h = box.halfSize;
        if (h.y == Mark::strokeHalfWidth)
            svg << stroke("M" + point({c.x - h.x, c.y}) + " L" + point({c.x + h.x, c.y}));
        else
            svg << stroke("M" + point({c.x, c.y - h.y}) + " L" + point({c.x, c.y + h.y}));
    }
    for (const auto& ring : Mark::halfRings)
    {
        Mark::Point c = ring.centre;
        std::string r = number(ring.radius);
        // Left to right over the top is clockwise on screen (sweep 1); over the bottom it is not.
        svg << stroke("M" + point({c.x - ring.radius, c.y}) + " A" + r + " " + r + " 0 0 " +
                      (ring.keepAbove ? "1 " : "0 ") + point({c.x + ring.radius, c.y}));
    }
    std::string solid = "M" + point(Mark::hexagon[0]);
    for (size_t i = 1; i < Mark::hexagon.size(); ++i)
        solid += " L" + point(Mark::hexagon[i]);
    solid += " Z M" + point(Mark::cutTriangle[0]);
    for (size_t i = 1; i < Mark::cutTriangle.size(); ++i)
        solid += " L" + point(Mark::cutTriangle[i]);
    solid += " Z";
    svg << "  <path d=\"" << solid << "\" fill=\"#000000\" fill-rule=\"evenodd\"/>\n";
    svg << "</svg>\n";
    return svg.str();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <logo.svg>\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << logo();
    out.close();
    if (!out)
    {
        std::fprintf(stderr, "logo_svg: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
