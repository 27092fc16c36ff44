#include "kesp/graphics/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesp::Graphics
{
namespace
{
using Size = Geometry::Point<float>;

WindowOptions withAspect(float width, float height)
{
    WindowOptions options;
    options.aspectRatio = {{width, height}};
    return options;
}

TEST(WindowSizing, ConstraintTruncatesThenHoldsTheAspectRatio)
{
    const float huge = 1e12f;
    const WindowOptions plain;
    const WindowOptions twoByOne = withAspect(2, 1);
    const WindowOptions ignored = withAspect(0, 9);
    struct Case
    {
        const char* name;
        const WindowOptions& options;
        Size size;
        ResizeAxis axis;
        Size expected;
    };
    const Case cases[] = {
        {"whole points", plain, {800.7f, 600.2f}, ResizeAxis::Both, {800, 600}},
        {"bottom edge drag", twoByOne, {640, 300}, ResizeAxis::Height, {600, 300}},
        {"right edge drag, half rounds up", twoByOne, {501, 300}, ResizeAxis::Width, {501, 251}},
        {"corner drag follows the width", twoByOne, {501, 100}, ResizeAxis::Both, {501, 251}},
        {"height never below 1", twoByOne, {640, 0}, ResizeAxis::Height, {2, 1}},
        {"width never below 1", twoByOne, {0, 50}, ResizeAxis::Width, {1, 1}},
        {"aspect of 0 by 9 is ignored", ignored, {333.9f, 111.1f}, ResizeAxis::Width, {333, 111}},
        {"NaN counts as 0", plain, {NAN, 20.5f}, ResizeAxis::Both, {0, 20}},
        {"sizes past the int range saturate", plain, {huge, -huge}, ResizeAxis::Both,
         {float(std::numeric_limits<int>::max()), float(std::numeric_limits<int>::min())}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.options.effectiveSizeConstraint()({c.size, c.axis}), c.expected);
    }
}

TEST(WindowSizing, CallbacksSeeWholePointsAndAreCopied)
{
    WindowOptions options = withAspect(1, 1);
    Size seen;
    options.onWillResize = [](int& width, int& height) {
        width = std::max(width, 300);
        height += 1;
    };
    options.sizeConstraint = [&seen](const ResizeRequest& request) {
        seen = request.size;
        return Size{request.size.x, request.size.y * 2};
    };
    const auto constraint = options.effectiveSizeConstraint();
    options.aspectRatio.reset();
    options.onWillResize = [](int&, int&) {};
    EXPECT_EQ(constraint({{120.9f, 40.9f}, ResizeAxis::Height}), (Size{82, 82}));
    EXPECT_EQ(seen, (Size{300, 41}));
    EXPECT_EQ(constraint({{120.9f, 40.9f}, ResizeAxis::Width}), (Size{300, 300}));
}

TEST(WindowSizing, InitialSizeAndFullScreenPermission)
{
    EXPECT_EQ(initialContentSize(withAspect(16, 9)), (Size{640, 360}));
    EXPECT_EQ(initialContentSize(WindowOptions{}), (Size{640, 400}));
    struct Case
    {
        const char* name;
        std::optional<std::pair<float, float>> aspect;
        std::optional<bool> allowed;
        bool expected;
    };
    const Case cases[] = {
        {"default", {}, {}, true},
        {"aspect ratio forbids", {{16, 9}}, {}, false},
        {"aspect 0 by 9 is no aspect", {{0, 9}}, {}, true},
        {"explicitly forbidden", {}, false, false},
        {"explicitly allowed with an aspect", {{16, 9}}, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WindowOptions options;
        options.aspectRatio = c.aspect;
        options.fullScreenAllowed = c.allowed;
        EXPECT_EQ(options.allowsFullScreen(), c.expected);
    }
}

TEST(WindowSizing, ResizeIsClassifiedByWhatChanged)
{
    struct Case
    {
        Size start, proposed;
        ResizeAxis expected;
    };
    const Case cases[] = {
        {{100, 100}, {120, 100}, ResizeAxis::Width},  {{100, 100}, {100, 80}, ResizeAxis::Height},
        {{100, 100}, {120, 80}, ResizeAxis::Both},    {{100, 100}, {100, 100}, ResizeAxis::Both},
        {{100, 100}, {NAN, 100}, ResizeAxis::Width},  {{100, NAN}, {100, NAN}, ResizeAxis::Height},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.proposed.x << "," << c.proposed.y);
        EXPECT_EQ(classifyResize(c.start, c.proposed), c.expected);
    }
}

TEST(WindowSizing, FitWithinPrefersTheWidthThenTheHeight)
{
    const auto twoByOne = withAspect(2, 1).effectiveSizeConstraint();
    struct Case
    {
        const char* name;
        SizeConstraint constraint;
        Size size;
        Size expected;
    };
    const Case cases[] = {
        {"wide screen: width would be too tall, height fits", twoByOne, {1000, 400}, {800, 400}},
        {"tall screen: width fits", twoByOne, {1000, 900}, {1000, 500}},
        {"nothing fits: clipped to the size", [](const ResizeRequest&) { return Size{50, 700}; }, {100, 100},
         {50, 100}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitWithin(c.constraint, c.size), c.expected);
    }
}
} // namespace
} // namespace kesp::Graphics
