// The walker's flat lists, read back after a rebuild: no host and no GPU are needed to check what a
// document turns into.
#include "kesp/svg/svg_component.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <memory>

namespace kesp::SVG
{
namespace
{
// 100 x 50 pixels, opaque red.
const char* const png100x50 =
    "iVBORw0KGgoAAAANSUhEUgAAAGQAAAAyCAYAAACqNX6+AAAAYElEQVR42u3RIQEAAAjAsPcvDRWQiIkX+Joa/SkTgAgIEAEBIiBABASIEUAEBIiA"
    "ABEQIAICREAEBIiAABEQIAICREAEBIiAABEQIAICREAEBIiAABEQIAICREAEBIiuLXnB6yufCAPiAAAAAElFTkSuQmCC";
// 3 x 2 pixels, its Base64 ending in "==".
const char* const png3x2 =
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAACddGYaAAAAEElEQVR42mNgYPj/H4GROACPigv1P8o1/QAAAABJRU5ErkJggg==";

// Parses the text, hands the document over and then sets the bounds. That order matters:
// setDocument builds nothing, and the rebuild that fills the lists runs from resized() when the
// bounds are set. Text that does not parse leaves the component without a document. At the default
// 100 by 100, a view box of '0 0 100 100' maps one unit to one pixel, so expected boxes can be
// read straight off the markup.
std::unique_ptr<SVGComponent> build(const std::string& text, float width = 100, float height = 100)
{
    auto component = std::make_unique<SVGComponent>();
    if (const auto root = parse(text.data(), text.size()))
        component->setDocument(*root);
    component->setBounds({0, 0, width, height});
    return component;
}

// Compares x, y, width and height with a tolerance, because the boxes come from points that went
// through float transforms and flattened curves. The entry number in the message tells which of
// the four is off.
void expectBox(const Box& actual, const Box& expected, float tolerance = 0.01f)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(actual[size_t(i)], expected[size_t(i)], tolerance) << "entry " << i;
}

// Checks the view box taken from the document and where the first shape lands, so a wrong scale
// and a wrong alignment offset both show up in one box.
TEST(SVGWalker, DocumentSizeGivesTheViewBoxAndItsMapping)
{
    struct Case
    {
        const char* text;
        float width, height;
        Box viewBox;
        Box firstShape;
    };
    // The default rule scales by the smaller ratio and centres what is left over. For the first
    // row that is min(150/300, 100/150) = 0.5, so the 150 units of height take 75 of 100 points
    // and the offset is 25/2 = 12.5. With 'slice' the larger ratio wins: max(64/32, 32/32) = 2
    // gives a 64 by 64 box that reaches past the 32 points of height, since shape bounds are not
    // cut to the component.
    const Case cases[] = {
        // A percentage width counts as absent: 300 units wide, drawn at half scale into 150 points.
        {"<svg width='50%'><rect width='300' height='10'/></svg>", 150, 100, {0, 0, 300, 150}, {0, 12.5f, 150, 5}},
        // Without a view box the width and height only define one, which is then fitted to the component.
        {"<svg width='64' height='32'><rect width='64' height='32'/></svg>", 128, 128, {0, 0, 64, 32}, {0, 32, 128, 64}},
        {"<svg width='64' height='64' preserveAspectRatio='none'><rect width='64' height='64'/></svg>", 128, 32,
         {0, 0, 64, 64}, {0, 0, 128, 32}},
        {"<svg width='abc' viewBox='10 10 20 20'><rect x='10' y='10' width='10' height='10'/></svg>", 40, 40,
         {10, 10, 20, 20}, {0, 0, 20, 20}},
        {"<svg viewBox='0 0 32 32' preserveAspectRatio='xMaxYMin slice'><rect width='32' height='32'/></svg>", 64, 32,
         {0, 0, 32, 32}, {0, 0, 64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto component = build(c.text, c.width, c.height);
        expectBox(component->viewBox, c.viewBox);
        // Stops the test here when the count is wrong, because the next line indexes the list.
        ASSERT_EQ(component->shapes.size(), 1u);
        expectBox(component->shapes[0]->bounds, c.firstShape);
    }
}

// Calls shapeGeometry directly on parsed elements, without a component, so the points stay in the
// element's own coordinates.
TEST(SVGWalker, RectCornersPolygonsAndEmptyShapes)
{
    // The distance from the rectangle's corner to its outline tells the corner radius: r·(√2 − 1).
    struct Case
    {
        const char* attributes;
        // The rectangle starts at the origin and its corner circle is centred at (r, r), so the
        // nearest outline point is r·√2 − r away: about 2.07 for r = 5. A negative value marks a
        // size that must give no outline.
        float cornerGap; // -1: no geometry
    };
    // One radius serves both directions. With rx='5' ry='2' the smaller one is used, a gap of
    // about 0.83, and with ry alone it is ry. Explicit zeros give a square corner whose point is
    // the origin itself, a gap of 0.
    const Case cases[] = {
        {"width='20' height='20' rx='5'", 5 * 0.41421f},
        {"width='20' height='20' rx='5' ry='2'", 2 * 0.41421f},
        {"width='20' height='20' ry='3'", 3 * 0.41421f},
        {"width='20' height='20' rx='0' ry='0'", 0},
        {"width='0' height='20'", -1},
        {"width='20' height='-1'", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string text = std::string("<rect ") + c.attributes + "/>";
        const auto rect = parse(text.data(), text.size());
        const GPUWidgets::Path path = shapeGeometry(*rect, {100, 100}, 0.01f);
        // A zero width or a negative height gives no contour at all, so there are no points to
        // measure.
        if (c.cornerGap < 0) {
            EXPECT_TRUE(path.contours.empty());
            continue;
        }
        ASSERT_EQ(path.contours.size(), 1u);
        // Starts far above any real distance so that the first point replaces it. Measuring
        // flattened points instead of the true curve is why the comparison below allows 0.05.
        float gap = 1e9f;
        for (const auto& p : path.contours[0].points)
            gap = std::min(gap, std::hypot(p.x, p.y));
        EXPECT_NEAR(gap, c.cornerGap, 0.05f);
    }

    // Five numbers make two points and the unpaired last one is dropped. The polygon is still
    // closed with two points, while the polyline further down stays open. A lone '5' makes no pair
    // and so no contour.
    const std::string polygon = "<polygon points='0,0 10,0 10'/>";
    const auto odd = parse(polygon.data(), polygon.size());
    const GPUWidgets::Path path = shapeGeometry(*odd, {100, 100}, 0.05f);
    ASSERT_EQ(path.contours.size(), 1u);
    EXPECT_EQ(path.contours[0].points.size(), 2u);
    EXPECT_TRUE(path.contours[0].closed);
    const std::string polyline = "<polyline points='0,0 10,0 10 10'/>";
    const auto open = parse(polyline.data(), polyline.size());
    EXPECT_FALSE(shapeGeometry(*open, {100, 100}, 0.05f).contours.at(0).closed);
    const std::string single = "<polygon points='5'/>";
    EXPECT_TRUE(shapeGeometry(*parse(single.data(), single.size()), {100, 100}, 0.05f).contours.empty());
}

// An opacity on a container becomes a group with its own layer, while on a single shape it is
// multiplied into the colour. Each block builds one small document and reads back the groups, the
// commands and the layer area.
TEST(SVGWalker, OpacityMakesGroupsOnlyForContainers)
{
    {
        const auto c = build("<svg viewBox='0 0 100 100'><g opacity='0.5'><rect width='10' height='10'/>"
                             "<rect x='5' y='2' width='10' height='10' fill-opacity='3'/></g></svg>");
        ASSERT_EQ(c->commands.size(), 1u);
        EXPECT_EQ(c->commands[0].kind, DrawCommand::group);
        ASSERT_EQ(c->groups.size(), 1u);
        const GroupItem& group = *c->groups[0];
        EXPECT_EQ(group.opacity, 0.5f);
        // The two shape commands belong to the group; the component's own list holds just the
        // group command. Were they in both, the children would be painted twice.
        EXPECT_EQ(group.commands.size(), 2u);
        // Children are painted into the layer at full strength; an opacity above 1 counts as 1.
        EXPECT_EQ(c->shapes[0]->colour[3], 1.0f);
        EXPECT_EQ(c->shapes[1]->colour[3], 1.0f);
        EXPECT_EQ(group.origin, (std::array<float, 2>{0, 0}));
        // The children span x 0 to 15 and y 0 to 12. One pixel of margin is added on each side and
        // the result is cut to the component, so −1 becomes 0 and the layer is 16 by 13.
        EXPECT_EQ(group.size, (std::array<float, 2>{16, 13}));
        ASSERT_EQ(c->layers.size(), 1u);
        // The layer list holds a plain pointer to the group owned by `groups`, so the group has to
        // be taken off that list before it is destroyed.
        EXPECT_EQ(c->layers[0], &group);
    }
    {
        const auto c = build("<svg viewBox='0 0 100 100'><rect width='10' height='10' opacity='0.5' fill-opacity='0.5'/></svg>");
        ASSERT_EQ(c->commands.size(), 1u);
        EXPECT_EQ(c->commands[0].kind, DrawCommand::shape);
        EXPECT_TRUE(c->groups.empty());
        // A single shape needs no layer, as nothing inside it overlaps: opacity 0.5 times
        // fill-opacity 0.5 gives alpha 0.25.
        EXPECT_FLOAT_EQ(c->shapes[0]->colour[3], 0.25f);
    }
    {
        // Opacity 0 still records the group; its layer simply is not drawn.
        const auto c = build("<svg><g opacity='0'><rect width='10' height='10'/></g></svg>");
        ASSERT_EQ(c->groups.size(), 1u);
        EXPECT_EQ(c->groups[0]->opacity, 0.0f);
        EXPECT_EQ(c->groups[0]->commands.size(), 1u);
    }
    {
        // Neither the zero-width rectangle nor the title adds a command, and a group left without
        // commands is dropped along with its layer.
        const auto c = build("<svg><g opacity='0.5'><rect width='0' height='10'/><title>t</title></g></svg>");
        EXPECT_TRUE(c->commands.empty());
        EXPECT_TRUE(c->groups.empty());
        EXPECT_TRUE(c->layers.empty());
    }
    {
        const auto c = build("<svg viewBox='0 0 10 10'><g opacity='.5'><text x='9' y='9' font-size='1'>a</text></g></svg>", 80, 60);
        ASSERT_EQ(c->groups.size(), 1u);
        // Text has no measured box at this stage, so a group that holds any gets a layer as large
        // as the whole component, here 80 by 60.
        EXPECT_EQ(c->groups[0]->origin, (std::array<float, 2>{0, 0}));
        EXPECT_EQ(c->groups[0]->size, (std::array<float, 2>{80, 60}));
    }
    {
        // Nested groups: the outer layer covers the inner one; the inner commands stay with the inner group.
        const auto c = build("<svg viewBox='0 0 100 100'><g opacity='.5'><g opacity='.5'><rect x='20' y='20' width='10' "
                             "height='10'/></g><rect x='50' y='50' width='10' height='10'/></g></svg>");
        ASSERT_EQ(c->groups.size(), 2u);
        ASSERT_EQ(c->commands.size(), 1u);
        // The inner group is finished and appended before the outer one, so the outer group has
        // index 1. Code that walks `groups` in order meets children before their parents.
        EXPECT_EQ(c->commands[0].index, 1);
        EXPECT_EQ(c->groups[1]->origin, (std::array<float, 2>{19, 19}));
        // The outer layer joins the inner group's box and its own rectangle: 20 to 60 on both
        // axes, widened by one pixel to 19 to 61, which is 42 across.
        EXPECT_EQ(c->groups[1]->size, (std::array<float, 2>{42, 42}));
    }
}

// Covers display and visibility, transforms that collapse to nothing or overflow a float (1e30
// times 1e30), `use` elements that refer to themselves or to each other, and content that is drawn
// only when referenced. The cyclic documents must also come to an end.
TEST(SVGWalker, ElementsThatDrawNothing)
{
    const char* const documents[] = {
        "<svg><rect width='10' height='10' display='NONE'/></svg>",
        "<svg><g style='display: none'><rect width='10' height='10'/></g></svg>",
        "<svg><rect width='10' height='10' stroke='red' transform='scale(0)'/></svg>",
        "<svg><rect width='10' height='10' stroke='red' transform='scale(1e30) scale(1e30)'/></svg>",
        "<svg><rect width='10' height='10' visibility='hidden'/></svg>",
        "<svg><use id='u' href='#u'/></svg>",
        "<svg><use id='a' href='#b'/><use id='b' href='#a'/></svg>",
        "<svg><defs><rect id='r' width='10' height='10'/></defs><symbol><rect width='1' height='1'/></symbol></svg>",
        "<svg><rect width='10' height='10' fill='url(#missing-pattern)' stroke='none' fill-opacity='0'/></svg>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const auto c = build(text);
        // Alone among these documents, the last one does record a shape. Its alpha of 0 comes from
        // fill-opacity, which shows that a fully transparent fill is still recorded and not
        // skipped.
        if (std::string(text).find("missing") != std::string::npos) {
            // An unresolvable paint server keeps the plain colour.
            ASSERT_EQ(c->shapes.size(), 1u);
            EXPECT_EQ(c->shapes[0]->colour[3], 0.0f);
            continue;
        }
        EXPECT_TRUE(c->commands.empty());
        EXPECT_TRUE(c->shapes.empty());
    }
}

// Follows content placed through `use`, nested svg elements and symbols, and compares the final
// boxes in document order, so transforms that are combined in the wrong order give a wrong
// position.
TEST(SVGWalker, UseAndNestedViewports)
{
    struct Case
    {
        const char* text;
        std::vector<Box> shapes;
    };
    // In the nested case a view box of 10 units in a 50 unit viewport scales by 5, so the 5 unit
    // rectangle becomes 25 wide at (10, 20). The symbol maps 1 unit onto the 30 given by the use,
    // hence a 30 by 30 box. With a zero-width view box there is no ratio to divide by, and the
    // size stays 5.
    const Case cases[] = {
        {"<svg viewBox='0 0 100 100'><rect id='r' width='10' height='10'/><use href='#r' x='20' y='5'/></svg>",
         {{0, 0, 10, 10}, {20, 5, 10, 10}}},
        // A view box of zero width keeps the parent's transform, only translated.
        {"<svg viewBox='0 0 100 100'><svg x='10' y='20' viewBox='0 0 0 50' width='50' height='50'>"
         "<rect width='5' height='5'/></svg></svg>",
         {{10, 20, 5, 5}}},
        {"<svg viewBox='0 0 100 100'><svg x='10' y='20' viewBox='0 0 10 10' width='50' height='50'>"
         "<rect width='5' height='5'/></svg></svg>",
         {{10, 20, 25, 25}}},
        // A used symbol takes its size from the use and ignores its own position.
        {"<svg viewBox='0 0 100 100'><symbol id='s' x='99' viewBox='0 0 1 1'><rect width='1' height='1'/></symbol>"
         "<use href='#s' x='10' y='10' width='30' height='30'/></svg>",
         {{10, 10, 30, 30}}},
        // The first element with an id wins.
        {"<svg viewBox='0 0 100 100'><defs><rect id='d' width='1' height='1'/><rect id='d' width='9' height='9'/></defs>"
         "<use href='#d'/></svg>",
         {{0, 0, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto component = build(c.text);
        // The sizes must agree before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(component->shapes.size(), c.shapes.size());
        for (size_t i = 0; i < c.shapes.size(); ++i)
            expectBox(component->shapes[i]->bounds, c.shapes[i]);
    }
}

TEST(SVGWalker, StrokeFollowsFillAndUsesTheStrokeGeometryForItsBox)
{
    const auto c = build("<svg viewBox='0 0 100 100'><linearGradient id='g'><stop offset='0' stop-color='red'/>"
                         "</linearGradient><rect x='10' y='10' width='20' height='40' fill='none' stroke='url(#g)' "
                         "stroke-width='4'/><rect width='5' height='5' stroke='blue'/></svg>");
    // The first rectangle has no fill and adds just its stroke, while the second adds a fill and a
    // stroke, three shapes in all.
    ASSERT_EQ(c->shapes.size(), 3u);
    const UI::Gradient& gradient = c->shapes[0]->gradient;
    ASSERT_EQ(gradient.stops.size(), 1u);
    // The gradient's unit square is mapped onto the rectangle without its stroke, 20 by 40 at (10,
    // 10).
    EXPECT_EQ(gradient.matrix, (std::array<float, 4>{20, 0, 0, 40}));
    EXPECT_EQ(gradient.translation, (std::array<float, 2>{10, 10}));
    // The item's own bounds do include the stroke. Half of the width 4 lies on each side, so 10 to
    // 30 grows to 8 to 32, and 10 to 50 grows to 8 to 52.
    expectBox(c->shapes[0]->bounds, {8, 8, 24, 44});
    // Fill before stroke of the same element.
    EXPECT_EQ(c->shapes[1]->colour, (Colour{0, 0, 0, 1}));
    EXPECT_EQ(c->shapes[2]->colour, (Colour{0, 0, 1, 1}));
}

// Each case fills the same rectangle with another gradient, then checks the geometry in gradient
// space, the matrix into component space and the stops.
TEST(SVGWalker, GradientsResolveDefaultsHrefsUnitsAndSpread)
{
    // 'derived' sets just x1 and takes x2, y2, the spread and the stop from 'base' through its
    // href. 'Reflect' is written with a capital to show that the spread name is matched without
    // regard to case.
    const std::string defs =
        "<defs><linearGradient id='plain'><stop offset='0' stop-color='red'/><stop offset='50%' stop-color='nosuch'/>"
        "<stop offset='1' style='stop-color: #00f; stop-opacity: .5'/></linearGradient>"
        "<linearGradient id='base' x2='0' y2='1' spreadMethod='Reflect'><stop offset='.25' stop-color='lime'/></linearGradient>"
        "<linearGradient id='derived' href='#base' x1='0.5'/>"
        "<linearGradient id='user' gradientUnits='userSpaceOnUse' x2='50%' spreadMethod='repeat'>"
        "<stop stop-color='red' stop-opacity='0.5'/></linearGradient>"
        "<radialGradient id='round'><stop offset='0'/></radialGradient>"
        "<linearGradient id='empty'/></defs>";
    struct Case
    {
        const char* fill;
        int type;
        // A radial gradient uses the first point as its centre and leaves x1 and y1 at 0. The
        // default centre and radius are half of the box.
        std::array<float, 5> geometry; // x0, y0, x1, y1, radius in gradient space
        int spread;
        size_t stops;
    };
    // For 'user', x2='50%' is half of the root view box's 200 units, so 100; the nested viewport's
    // 10 units would have given 5. Spread is 0 by default, 1 for reflect and 2 for repeat.
    const Case cases[] = {
        {"url(#plain)", 0, {0, 0, 1, 0, 0}, 0, 3},
        {"url(#derived)", 0, {0.5f, 0, 0, 1, 0}, 1, 1},
        {"url(#user)", 0, {0, 0, 100, 0, 0}, 2, 1},
        {"url(#round)", 1, {0.5f, 0.5f, 0, 0, 0.5f}, 0, 1},
        {"url(#empty)", 0, {0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fill);
        // The user-space gradient is read inside a nested viewport: 50% still means half the root view box.
        const auto component = build("<svg viewBox='0 0 200 100'>" + defs +
                                     "<svg viewBox='0 0 10 10' width='20' height='20'><rect x='2' y='4' width='4' "
                                     "height='2' fill='" + c.fill + "'/></svg></svg>",
                                     200, 100);
        ASSERT_EQ(component->shapes.size(), 1u);
        const UI::Gradient& g = component->shapes[0]->gradient;
        EXPECT_EQ(g.stops.size(), c.stops);
        // A gradient without stops has no effect, so its other fields are not compared and the
        // geometry in that row is only filler.
        if (c.stops == 0)
            continue;
        EXPECT_EQ(g.type, c.type);
        EXPECT_FLOAT_EQ(g.x0, c.geometry[0]);
        EXPECT_FLOAT_EQ(g.y0, c.geometry[1]);
        EXPECT_FLOAT_EQ(g.x1, c.geometry[2]);
        EXPECT_FLOAT_EQ(g.y1, c.geometry[3]);
        EXPECT_FLOAT_EQ(g.radius, c.geometry[4]);
        EXPECT_EQ(g.spreadMode, c.spread);
        // The nested viewport scales by 2; box units map the unit square onto the box (4, 8, 8, 4).
        if (std::string(c.fill) == "url(#user)") {
            EXPECT_EQ(g.matrix, (std::array<float, 4>{2, 0, 0, 2}));
            // The five numbers are red, green, blue, alpha and offset. This stop names no offset
            // and therefore sits at 0.
            EXPECT_EQ(g.stops[0], (UI::GradientStop{1, 0, 0, 0.5f, 0}));
        } else {
            // The matrix holds the box's width and height, 4 and 2 units doubled to 8 and 4, and
            // the translation holds its corner, (2, 4) doubled to (4, 8).
            EXPECT_EQ(g.matrix, (std::array<float, 4>{8, 0, 0, 4}));
            EXPECT_EQ(g.translation, (std::array<float, 2>{4, 8}));
        }
        if (std::string(c.fill) == "url(#plain)") {
            EXPECT_EQ(g.stops[0], (UI::GradientStop{1, 0, 0, 1, 0}));
            // An unknown colour name turns into opaque black; the stop is kept so that the offsets
            // around it still hold.
            EXPECT_EQ(g.stops[1], (UI::GradientStop{0, 0, 0, 1, 0.5f}));
            EXPECT_EQ(g.stops[2], (UI::GradientStop{0, 0, 1, 0.5f, 1}));
        }
    }
}

// A clip that is one plain rectangle is stored as bounds alone, while other outlines are stored as
// a shape to be drawn into a mask. Each case looks at the record and at the clip given to the
// first shape.
TEST(SVGWalker, ClipPathsBecomeRectanglesOrMasks)
{
    struct Case
    {
        const char* clip;
        const char* clipped;
        bool rectangle;
        uint32_t fillRule;
        size_t shapes;
    };
    // The fill rule is 1 for 'evenodd' in exactly that spelling; 'EVENODD' is not recognised and
    // gives 0. Two children are merged into one shape, which also uses rule 0 even though the
    // first child asks for evenodd.
    const Case cases[] = {
        {"<rect x='10' y='10' width='20' height='20'/>", "<rect width='100' height='100' clip-path='url(#c)'/>", true, 0, 1},
        {"<circle cx='50' cy='50' r='10' clip-rule='evenodd'/>", "<rect width='100' height='100' clip-path='url(#c)'/>", false, 1, 1},
        {"<circle cx='50' cy='50' r='10' clip-rule='EVENODD'/>", "<rect width='100' height='100' clip-path='url(#c)'/>", false, 0, 1},
        {"<circle r='10' clip-rule='evenodd'/><circle cx='50' r='5'/>", "<rect width='100' height='100' clip-path='url(#c)'/>", false, 0, 1},
        // A group contributes nothing: the clip is empty and the shape is clipped away.
        {"<g><rect width='10' height='10'/></g>", "<rect width='100' height='100' clip-path='url(#c)'/>", false, 0, 0},
        // Two placements of one clip at the same place share a record.
        {"<rect x='10' y='10' width='20' height='20'/>",
         "<rect width='100' height='100' clip-path='url(#c)'/><circle r='50' clip-path='url(#c)'/>", true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const auto component =
            build(std::string("<svg viewBox='0 0 100 100'><clipPath id='c'>") + c.clip + "</clipPath>" + c.clipped + "</svg>");
        // There is one record even for the empty clip, so a clip that resolves to nothing is told
        // apart from no clip: it removes the shape.
        ASSERT_EQ(component->clipRecords.size(), 1u);
        const ClipRecord& record = *component->clipRecords[0];
        EXPECT_EQ(record.isRectangle, c.rectangle);
        ASSERT_EQ(component->shapes.size(), c.shapes);
        if (c.shapes == 0)
            continue;
        const ItemClip& clip = component->shapes[0]->clip;
        EXPECT_TRUE(clip.hasClipBounds);
        if (c.rectangle) {
            // An index of -1 together with bounds means that the bounds do the whole job. Code
            // that reads a clip has to look at hasClipBounds as well and not at the index alone.
            EXPECT_EQ(clip.clipIndex, -1);
            EXPECT_TRUE(record.shape.contours.empty());
            expectBox(clip.clipBounds, {10, 10, 20, 20});
        } else {
            EXPECT_EQ(clip.clipIndex, 0);
            // The mask's outline is in the record's own path shape, whose mesh mode and fill rule
            // tell how the coverage is made.
            EXPECT_EQ(record.shape.meshMode, 1);
            EXPECT_EQ(record.shape.fillRule, c.fillRule);
            EXPECT_FALSE(record.shape.contours.empty());
        }
    }

    // Bounding-box clips need a box: a text has none and stays unclipped.
    const auto text = build("<svg><clipPath id='c' clipPathUnits='objectBoundingBox'><rect width='.5' height='.5'/>"
                            "</clipPath><text clip-path='url(#c)'>a</text><rect x='10' width='20' height='20' "
                            "clip-path='url(#c)'/></svg>");
    ASSERT_EQ(text->texts.size(), 1u);
    EXPECT_FALSE(text->texts[0].clip.hasClipBounds);
    ASSERT_EQ(text->shapes.size(), 1u);
    // The same clip does apply to the rectangle, which has a box for the half-unit size to scale
    // with.
    ASSERT_TRUE(text->shapes[0]->clip.hasClipBounds);
}

// The tile count grows with the filled area, so it is bounded. Tiles are 10 by 10: a 200 by 200
// fill would need 20 · 20 = 400 and is refused, while 100 by 100 needs 100.
TEST(SVGWalker, PatternsAreDroppedPastTheTileLimit)
{
    struct Case
    {
        const char* shape;
        size_t tiles; // 0: no fill at all
    };
    const Case cases[] = {
        {"<rect width='200' height='200' fill='url(#p)'/>", 0},
        {"<rect width='100' height='100' fill='url(#p)'/>", 100},
        {"<rect x='5' y='5' width='100' height='100' fill='url(#p)'/>", 121},
        {"<rect width='100' height='100' fill='url(#p)' stroke='url(#p)'/>", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        const auto component = build(std::string("<svg viewBox='0 0 200 200'><pattern id='p' width='10' height='10' "
                                                 "patternUnits='userSpaceOnUse'><rect width='5' height='5'/></pattern>") +
                                     c.shape + "</svg>",
                                     200, 200);
        const bool stroked = std::string(c.shape).find("stroke") != std::string::npos;
        // A tile holds one rectangle, so shapes count tiles; a stroke adds one more. A refused
        // fill leaves neither shapes nor clip records behind, and no plain colour takes its place.
        EXPECT_EQ(component->shapes.size(), c.tiles + (stroked ? 1 : 0));
        // One record for the shape, one per tile.
        EXPECT_EQ(component->clipRecords.size(), c.tiles == 0 ? 0 : c.tiles + 1);
        if (c.tiles == 0)
            continue;
        // The first tile's rectangle keeps its full bounds, 0 to 5, even when the filled shape
        // starts at 5. The clip does the cutting, not the geometry.
        const ShapeItem& first = *component->shapes[0];
        EXPECT_TRUE(first.clip.hasClipBounds);
        expectBox(first.bounds, c.tiles == 121 ? Box{0, 0, 5, 5} : Box{0, 0, 5, 5});
        // A stroke naming a pattern is drawn in the plain stroke colour.
        if (stroked) {
            EXPECT_TRUE(component->shapes.back()->gradient.stops.empty());
        }
    }
}

// Counts how many groups give up a layer of their own, first because the pixel allowance is used
// up and then because the document is drawn only once.
TEST(SVGWalker, GroupsDrawnOnceAloneKeepNoLayerOfTheirOwn)
{
    // Groups spanning a view of 1024 x 1024: the layer allowance holds sixteen of them.
    const std::string flat = [] {
        std::string text;
        for (int i = 0; i < 20; ++i)
            text += "<g opacity='.5'><rect width='100' height='100'/></g>";
        return text;
    }();
    const std::string nested = "<g opacity='.5'><g opacity='.5'><rect width='100' height='100'/></g><rect width='9' height='9'/></g>";
    struct Case
    {
        const char* name;
        std::string content;
        bool drawnOnce;
        size_t groups;
        size_t paintedWhenDrawn;
    };
    // maxLayerPixels is 16 · 1024 · 1024 and each group here covers 1024 · 1024, so of twenty
    // groups sixteen keep layers and 20 − 16 = 4 are painted when drawn. In the mixed case the two
    // nested groups keep theirs and the twenty flat ones do not.
    const Case cases[] = {
        {"flat, kept", flat, false, 20, 4},
        {"flat, drawn once", flat, true, 20, 20},
        // Sharing the inner one could carry a chain of shared groups past its depth: both keep their layers.
        {"nested, drawn once", nested + nested, true, 4, 0},
        {"nested and flat, drawn once", nested + flat, true, 22, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "<svg viewBox='0 0 100 100'>" + c.content + "</svg>";
        SVGComponent component;
        // Has to be set before the bounds, because setting them runs the rebuild that reads it.
        component.drawnOnce = c.drawnOnce;
        component.setDocument(*parse(text.data(), text.size()));
        component.setBounds({0, 0, 1024, 1024});
        ASSERT_EQ(component.groups.size(), c.groups);
        size_t painted = 0;
        for (const auto& group : component.groups) {
            // Adds the flag as 0 or 1, which gives the number of groups without a texture of their
            // own.
            painted += group->paintedWhenDrawn;
            EXPECT_EQ(group->opacity, 0.5f); // none faded into its items
        }
        EXPECT_EQ(painted, c.paintedWhenDrawn);
    }
}

// The 50 unit view box in 100 pixels doubles every length: position (10, 20) becomes (20, 40),
// font size 8 becomes 16, and the default size of 16 becomes 32.
TEST(SVGWalker, TextRuns)
{
    struct Case
    {
        const char* text;
        std::array<float, 2> position;
        float size;
        int anchor;
        float alpha;
    };
    // The anchor is recorded as 0, 1 or 2 and the position is left at the anchor point, since the
    // run's width is not needed here. The fill='none' case still records the run, with alpha 0. In
    // the last case the anchor is inherited from the group.
    const Case cases[] = {
        {"<text x='10' y='20' font-size='8'>Hi</text>", {20, 40}, 16, 0, 1},
        {"<text text-anchor='middle'>Hi</text>", {0, 0}, 32, 1, 1},
        {"<text text-anchor='end' fill-opacity='.5'>Hi</text>", {0, 0}, 32, 2, 0.5f},
        {"<text style='text-anchor: middle' fill='none'>Hi</text>", {0, 0}, 32, 0, 0},
        // Far above the glyph cache's raster size: drawn at its own size, the bitmaps scaled up.
        {"<g text-anchor='end'><text font-size='3000'>Hi</text></g>", {0, 0}, 6000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto component = build(std::string("<svg viewBox='0 0 50 50'>") + c.text + "</svg>");
        ASSERT_EQ(component->texts.size(), 1u);
        const TextItem& item = component->texts[0];
        EXPECT_EQ(item.text, "Hi");
        EXPECT_EQ(item.position, c.position);
        EXPECT_EQ(item.font.size, c.size);
        EXPECT_EQ(item.anchor, c.anchor);
        EXPECT_EQ(item.colour[3], c.alpha);
        EXPECT_EQ(component->commands.at(0).kind, DrawCommand::text);
    }
    // A font size of zero and an empty run give no item at all, unlike the transparent run above.
    EXPECT_TRUE(build("<svg><text font-size='0'>Hi</text><text></text></svg>")->texts.empty());
    // Text whose glyphs the GPU could not place precisely is left out, not drawn at another size.
    EXPECT_TRUE(build("<svg viewBox='0 0 50 50'><text font-size='1e30'>Hi</text><text font-size='40000'>Hi</text>"
                      "<text transform='scale(1e20)'>Hi</text></svg>")
                    ->texts.empty());
    // Mapped at twice its size, a translation of 3e38 puts the run past every float: it has no place.
    EXPECT_TRUE(build("<svg viewBox='0 0 50 50'><text transform='translate(3e38)'>Hi</text>"
                      "<g transform='translate(0 3e38)'><text>Hi</text></g></svg>")
                    ->texts.empty());
}

// Builds a run of 30000 characters that is far too costly and checks that a leading part survives.
// A short run comes first to show that text before the costly run is left whole.
TEST(SVGWalker, TextPastTheGlyphAllowancesIsCutInTextOrder)
{
    struct Case
    {
        const char* name;
        std::string (*character)(int); // the run's i-th character, UTF-8
    };
    const Case cases[] = {
        // Each glyph covers pixels in view: the work allowance ends the run.
        {"one letter", [](int) { return std::string("a"); }},
        {"two-byte letter", [](int) { return std::string("\xc3\xa9"); }},
        {"marks of no advance", [](int i) { return std::string(i == 0 ? "x" : "\xcc\xb8"); }},
        // Each character a new bitmap: the glyph atlas allowance ends the run.
        {"distinct ideographs", [](int i) {
             // Builds three-byte UTF-8 by hand: 0x4E00 becomes E4 B8 80. The codes end at 0x9DFF,
             // so three bytes are enough. They repeat after 0x5000 = 20480 characters, late enough
             // for the bitmap allowance to run out first: at about 100 by 100 pixels each, 12 <<
             // 20 pixels hold some 1250.
             const int code = 0x4E00 + i % 0x5000;
             return std::string{char(0xE0 | code >> 12), char(0x80 | (code >> 6 & 0x3F)), char(0x80 | (code & 0x3F))};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string run;
        for (int i = 0; i < 30000; ++i)
            run += c.character(i);
        const auto component = build("<svg viewBox='0 0 100 100'><text font-size='10'>first</text><text font-size='100'>" +
                                     run + "</text></svg>");
        ASSERT_EQ(component->texts.size(), 2u);
        EXPECT_EQ(component->texts[0].text, "first");
        // What is kept starts the run and ends on a whole character; the run is not dropped whole.
        const std::string& kept = component->texts[1].text;
        EXPECT_TRUE(run.starts_with(kept));
        EXPECT_LT(kept.size(), run.size());
        // A lower bound, so that dropping nearly everything fails too: for one-byte letters more
        // than 1000 of the 30000 must be kept.
        EXPECT_GT(kept.size(), run.size() / 30);
        // UTF-8 continuation bytes have 10 as their top bits. If the first byte left out were one,
        // the cut would have split a character, such as C3 from its A9.
        EXPECT_TRUE(kept.size() == run.size() || (uint8_t(run[kept.size()]) & 0xC0) != 0x80);
    }
}

// Reads only the image's declared size, since nothing is painted here. Accepted references give
// one image of 3 by 2.
TEST(SVGWalker, DataImagesDecodeOnlyWhatTheyDeclare)
{
    const std::string clean = png3x2;
    // The same data without its '=' padding and with a line break and a space after every 20
    // characters, as wrapped attributes have it. It must read as the same image.
    std::string broken;
    for (size_t i = 0; i < clean.size(); ++i) {
        if (clean[i] == '=')
            break;
        broken += clean[i];
        if (i % 20 == 19)
            broken += "\n ";
    }
    struct Case
    {
        std::string reference;
        bool decoded;
    };
    // The scheme's type and encoding are matched without regard to case. Data without the base64
    // marker, another media type and a plain file name are refused, as are characters outside the
    // Base64 alphabet.
    const Case cases[] = {
        {"data:image/png;base64," + clean, true},
        {"data:IMAGE/PNG;BASE64," + clean, true},
        {"data:image/png;base64," + broken, true},
        {"data:image/png," + clean, false},
        {"data:text/plain;base64," + clean, false},
        {"picture.png", false},
        {"data:image/png;base64,%%%%", false},
        // GIF bytes and a PNG header declaring 100 000 x 100 000 are never handed to the decoder.
        {"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", false},
        {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgABhqAAAYagCAYAAACoUgvIAAAADUlEQVR42mP4z8DwHwAFAAH/VscvDQAAAABJRU5ErkJggg==",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto component = build("<svg viewBox='0 0 100 100'><image width='30' height='20' href='" + c.reference + "'/></svg>");
        // A refused reference still leaves a record, with a size of 0 by 0, but no image to draw.
        ASSERT_EQ(component->imageRecords.size(), 1u);
        EXPECT_EQ(component->images.size(), c.decoded ? 1u : 0u);
        EXPECT_EQ(component->imageRecords[0]->pixelSize, c.decoded ? (std::array<int32_t, 2>{3, 2}) : (std::array<int32_t, 2>{0, 0}));
    }
}

// The picture is 100 by 50 in a square box of 100. The first half checks how the aspect rule
// splits the fit between the source and destination boxes, the second that several placements use
// one record.
TEST(SVGWalker, ImagePlacementAndOneDecodePerElement)
{
    struct Case
    {
        const char* aspect;
        Box destination;
        Box source;
    };
    // An empty rule means centred and fitted: scale 1, with (100 − 50)/2 = 25 above. 'slice'
    // scales by 2 and cuts the source instead, leaving 50 of its 100 columns from x = 25, so the
    // destination never leaves the box. 'none' stretches the full source.
    const Case cases[] = {
        {"", {0, 25, 100, 50}, {0, 0, 100, 50}},
        {"xMidYMid slice", {0, 0, 100, 100}, {25, 0, 50, 50}},
        {"none", {0, 0, 100, 100}, {0, 0, 100, 50}},
        {"xMinYMax", {0, 50, 100, 50}, {0, 0, 100, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        const auto component =
            build(std::string("<svg viewBox='0 0 100 100'><image width='100' height='100' preserveAspectRatio='") + c.aspect +
                  "' href='data:image/png;base64," + png100x50 + "'/></svg>");
        ASSERT_EQ(component->images.size(), 1u);
        expectBox(component->images[0].destination, c.destination);
        expectBox(component->images[0].source, c.source);
    }

    const auto component = build(std::string("<svg viewBox='0 0 100 100'><image id='i' width='10' height='10' href='data:image/png;base64,") +
                                 png100x50 + "'/><use href='#i' x='50'/><use href='#i' y='50' opacity='0.5'/></svg>");
    ASSERT_EQ(component->images.size(), 3u);
    ASSERT_EQ(component->imageRecords.size(), 1u);
    // A use is a container: its opacity makes a group, not a fainter image.
    EXPECT_EQ(component->images[2].opacity, 1.0f);
    EXPECT_EQ(component->groups.size(), 1u);
    const ImageRecord* record = component->imageRecords[0].get();
    // The new size rebuilds the items, but the record stays at the same address because it belongs
    // to the document and not to one rebuild. Otherwise each resize would read the image again.
    component->setBounds({0, 0, 300, 300});
    EXPECT_EQ(component->images.size(), 3u);
    ASSERT_EQ(component->imageRecords.size(), 1u);
    EXPECT_EQ(component->imageRecords[0].get(), record);
    EXPECT_EQ(component->images[0].record, record);
    // Scale is now 3. The second placement is at x = 50, so 150, and the 10 by 5 picture is
    // centred in its 10 by 10 box with 2.5 above, so 7.5, at 30 by 15.
    expectBox(component->images[1].destination, {150, 7.5f, 30, 15});
}

// The component's pathShapes and layers hold pointers to items that a rebuild destroys. Items left
// listed would dangle, and here they would show up as growing counts.
TEST(SVGWalker, RebuildStartsAfreshAndTheDestructorLeavesNothingListed)
{
    const auto component = build("<svg viewBox='0 0 100 100'><clipPath id='c'><circle r='5'/></clipPath>"
                                 "<g opacity='.5' clip-path='url(#c)'><rect width='10' height='10'/></g></svg>");
    const size_t shapes = component->pathShapes.size();
    EXPECT_EQ(shapes, 2u); // the rect and the clip's mask
    // Run twice so that leftovers which add up from one rebuild to the next are noticed.
    component->rebuild();
    component->rebuild();
    EXPECT_EQ(component->pathShapes.size(), shapes);
    EXPECT_EQ(component->layers.size(), 1u);
    // With a width of zero there is nothing to map onto. The old items must still be cleared and
    // taken off the lists, not just left in place.
    component->setBounds({0, 0, 0, 10});
    EXPECT_TRUE(component->commands.empty());
    EXPECT_TRUE(component->pathShapes.empty());
    EXPECT_TRUE(component->layers.empty());
}
// Paints into a plain draw list and reads back the colours, the clip states and the layer, which
// together show the paint order and the clip used for each item.
TEST(SVGWalker, PaintReplaysCommandsWithTheirClips)
{
    const auto c = build("<svg viewBox='0 0 100 100'><clipPath id='r'><rect x='10' y='10' width='20' height='20'/></clipPath>"
                         "<clipPath id='m'><circle cx='50' cy='50' r='10'/></clipPath>"
                         "<rect width='100' height='100' fill='red' clip-path='url(#r)'/>"
                         "<rect x='40' width='60' height='100' fill='blue' clip-path='url(#m)'/>"
                         "<rect width='100' height='100' fill='lime'/>"
                         "<g opacity='.5'><rect width='5' height='5'/></g></svg>");
    // What the host would have prepared: every shape ready, the circle's mask rasterised as coverage.
    for (UI::PathShape* shape : c->pathShapes)
        shape->ready = true;
    // Records are in the order in which the shapes refer to them, so index 1 is the circle used by
    // the blue rectangle.
    ASSERT_EQ(c->clipRecords.size(), 2u);
    UI::PathShape& mask = c->clipRecords[1]->shape;
    // The place of the circle's coverage in the component and in the mask texture, which the clip
    // state below has to repeat exactly.
    mask.bounds = {40, 40, 20, 20};
    mask.uv = {0.25f, 0.25f, 0.125f, 0.125f};

    UI::DrawList list;
    UI::Graphics g(list, nullptr, nullptr, {0, 0, 100, 100});
    c->paint(g);
    // Three shapes and not four: the rectangle in the group is not drawn here, and the group shows
    // up as one layer entry instead.
    ASSERT_EQ(list.shapes.size(), 3u);
    EXPECT_EQ(list.shapes[0].colour, (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(list.shapes[1].colour, (std::array<float, 4>{0, 0, 1, 1}));
    EXPECT_EQ(list.shapes[2].colour, (std::array<float, 4>{0, 1, 0, 1}));
    // Looks for a state anywhere in the list, so the test does not depend on how many states are
    // recorded or in which order.
    const auto recorded = [&](const UI::ClipState& state) {
        return std::find(list.clipStates.begin(), list.clipStates.end(), state) != list.clipStates.end();
    };
    // A rectangle clip is a scissor alone; the circle narrows the scissor to its bounds and masks.
    EXPECT_TRUE(recorded({{10, 10, 20, 20}, {}}));
    EXPECT_TRUE(recorded({{40, 40, 20, 20}, {{40, 40, 20, 20}, {0.25f, 0.25f, 0.125f, 0.125f}}}));
    // The unclipped shape is drawn under the full clip again.
    EXPECT_EQ(list.clipStates.back(), (UI::ClipState{{0, 0, 100, 100}, {}}));
    ASSERT_EQ(list.layers.size(), 1u);
    EXPECT_EQ(list.layers[0].layer, c->groups[0].get());

    // The group's own commands are replayed when its layer is painted.
    UI::DrawList layerList;
    UI::Graphics layerGraphics(layerList, nullptr, nullptr, {0, 0, 100, 100});
    // Runs the group's callback by hand. It draws the rectangle in full-strength black, as the 0.5
    // belongs to the layer and is not applied to its content.
    c->groups[0]->onPaint(layerGraphics);
    ASSERT_EQ(layerList.shapes.size(), 1u);
    EXPECT_EQ(layerList.shapes[0].colour, (std::array<float, 4>{0, 0, 0, 1}));
}
} // namespace
} // namespace kesp::SVG
