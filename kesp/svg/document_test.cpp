/*
 * Checks the SVG reader at three levels: text to an element tree, text to single numbers, and path
 * data to flattened contours. Many tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the input when a row fails. Shared helpers turn an outcome into something
 * comparable: a nesting depth, a list of contours, or distances from a circle's centre. Much of
 * the input is malformed, cut short or huge, so the tables also pin down how the parsers recover.
 */
#include "kesp/svg/document.h"

#include "kesp/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace kesp::SVG
{
namespace
{
std::optional<SVGElement> parseText(std::string_view text)
{
    return parse(text.data(), text.size());
}

// Follows only the first child at each level, which is enough for the single-branch documents
// built below. The root counts as 1, so <g><rect/></g> gives 2.
size_t depthOf(const SVGElement& root)
{
    size_t depth = 1;
    const SVGElement* element = &root;
    while (!element->children.empty()) {
        element = &element->children.front();
        ++depth;
    }
    return depth;
}

TEST(SVGParse, ReadsElementsAttributesAndText)
{
    struct Case
    {
        const char* text;
        const char* tag;
        std::map<std::string, std::string> attributes;
        std::vector<std::string> childTags;
        const char* elementText;
    };
    // Rules these rows fix: entities stay undecoded, runs of white space in text shrink to one
    // space, and namespace prefixes are dropped. When two names then collide, the later attribute
    // wins. An attribute without a value is ignored. In the unquoted row the delimiter is '1' and
    // no other '1' follows, so the value runs to the end of the text.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg [ <!ENTITY a \"<b>\"> <!ELEMENT c (d)> ]>\n<svg/>",
         "svg", {}, {}, ""},
        {"<svg a='say \"hi\"' b=\"it's\"></svg>", "svg", {{"a", "say \"hi\""}, {"b", "it's"}}, {}, ""},
        // An unquoted value takes its first character as the delimiter.
        {"<svg width=10 height='5'>", "svg", {{"width", "0 height='5'>"}}, {}, ""},
        {"<g>  a <rect/>  c</g>", "g", {}, {"rect"}, "a c"},
        {"<text x=\"&amp;\">&lt;b&gt;</text>", "text", {{"x", "&amp;"}}, {}, "&lt;b&gt;"},
        {"<g><rect></circle><path/></g>", "g", {}, {"rect", "path"}, ""},
        {"<svg:svg xmlns:xlink='n' xlink:href='#a' href='#b'/>", "svg", {{"xlink", "n"}, {"href", "#b"}}, {}, ""},
        {"<use href='#b' xlink:href='#a'/>", "use", {{"href", "#a"}}, {}, ""},
        {"<g a b='1' c>", "g", {{"b", "1"}}, {}, ""},
        // Cut short: every open element is kept as far as it was read.
        {"<svg><g><rect x='1", "svg", {}, {"g"}, ""},
        {"<svg><!-- <rect/> --><circle/></svg><path/>", "svg", {}, {"circle"}, ""},
        // A closing tag after a processing instruction inside content becomes an element with no name.
        {"<g><?pi?></x>tail</g>", "g", {}, {""}, ""},
        {"<g><?pi?>words</g>", "g", {}, {}, "words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto root = parseText(c.text);
        // Ends the test when nothing was parsed, because the checks below dereference the
        // optional.
        ASSERT_TRUE(root);
        EXPECT_EQ(root->tag, c.tag);
        // Copied into an ordered map so that the comparison doesn't depend on the order in which
        // the element holds its attributes.
        const std::map<std::string, std::string> attributes(root->attributes.begin(), root->attributes.end());
        EXPECT_EQ(attributes, c.attributes);
        std::vector<std::string> tags;
        for (const SVGElement& child : root->children)
            tags.push_back(child.tag);
        EXPECT_EQ(tags, c.childTags);
        EXPECT_EQ(root->text, c.elementText);
    }
}

TEST(SVGParse, TextWithoutAnElementGivesNone)
{
    // A declaration, a comment or a doctype isn't an element, so each of these texts leaves the
    // parser without a root.
    for (const char* text : {"", "   ", "just words", "<?xml version='1.0'?>", "<!-- only a comment -->", "<!DOCTYPE svg>"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseText(text));
    }
    // A null pointer is accepted together with a zero length and gives the same result as empty
    // text.
    EXPECT_FALSE(parse(nullptr, 0));
}

TEST(SVGParse, NestingStopsAtTheDepthLimit)
{
    // Nesting far past the limit must shorten the tree, not reject the document: the root still
    // comes back, exactly maxElementDepth levels deep.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<g>";
    deep += "<rect/>";
    for (int i = 0; i < 100000; ++i)
        deep += "</g>";
    const auto root = parseText(deep);
    ASSERT_TRUE(root);
    EXPECT_EQ(depthOf(*root), size_t(maxElementDepth));

    std::string shallow;
    // maxElementDepth - 1 groups plus the rect land exactly on the limit, so the rect has to
    // survive as the innermost element. An off-by-one in the limit would lose it. The groups are
    // left unclosed on purpose of the count alone: closing tags don't matter for depth.
    for (int i = 0; i < maxElementDepth - 1; ++i)
        shallow += "<g>";
    shallow += "<rect/>";
    const auto whole = parseText(shallow);
    ASSERT_TRUE(whole);
    EXPECT_EQ(depthOf(*whole), size_t(maxElementDepth));
    const SVGElement* innermost = &*whole;
    while (!innermost->children.empty())
        innermost = &innermost->children.front();
    EXPECT_EQ(innermost->tag, "rect");
}

TEST(SVGParse, ADocumentCutAtEveryByteStillReads)
{
    const std::string document = "<?xml version='1.0'?><!DOCTYPE svg><svg viewBox='0 0 10 10'><!-- c --><g fill=\"red\">"
                                 "<path d='M0 0L5 5z'/>text<rect x=1 /></g></svg>";
    // The length at which the tag name and the space after it have been read. From here on a root
    // is required; shorter prefixes are still parsed, but their result isn't checked.
    const size_t svgStart = document.find("<svg ") + 5;
    for (size_t length = 0; length <= document.size(); ++length) {
        const auto root = parse(document.data(), length);
        if (length >= svgStart) {
            ASSERT_TRUE(root) << length;
            EXPECT_EQ(root->tag, "svg") << length;
            // svg has one direct child, g. A cut may lose it but must not promote its descendants
            // to siblings.
            EXPECT_LE(root->children.size(), 1u) << length;
        }
    }
    const auto whole = parse(document.data(), document.size());
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->children.size(), 1u);
    // The path and the rect. The unquoted x=1 takes '1' as its delimiter and swallows the closing
    // tags after it, yet the rect still belongs to g.
    EXPECT_EQ(whole->children[0].children.size(), 2u);
    EXPECT_EQ(whole->children[0].text, "text");
}

TEST(SVGReadNumber, ScansOneNumberAndMovesPastIt)
{
    struct Case
    {
        const char* text;
        float value;
        uint32_t position;
    };
    // Positions count everything consumed, leading spaces and commas included: " ,12.5e1x" stops
    // at 8, on the x. A second dot or a sign ends the number, so "1.5.5" and "10-5" each hold two.
    // An exponent letter without digits is consumed but has no effect. 1e39 is beyond the range of
    // float and reads as 0, with the cursor still moved past it.
    const Case cases[] = {
        {" ,12.5e1x", 125, 8},     {"-.5", -0.5f, 3}, {"+3", 3, 2},         {"1.5.5", 1.5f, 3},
        {"2E-2", 0.02f, 4},        {"", 0, 0},        {" , x", 0, 3},        {".", 0, 1},
        {"+", 0, 1},               {"-e", 0, 2},      {"1e39", 0, 4},        {"-1e39 5", 0, 5},
        {"7,8", 7, 1},             {"10-5", 10, 2},   {"1e", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TextCursor cursor(c.text);
        EXPECT_FLOAT_EQ(readNumber(cursor), c.value);
        EXPECT_EQ(cursor.position, c.position);
    }
}

TEST(SVGLeadingNumber, ConvertsTheStartOrFails)
{
    // Unlike readNumber, which yields 0 for text it can't convert, this returns nullopt, so a
    // caller can tell a missing or overflowing number from a real zero. A trailing unit such as px
    // or % is ignored.
    EXPECT_EQ(leadingNumber(" 12px"), 12.0f);
    EXPECT_EQ(leadingNumber("-1.5e1%"), -15.0f);
    EXPECT_EQ(leadingNumber("px"), std::nullopt);
    EXPECT_EQ(leadingNumber("  "), std::nullopt);
    EXPECT_EQ(leadingNumber("1e39"), std::nullopt);
    EXPECT_EQ(leadingNumber("nan"), std::nullopt);
    EXPECT_EQ(leadingNumber("inf"), std::nullopt);
}

using Points = std::vector<GPUWidgets::Point>;

struct ExpectedContour
{
    Points points;
    bool closed;
};

void expectContours(const GPUWidgets::Path& path, const std::vector<ExpectedContour>& expected, float tolerance = 0.001f)
{
    // A failed ASSERT returns from this helper only, not from the calling test. It is needed
    // before the loops, which index both lists by the expected size.
    ASSERT_EQ(path.contours.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(path.contours[i].closed, expected[i].closed);
        ASSERT_EQ(path.contours[i].points.size(), expected[i].points.size());
        for (size_t j = 0; j < expected[i].points.size(); ++j) {
            EXPECT_NEAR(path.contours[i].points[j].x, expected[i].points[j].x, tolerance) << j;
            EXPECT_NEAR(path.contours[i].points[j].y, expected[i].points[j].y, tolerance) << j;
        }
    }
}

TEST(SVGPathData, LinesMovesAndClosing)
{
    struct Case
    {
        const char* d;
        std::vector<ExpectedContour> contours;
        GPUWidgets::Point current;
    };
    // A move followed by more pairs continues with lines, relative ones after a lower-case m: "m10
    // 10 20 20" ends at 30, 30. Numbers that are missing or overflow count as 0, so "M0 0 L" adds
    // a second point at the origin. An unknown character such as # is passed over and the line
    // command goes on.
    const Case cases[] = {
        {"", {}, {0, 0}},
        {"M10 10 20 20", {{{{10, 10}, {20, 20}}, false}}, {20, 20}},
        {"m10 10 20 20", {{{{10, 10}, {30, 30}}, false}}, {30, 30}},
        {"M0 0 L10 10 # 20 20", {{{{0, 0}, {10, 10}, {20, 20}}, false}}, {20, 20}},
        {"M0 0h10v10z", {{{{0, 0}, {10, 0}, {10, 10}}, true}}, {0, 0}},
        // Drawing after Z without a move extends the same contour from the subpath start.
        {"M1 1h5zl2 0", {{{{1, 1}, {6, 1}, {3, 1}}, true}}, {3, 1}},
        {"M5 5 m1 1 l1 0 1 0", {{{{5, 5}}, false}, {{{6, 6}, {7, 6}, {8, 6}}, false}}, {8, 6}},
        {"M0 0 X10 5", {{{{0, 0}, {0, 5}}, false}}, {0, 5}},
        {"M0,0L5-5", {{{{0, 0}, {5, -5}}, false}}, {5, -5}},
        {"M0 0 L", {{{{0, 0}, {0, 0}}, false}}, {0, 0}},
        // Numbers before any command are skipped; a lone "." or "+" is read as 0 and never stalls.
        {"5 5 M1 2 . +", {{{{1, 2}, {0, 0}}, false}}, {0, 0}},
        {"M0 0 H.", {{{{0, 0}, {0, 0}}, false}}, {0, 0}},
        {"M1e39 1 2 3", {{{{0, 1}, {2, 3}}, false}}, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        GPUWidgets::Path path;
        parsePathData(c.d, path);
        expectContours(path, c.contours);
        EXPECT_NEAR(path.currentPoint.x, c.current.x, 0.001f);
        EXPECT_NEAR(path.currentPoint.y, c.current.y, 0.001f);
    }
}

// The distance of every point from a centre stays within a band: the curve is an arc of that circle.
void expectOnCircle(const GPUWidgets::Contour& contour, GPUWidgets::Point centre, float radius, size_t from)
{
    for (size_t i = from; i < contour.points.size(); ++i) {
        const float dx = contour.points[i].x - centre.x, dy = contour.points[i].y - centre.y;
        // The band is 0.2% of the radius, or 0.01 for a radius of 5. It applies to the points; the
        // chords between them may dip further inside.
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), radius, radius * 0.002f) << i;
    }
}

TEST(SVGPathData, ArcsEndAtTheirEndPoint)
{
    struct Case
    {
        const char* d;
        GPUWidgets::Point end;
        GPUWidgets::Point centre;
        float radius;
        float extremeY; // the y farthest from the chord, showing which half was drawn
    };
    // The chord from 0 to 10 is a diameter for radius 5, so both candidate circles share the
    // centre (5, 0) and the large-arc flag makes no difference. Only the sweep flag decides which
    // half is drawn. In the third row, radius 1 has to grow to 5.
    const Case cases[] = {
        // Both flags from "11": the large arc in the positive-angle direction bulges to y = -5.
        {"M0 0 A5 5 0 1110 0", {10, 0}, {5, 0}, 5, -5},
        {"M0 0 A5 5 0 0 0 10 0", {10, 0}, {5, 0}, 5, 5},
        // Radii too small for the chord are scaled up to reach the end.
        {"M0 0 A1 1 0 0 1 10 0", {10, 0}, {5, 0}, 5, -5},
        {"M0 0 a5,5 0 1,1 10,0", {10, 0}, {5, 0}, 5, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        GPUWidgets::Path path;
        parsePathData(c.d, path);
        ASSERT_EQ(path.contours.size(), 1u);
        const auto& points = path.contours[0].points;
        ASSERT_GT(points.size(), 4u);
        EXPECT_NEAR(points.back().x, c.end.x, 0.001f);
        EXPECT_NEAR(points.back().y, c.end.y, 0.001f);
        expectOnCircle(path.contours[0], c.centre, c.radius, 0);
        // Keeps the sign of the y with the largest magnitude, because the sign tells the two
        // halves apart.
        float extreme = 0;
        for (const auto& p : points)
            extreme = std::fabs(p.y) > std::fabs(extreme) ? p.y : extreme;
        EXPECT_NEAR(extreme, c.extremeY, 0.05f);
    }

    // A zero radius turns the arc into a straight line. The second arc ends where it starts and
    // adds just its end point, hence the repeated (10, 0).
    GPUWidgets::Path line;
    parsePathData("M0 0 A0 5 0 0 1 10 0 A5 5 0 0 1 10 0", line);
    expectContours(line, {{{{0, 0}, {10, 0}, {10, 0}}, false}});
}

TEST(SVGPathData, CurvesAndTheirReflections)
{
    GPUWidgets::Path quadratic(0.01f);
    parsePathData("M0 0 Q10 10 20 0 T40 0", quadratic);
    ASSERT_EQ(quadratic.contours.size(), 1u);
    const auto& q = quadratic.contours[0].points;
    // The reflected control point (30, -10) bends the second half the other way.
    float lowest = 0, highest = 0;
    for (const auto& p : q) {
        lowest = std::min(lowest, p.y);
        highest = std::max(highest, p.y);
    }
    // With its control point at y = 10 and both ends at 0, the first half peaks at t = 0.5: 2 *
    // 0.5 * 0.5 * 10 = 5.
    EXPECT_NEAR(highest, 5, 0.01f);
    EXPECT_NEAR(lowest, -5, 0.01f);
    EXPECT_NEAR(q.back().x, 40, 0.001f);
    EXPECT_GT(q.size(), 4u);

    // S after C mirrors the last control point; S after L uses the current point.
    GPUWidgets::Path smooth, reference;
    // Mirroring (10, 10) about the current point (10, 0) gives (10, -10), which the reference path
    // spells out as an explicit control point.
    parsePathData("M0 0 C0 10 10 10 10 0 S20 -10 20 0", smooth);
    parsePathData("M0 0 C0 10 10 10 10 0 C10 -10 20 -10 20 0", reference);
    expectContours(smooth, {{reference.contours[0].points, false}});
    GPUWidgets::Path afterLine, straight;
    parsePathData("M0 0 L10 0 S20 0 30 0", afterLine);
    parsePathData("M0 0 L10 0 C10 0 20 0 30 0", straight);
    expectContours(afterLine, {{straight.contours[0].points, false}});
}

TEST(SVGPathData, HugeQuadraticsAreClampedInPieces)
{
    GPUWidgets::Path path(0.000001f);
    parsePathData("M0 0 Q1e30 1e30 0 1e30", path);
    ASSERT_EQ(path.contours.size(), 1u);
    // One starting point plus the cap of 512 segments that cubicTo puts on a curve. Without the
    // cap, this size and tolerance would ask for more segments than an int32_t can hold.
    EXPECT_LE(path.contours[0].points.size(), 513u);
}

class SVGCommaLocale : public Testing::CommaLocaleTest
{
};

TEST(SVGPathData, ReadingStopsSoonAfterThePointLimit)
{
    // A million large arcs would flatten to tens of millions of points; only the first few are read.
    std::string d = "M0 0";
    for (int i = 0; i < 1000000; ++i)
        d += " a40 40 0 1 1 1 0";
    struct Case
    {
        int64_t limit;
        bool whole;
    };
    // The return value says whether the data was read to its end. With a limit of 0 the opening
    // move alone is already past the limit.
    for (const Case& c : {Case{1000, false}, Case{100000, false}, Case{0, false}}) {
        SCOPED_TRACE(c.limit);
        GPUWidgets::Path path(0.05f);
        EXPECT_EQ(parsePathData(d, path, c.limit), c.whole);
        size_t points = 0;
        for (const auto& contour : path.contours)
            points += contour.points.size();
        // Past the limit by at most one segment: an arc of four cubics of at most 512 points.
        EXPECT_GT(points, size_t(c.limit));
        EXPECT_LE(points, size_t(c.limit) + 4 * 512 + 1);
    }
    GPUWidgets::Path small(0.05f);
    // Reaching the limit exactly isn't passing it: three points with a limit of 3 still count as
    // read in full.
    EXPECT_TRUE(parsePathData("M0 0h10v10z", small, 3));
    ASSERT_EQ(small.contours.size(), 1u);
    EXPECT_EQ(small.contours[0].points.size(), 3u);
}

TEST_F(SVGCommaLocale, NumbersKeepTheDecimalPoint)
{
    // The comma has to separate and the dot has to be the decimal sign whatever the locale. A
    // conversion that expected a decimal comma would stop at the dot and read 1 instead of 1.5.
    TextCursor cursor("1.5,2.25");
    EXPECT_FLOAT_EQ(readNumber(cursor), 1.5f);
    EXPECT_FLOAT_EQ(readNumber(cursor), 2.25f);
    EXPECT_EQ(leadingNumber("0.5px"), 0.5f);
    GPUWidgets::Path path;
    parsePathData("M0.5,1.5 2.5,3.5", path);
    expectContours(path, {{{{0.5f, 1.5f}, {2.5f, 3.5f}}, false}});
}
} // namespace
} // namespace kesp::SVG
