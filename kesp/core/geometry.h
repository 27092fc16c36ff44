// The framework's two geometry values, used by views, windows, mouse events and the GPU runtime.
#pragma once

namespace kesp::Geometry
{
template <typename T = float> struct Point
{
    T x{};
    T y{};

    friend bool operator==(const Point&, const Point&) = default;
};

struct Rectangle
{
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    // Half-open: the left and top edges are inside, the right and bottom edges are not.
    bool contains(Point<float> point) const
    {
        return x <= point.x && point.x < x + width && y <= point.y && point.y < y + height;
    }

    friend bool operator==(const Rectangle&, const Rectangle&) = default;
};
} // namespace kesp::Geometry
