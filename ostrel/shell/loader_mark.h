// The product mark's geometry in its 585 x 510 design space (x right, y down), the one source of the
// loader's distance function, the logo SVG written at build time and the tests that compare the two.
// Every stroke is 54 units wide: each box is a butt-ended stroke, each half-ring a stroked half circle.
//
//   for (const auto& box : Ostrel::LoaderMark::boxes) ...  // {centre, half size}
#pragma once

#include <array>

namespace Ostrel::LoaderMark
{
struct Point
{
    float x = 0;
    float y = 0;
};

// An axis-aligned box by its centre and half size; one half size is always the stroke's half width.
struct Box
{
    Point centre;
    Point halfSize;
};

// A ring of the stroke's width cut along the horizontal line through its centre; `keepAbove` keeps the
// half with y below the centre (up on screen).
struct HalfRing
{
    Point centre;
    float radius = 0;
    bool keepAbove = true;
};

// Where the loader draws the mark: a design unit is the view's height / 1500, and the middle of the design
// space stands at the middle of the view's width, 56 % of its height up from its bottom edge.
inline constexpr float unitsPerViewHeight = 1500;
inline constexpr float centreUp = 0.56f;

inline constexpr float width = 585;
inline constexpr float height = 510;
inline constexpr float strokeHalfWidth = 27;

inline constexpr std::array<Box, 8> boxes{{
    {{292.5f, 27}, {292.5f, 27}},  // top rail
    {{292.5f, 483}, {292.5f, 27}}, // bottom rail
    {{27, 255}, {27, 201}},        // left post
    {{558, 255}, {27, 201}},       // right post
    {{365, 255}, {27, 75}},        // the stadium's sides
    {{475, 255}, {27, 75}},
    {{292.5f, 112}, {27, 27}}, // the two studs between hexagon and stadium
    {{292.5f, 398}, {27, 27}},
}};

// A flat-topped hexagon (centre 180, 255; corner radius 110), corners clockwise on screen.
inline constexpr std::array<Point, 6> hexagon{{
    {290, 255},
    {235, 350.262794f},
    {125, 350.262794f},
    {70, 255},
    {125, 159.737206f},
    {235, 159.737206f},
}};

// The triangle cut out of the hexagon, pointing right, corners clockwise on screen.
inline constexpr std::array<Point, 3> cutTriangle{{
    {235, 255},
    {152.5f, 302.631397f},
    {152.5f, 207.368603f},
}};

inline constexpr std::array<HalfRing, 2> halfRings{{
    {{420, 180}, 55, true},
    {{420, 330}, 55, false},
}};
} // namespace Ostrel::LoaderMark
