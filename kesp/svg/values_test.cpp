/*
 * Checks how SVG attribute text turns into colours, transforms, lengths, references and finally a
 * filled-in Style. Most tests walk a table of input text and expected result, with SCOPED_TRACE
 * naming the row that fails. Where a reader takes an element, elementOf parses a scrap of markup,
 * or the test sets an attribute by hand. The presentation attribute test then runs the readers
 * together, applying a parent and its child in turn to one Style, so the order of those calls
 * matters. The last test repeats a few readings under a locale whose decimal separator is a comma.
 */
#include "kesp/svg/style.h"

#include "kesp/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace kesp::SVG
{
namespace
{
// The tolerance allows for expected values rounded to three or four decimals, such as 0.5333 for
// 136/255. It stays well below one step of an 8-bit channel (1/255, about 0.0039), so a colour
// that is off by one step still fails.
void expectColour(const Colour& actual, const Colour& expected)
{
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(actual[i], expected[i], 0.0005f) << "channel " << i;
}

// A parse failure is recorded but does not stop the test: the caller gets an empty element and its
// own expectations run on. ASSERT_TRUE could not be used here, as it needs a function that returns
// void.
SVGElement elementOf(std::string_view text)
{
    auto element = parse(text.data(), text.size());
    EXPECT_TRUE(element) << text;
    return element ? std::move(*element) : SVGElement();
}

TEST(SVGColour, ReadsHexFunctionalAndNamedColours)
{
    struct Case
    {
        const char* value;
        Colour colour;
        bool none;
    };
    // Text that cannot be read gives opaque black with none false; only "none", in any case, and
    // the empty string set none. Short hex doubles each digit, so the 8 in "#f80" becomes 0x88 =
    // 136, and 136/255 is 0.5333. Colour names ignore case but the rgb function name does not, and
    // a leading space is enough to make a name unreadable. Channels are not clamped: 300 gives
    // 300/255, about 1.18.
    const Case cases[] = {
        {"#f80", {1, 0.5333f, 0, 1}, false},
        {"#FF8800", {1, 0.5333f, 0, 1}, false},
        {"#ff880080", {1, 0.5333f, 0, 128 / 255.0f}, false},
        {"#ff88", {0, 0, 0, 1}, false},
        {"#zz0", {0, 0, 0, 1}, false},
        {"#0g0", {0, 0, 0, 1}, false},
        {"NONE", {0, 0, 0, 1}, true},
        {"", {0, 0, 0, 1}, true},
        {"Red", {1, 0, 0, 1}, false},
        {"orange", {1, 0.647f, 0, 1}, false},
        {"salmon", {0.98f, 0.502f, 0.447f, 1}, false},
        {"rgb(255, 0, 0)", {1, 0, 0, 1}, false},
        {"rgb(0 128 255)", {0, 128 / 255.0f, 1, 1}, false},
        {"RGB(255,0,0)", {0, 0, 0, 1}, false},
        {"rgba(255,0,0,0.5)", {0, 0, 0, 1}, false},
        {"rgb(300,0,0)", {300 / 255.0f, 0, 0, 1}, false},
        {"rgb(100%,0,0)", {0, 0, 0, 1}, false},
        {"rgb(255,0", {0, 0, 0, 1}, false},
        {"currentColor", {0, 0, 0, 1}, false},
        {"transparent", {0, 0, 0, 1}, false},
        {" red", {0, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ParsedColour parsed = parseColour(c.value);
        expectColour(parsed.colour, c.colour);
        EXPECT_EQ(parsed.none, c.none);
    }
}

TEST(SVGColour, PaintKeepsTheColourBehindAReference)
{
    Colour colour{0, 0, 1, 1};
    std::string reference;
    bool hasPaint = false;
    // A reference counts as paint but leaves the colour alone, so the blue set above must survive
    // the call.
    applyPaint("url(#grad)", colour, reference, hasPaint);
    EXPECT_EQ(reference, "grad");
    EXPECT_TRUE(hasPaint);
    expectColour(colour, {0, 0, 1, 1});

    // An empty value means nothing was specified, so the earlier reference has to stay.
    applyPaint("", colour, reference, hasPaint);
    EXPECT_EQ(reference, "grad");

    // A plain colour must clear the reference, or the old gradient would still be named beside the
    // new colour.
    applyPaint("red", colour, reference, hasPaint);
    EXPECT_EQ(reference, "");
    EXPECT_TRUE(hasPaint);
    expectColour(colour, {1, 0, 0, 1});

    // With "none" only the flag changes; the red from the previous call remains in colour.
    applyPaint("none", colour, reference, hasPaint);
    EXPECT_FALSE(hasPaint);
    expectColour(colour, {1, 0, 0, 1});
}

TEST(SVGTransform, ComposesFunctionsFirstOutermost)
{
    struct Case
    {
        const char* value;
        GPUWidgets::Point from;
        GPUWidgets::Point to;
    };
    // The rightmost function acts on the point first. For "translate(10) scale(2)", (1, 1) is
    // scaled to (2, 2) and then moved to (12, 2); the other way round it moves to (11, 1) and is
    // scaled to (22, 2). The matrix row gives x = 1 + 3 + 5 = 9 and y = 2 + 4 + 6 = 12. Unknown
    // functions, and a rotate with two arguments, have no effect, while a missing closing
    // parenthesis is accepted. 1e39 does not fit a float and counts as 0 without spoiling the
    // argument after it.
    const Case cases[] = {
        {"", {3, 4}, {3, 4}},
        {"translate(10) scale(2)", {1, 1}, {12, 2}},
        {"scale(2) translate(10)", {1, 1}, {22, 2}},
        {"rotate(90 10 10)", {10, 0}, {20, 10}},
        {"rotate(90)", {1, 0}, {0, 1}},
        {"rotate(90, 10)", {10, 0}, {10, 0}},
        {"foo(1) translate(5,5)", {0, 0}, {5, 5}},
        {"matrix(1 2 3 4 5 6)", {1, 1}, {9, 12}},
        {"matrix(1,0,0,1,7,-3)", {0, 0}, {7, -3}},
        {"scale(2, 3)", {1, 1}, {2, 3}},
        {"skewX(45)", {0, 2}, {2, 2}},
        {"skewY(45)", {2, 0}, {2, 2}},
        {"translate(1 1", {0, 0}, {1, 1}},
        {"translate", {0, 0}, {0, 0}},
        {"((( translate(2 3)", {0, 0}, {2, 3}},
        {"translate(1e39 2)", {0, 0}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const GPUWidgets::Point p = parseTransform(c.value).apply(c.from);
        // Rotation and skew go through trigonometry, whose float results are rarely exact, hence
        // the small tolerance.
        EXPECT_NEAR(p.x, c.to.x, 0.0001f);
        EXPECT_NEAR(p.y, c.to.y, 0.0001f);
    }
}

TEST(SVGAspectRatio, ReadsAlignmentAndSlicing)
{
    struct Case
    {
        const char* value;
        AspectRatio expected;
    };
    // In the expected values the first flag is false only for "none", the two numbers place x and
    // y (0 for Min, 1 for Mid, 2 for Max), and the last flag is slicing. The later of two
    // conflicting words wins, as in "slice meet" and "none xMidYMid". Alignment words are
    // case-sensitive, so "xMinymax" falls back to the centred default as a whole, and "defer" is
    // skipped.
    const Case cases[] = {
        {"", {true, 1, 1, false}},
        {"xMaxYMin slice", {true, 2, 0, true}},
        {"none", {false, 1, 1, false}},
        {"xMinYMax meet", {true, 0, 2, false}},
        {"none xMidYMid", {true, 1, 1, false}},
        {"slice meet", {true, 1, 1, false}},
        {"xMinymax", {true, 1, 1, false}},
        {"defer xMinYMid", {true, 0, 1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseAspectRatio(c.value), c.expected);
    }
}

TEST(SVGNumberList, StopsAtTheFirstNonNumber)
{
    EXPECT_EQ(parseNumberList("1, 2 3,,4"), (std::vector<float>{1, 2, 3, 4}));
    // The percent sign ends the list after 10 has been taken; the 20 behind it is never reached.
    EXPECT_EQ(parseNumberList("5 10% 20"), (std::vector<float>{5, 10}));
    EXPECT_EQ(parseNumberList("x1"), std::vector<float>());
    EXPECT_EQ(parseNumberList(""), std::vector<float>());
    // Separators are optional where a new number is plain: the minus sign ends the 1, and the
    // second point ends -2.5 and starts 0.5.
    EXPECT_EQ(parseNumberList("1-2.5.5"), (std::vector<float>{1, -2.5f, 0.5f}));
}

TEST(SVGLength, PercentagesUnitsAndDefaults)
{
    struct Case
    {
        const char* value;
        LengthAxis axis;
        float expected;
    };
    // Percentages refer to the 300 by 400 viewport: its width, its height, or for the diagonal
    // sqrt((300² + 400²) / 2) = sqrt(125000), about 353.55, half of which is 176.78. Units are
    // dropped without conversion, so "3mm" is 3. Text without a number, or with one too large for
    // a float, gives the default, but "x%" gives 0; a default of -1 keeps these two outcomes
    // apart.
    const Case cases[] = {
        {"50%", LengthAxis::diagonal, 0.5f * std::sqrt(125000.0f)},
        {"50%", LengthAxis::horizontal, 150},
        {"25% ", LengthAxis::vertical, 100},
        {"x%", LengthAxis::horizontal, 0},
        {"12px", LengthAxis::horizontal, 12},
        {"3mm", LengthAxis::vertical, 3},
        {"  ", LengthAxis::horizontal, -1},
        {"", LengthAxis::horizontal, -1},
        {"em", LengthAxis::horizontal, -1},
        {"1e39", LengthAxis::horizontal, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SVGElement element;
        element.attributes["width"] = c.value;
        EXPECT_NEAR(lengthAttribute(element, "width", {300, 400}, c.axis, -1), c.expected, 0.01f);
    }
    // Lengths come from the attributes alone: a width in the style declarations is ignored and the
    // default 7 comes back.
    SVGElement styled = elementOf("<rect style='width: 5'/>");
    EXPECT_EQ(lengthAttribute(styled, "width", {300, 400}, LengthAxis::horizontal, 7), 7);
}

TEST(SVGStyleDeclarations, SplitsTrimsAndReplaces)
{
    using Map = std::map<std::string, std::string>;
    struct Case
    {
        const char* value;
        Map expected;
    };
    // A declaration splits at its first colon, so "a:b:c" keeps "b:c" as its value. Pieces without
    // a colon or without a name are dropped, but an empty value is kept. A repeated name takes the
    // later value, and names keep their case.
    const Case cases[] = {
        {"fill: red; stroke:blue ;;bad; opacity:", {{"fill", "red"}, {"stroke", "blue"}, {"opacity", ""}}},
        {"fill:red;fill:green", {{"fill", "green"}}},
        {" : x; Fill : y\n", {{"Fill", "y"}}},
        {"a:b:c", {{"a", "b:c"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parseStyleDeclarations(c.value);
        EXPECT_EQ(Map(parsed.begin(), parsed.end()), c.expected);
    }

    // Lookup prefers the style declaration, falls back to the attribute of the same name, and
    // gives an empty string when neither exists.
    const SVGElement element = elementOf("<rect fill='blue' stroke='green' style='fill: red'/>");
    const StyleDeclarations lookup(element);
    EXPECT_EQ(lookup["fill"], "red");
    EXPECT_EQ(lookup["stroke"], "green");
    EXPECT_EQ(lookup["opacity"], "");
}

TEST(SVGReferences, UrlsAndHrefs)
{
    struct Case
    {
        const char* value;
        const char* id;
    };
    // The url(...) may stand among other words. Quotes are removed only as a matching pair; with
    // mixed quotes the text between the parentheses comes back whole, the # included.
    const Case urls[] = {
        {"url(#a)", "a"},   {"url('#a')", "a"}, {"url( \"#b\" )", "b"}, {"url('#a\")", "'#a\""},
        {"url(#a", ""},     {"#a", ""},         {"red url(#c) none", "c"}, {"url()", ""},
    };
    for (const Case& c : urls) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(urlReference(c.value), c.id);
    }
    const Case hrefs[] = {
        {"<use href='#a'/>", "a"},
        {"<use xlink:href='#b'/>", "b"},
        {"<use href='#'/>", ""},
        {"<use href='image.png'/>", ""},
        {"<use/>", ""},
    };
    for (const Case& c : hrefs) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hrefTarget(elementOf(c.value)), c.id);
    }
    // Filled in without the parser, so hrefTarget itself has to know the prefixed attribute name.
    SVGElement handMade;
    handMade.attributes["xlink:href"] = "#old";
    EXPECT_EQ(hrefTarget(handMade), "old");

    EXPECT_TRUE(isObjectBoundingBoxClip(elementOf("<clipPath clipPathUnits='objectBoundingBox'/>")));
    EXPECT_FALSE(isObjectBoundingBoxClip(elementOf("<clipPath clipPathUnits='userSpaceOnUse'/>")));
    EXPECT_FALSE(isObjectBoundingBoxClip(elementOf("<clipPath/>")));
}

TEST(SVGRectangleOfPath, OnlyAxisAlignedQuadrilaterals)
{
    using GPUWidgets::Contour;
    struct Case
    {
        const char* name;
        std::vector<Contour> contours;
        std::optional<GPUWidgets::Rectangle> expected;
    };
    const GPUWidgets::Rectangle box{1, 2, 10, 5};
    // The box spans (1, 2) to (11, 7). An open contour passes if its fifth point repeats the
    // first. "diagonal edges" visits the same four corners in crossed order, so comparing corners
    // or bounds alone would wrongly accept it; the edges must be checked too. "flat" has no height
    // and gives no rectangle.
    const Case cases[] = {
        {"four points", {{{{1, 2}, {11, 2}, {11, 7}, {1, 7}}, true}}, box},
        {"closing fifth point", {{{{1, 2}, {1, 7}, {11, 7}, {11, 2}, {1, 2}}, false}}, box},
        {"fifth point elsewhere", {{{{1, 2}, {11, 2}, {11, 7}, {1, 7}, {5, 5}}, false}}, std::nullopt},
        {"rotated 45 degrees", {{{{0, -1}, {1, 0}, {0, 1}, {-1, 0}}, true}}, std::nullopt},
        {"diagonal edges", {{{{1, 2}, {11, 7}, {11, 2}, {1, 7}}, true}}, std::nullopt},
        {"flat", {{{{0, 0}, {5, 0}, {5, 0}, {0, 0}}, true}}, std::nullopt},
        {"two contours", {{{{1, 2}, {11, 2}, {11, 7}, {1, 7}}, true}, {{{1, 2}, {11, 2}, {11, 7}, {1, 7}}, true}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rectangle = rectangleOfPath(c.contours);
        // Must be an ASSERT: the comparisons below dereference both optionals after testing only
        // one.
        ASSERT_EQ(rectangle.has_value(), c.expected.has_value());
        if (rectangle) {
            EXPECT_EQ(rectangle->x, c.expected->x);
            EXPECT_EQ(rectangle->y, c.expected->y);
            EXPECT_EQ(rectangle->width, c.expected->width);
            EXPECT_EQ(rectangle->height, c.expected->height);
        }
    }
}

TEST(SVGPresentationAttributes, DeclarationsOverAttributesAndUnreadableValuesKept)
{
    Style style;
    // Set before the attributes are applied, because the 10% stroke width is resolved against it:
    // 0.1 × 353.55 is about 35.36.
    style.viewportSize = {300, 400};
    const SVGElement element = elementOf(
        "<g fill='blue' style='fill: url(#grad); stroke: #00f; stroke-width: 10%; stroke-miterlimit: x'"
        " stroke-dasharray='4, 2' fill-rule='evenodd' stroke-linecap='round' stroke-linejoin='Bevel'"
        " font-family=' \"DejaVu Sans\", serif' font-weight='700' font-style='oblique' visibility='hidden'"
        " fill-opacity='1.5' font-size='1e39' transform='translate(5 0)' clip-path='url(#c)'/>");
    applyPresentationAttributes(style, element);
    EXPECT_EQ(style.fillReference, "grad");
    EXPECT_TRUE(style.hasFill);
    EXPECT_TRUE(style.hasStroke);
    expectColour(style.strokeColour, {0, 0, 1, 1});
    EXPECT_NEAR(style.strokeWidth, 0.1f * std::sqrt(125000.0f), 0.01f);
    // The unreadable "x" leaves the default limit of 4 in place; the font size of 1e39 below
    // likewise leaves 16.
    EXPECT_EQ(style.miterLimit, 4);
    EXPECT_EQ(style.dashArray, (std::vector<float>{4, 2}));
    EXPECT_TRUE(style.evenOdd);
    EXPECT_EQ(style.lineCap, GPUWidgets::LineCap::round);
    EXPECT_EQ(style.lineJoin, GPUWidgets::LineJoin::miter); // keywords are case-sensitive
    EXPECT_EQ(style.fontFamily, "DejaVu Sans");
    EXPECT_TRUE(style.bold);
    EXPECT_TRUE(style.italic);
    EXPECT_FALSE(style.visible);
    EXPECT_EQ(style.fillOpacity, 1.5f); // clamped only where the colour's alpha is computed
    EXPECT_EQ(style.fontSize, 16);
    ASSERT_EQ(style.clips.size(), 1u);
    EXPECT_EQ(style.clips[0].id, "c");
    // The clip stores the transform with the element's own translate already included, so the
    // transform has to be applied before the clip is recorded.
    EXPECT_EQ(style.clips[0].transform, (GPUWidgets::Affine{1, 0, 0, 1, 5, 0}));
    EXPECT_EQ(style.clips[0].index, -1);

    // A child inherits, overrides a few fields and composes its transform inside the parent's.
    const SVGElement child = elementOf(
        "<rect fill='red' stroke='none' stroke-width='2px' stroke-dasharray='NONE' font-weight='normal'"
        " visibility='inherit' transform='scale(2)' clip-path='url(#d)' style='font-family: Mono'/>");
    applyPresentationAttributes(style, child);
    EXPECT_EQ(style.fillReference, "");
    expectColour(style.fillColour, {1, 0, 0, 1});
    EXPECT_FALSE(style.hasStroke);
    EXPECT_EQ(style.strokeWidth, 2);
    EXPECT_TRUE(style.dashArray.empty());
    EXPECT_FALSE(style.bold);
    // "inherit" changes nothing, so the parent's hidden state carries over.
    EXPECT_FALSE(style.visible);
    EXPECT_EQ(style.fontFamily, "Mono");
    // The child's scale acts first, then the parent's move: (1, 1) becomes (2, 2), then (7, 2).
    EXPECT_EQ(style.transform.apply({1, 1}), (GPUWidgets::Point{7, 2}));
    // Clips accumulate: the child adds its own behind the parent's instead of replacing it.
    ASSERT_EQ(style.clips.size(), 2u);
    EXPECT_EQ(style.clips[1].transform, (GPUWidgets::Affine{2, 0, 0, 2, 5, 0}));

    // The transform is read from attributes only, never from the style declarations.
    Style plain;
    applyPresentationAttributes(plain, elementOf("<g style='transform: scale(3)' font-weight='599'/>"));
    EXPECT_EQ(plain.transform, GPUWidgets::Affine());
    EXPECT_FALSE(plain.bold);
}

// Gives these tests their own suite name; the base fixture sets the locale before the body and
// restores "C" after it.
class SVGValuesCommaLocale : public Testing::CommaLocaleTest
{
};

TEST_F(SVGValuesCommaLocale, ReadersKeepTheDecimalPoint)
{
    // A reader that obeyed the locale would stop at the point and take 127, giving 0.498 instead
    // of 0.5, which is outside the tolerance of expectColour.
    expectColour(parseColour("rgb(127.5, 0, 0)").colour, {0.5f, 0, 0, 1});
    EXPECT_EQ(parseTransform("translate(0.5, 1.5)").apply({0, 0}), (GPUWidgets::Point{0.5f, 1.5f}));
    SVGElement element;
    element.attributes["width"] = "2.5px";
    EXPECT_EQ(lengthAttribute(element, "width", {0, 0}, LengthAxis::horizontal, 0), 2.5f);
    Style style;
    applyPresentationAttributes(style, elementOf("<g style='stroke-width: 0.25; fill-opacity: .5'/>"));
    EXPECT_EQ(style.strokeWidth, 0.25f);
    EXPECT_EQ(style.fillOpacity, 0.5f);
}
} // namespace
} // namespace kesp::SVG
