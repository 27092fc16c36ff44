// The component tree on its own: hit testing, focus order, repaint marking, bounds changes and lifetimes.
#include "kesp/ui/component.h"
#include "kesp/ui/layer.h"
#include "kesp/ui/path_shape.h"
#include "kesp/ui/ui_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kesp::UI
{
namespace
{
using Testing::Log;
using Testing::Probe;

TEST(ComponentTest, HitTestingUsesTheHalfOpenRectangle)
{
    Log log;
    Probe box("box", log);
    box.setBounds({0, 0, 100, 50});
    struct Case
    {
        float x, y;
        bool hit;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The left and top edges belong to the box and the right and bottom ones do not, so {0, 0}
    // hits while x = 100 and y = 50 miss. A comparison with NaN is false, and the last case
    // expects that to end as a miss.
    const Case cases[] = {{0, 0, true},      {99.9f, 49.9f, true}, {100, 10, false},
                          {-0.1f, 10, false}, {10, 50, false},      {nan, 10, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        EXPECT_EQ(Component::hitTestTree(box, {c.x, c.y}), c.hit ? &box : nullptr);
    }
}

TEST(ComponentTest, HitTestingFindsTheTopmostDeepestInterceptingComponent)
{
    Log log;
    Probe root("root", log), left("left", log), overlap("overlap", log), sticking("sticking", log);
    Component passive; // does not intercept: only its children can be hit
    root.addChild(left);
    root.addChild(overlap);
    left.addChild(passive);
    passive.addChild(sticking);
    root.setBounds({0, 0, 200, 100});
    left.setBounds({0, 0, 100, 100});
    overlap.setBounds({50, 0, 100, 100});
    passive.setBounds({10, 10, 30, 30});
    sticking.setBounds({20, 20, 100, 100}); // reaches out of `passive`

    struct Case
    {
        float x, y;
        Component* expected;
    };
    // The points are in root coordinates. `left` starts at the root's origin, so `passive` covers
    // 10 to 40 there, which puts {35, 35} inside it and {45, 45} past its edge.
    const Case cases[] = {
        {60, 10, &overlap},   // the later child is on top
        {35, 35, &sticking},  // inside the passive parent and the child
        {45, 45, &left},      // in `sticking` but outside its parent's hit area
        {5, 5, &left},        // passive child not hit: the intercepting parent is
        {190, 90, &root},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        EXPECT_EQ(Component::hitTestTree(root, {c.x, c.y}), c.expected);
    }

    overlap.visible = false;
    EXPECT_EQ(Component::hitTestTree(root, {60, 10}), &left);
}

// {10, 10} lies in both rectangles and {80, 80} in the root alone. A plain Component does not
// intercept, so both give null, even at the root where the search starts.
TEST(ComponentTest, WithoutInterceptingComponentsNothingIsHit)
{
    Component root, child;
    root.addChild(child);
    root.setBounds({0, 0, 100, 100});
    child.setBounds({0, 0, 50, 50});
    EXPECT_EQ(Component::hitTestTree(root, {10, 10}), nullptr);
    EXPECT_EQ(Component::hitTestTree(root, {80, 80}), nullptr);
}

TEST(ComponentTest, FocusOrderIsPreOrderAndSkipsInvisibleSubtrees)
{
    Component root, a, a1, a2, b, b1, c;
    root.addChild(a);
    a.addChild(a1);
    a.addChild(a2);
    root.addChild(b);
    b.addChild(b1);
    root.addChild(c);
    for (Component* x : {&root, &a, &a1, &a2, &b, &b1, &c})
        x->focusable = true;
    // There are two different reasons to be left out: `a1` lacks the flag itself, while `b1` has
    // it but sits under the invisible `b`.
    a1.focusable = false;
    b.visible = false;
    std::vector<Component*> order;
    root.collectFocusable(order);
    EXPECT_EQ(order, (std::vector<Component*>{&root, &a, &a2, &c}));
    EXPECT_EQ(root.countComponents(), 7); // visibility does not matter for the count
}

TEST(ComponentTest, RepaintMarksUpToTheFirstMarkedAncestorButEveryLayer)
{
    Component root, middle, leaf;
    root.addChild(middle);
    middle.addChild(leaf);
    Layer rootLayer, middleLayer;
    root.layer = &rootLayer;
    middle.layer = &middleLayer;
    for (Component* c : {&root, &middle, &leaf})
        c->needsRepaint = c->childNeedsRepaint = false;
    rootLayer.dirty = middleLayer.dirty = false;

    root.childNeedsRepaint = true; // already marked: the walk up stops below it
    // `leaf` has no layer of its own, so the two layers are reached through its ancestors.
    // `middle` gets just the child mark, since its own recording does not change.
    leaf.repaint();
    EXPECT_TRUE(leaf.needsRepaint);
    EXPECT_TRUE(middle.childNeedsRepaint);
    EXPECT_FALSE(middle.needsRepaint);
    EXPECT_TRUE(middleLayer.dirty);
    EXPECT_TRUE(rootLayer.dirty);

    rootLayer.dirty = middleLayer.dirty = false;
    leaf.repaint(); // marked already: the layers are marked all the same
    EXPECT_TRUE(middleLayer.dirty);
    EXPECT_TRUE(rootLayer.dirty);
    // The layers are declared after the components and so destroyed first. Their `content` is not
    // set here, so the pointers to them are cleared by hand before they dangle.
    root.layer = middle.layer = nullptr;
}

// A move leaves the child's recording usable but changes where it lands in the parent's layer, so
// the layer alone is marked. A resize marks both and is reported to the child once.
TEST(ComponentTest, MovingDoesNotReRecordButResizingDoes)
{
    Log log;
    Probe parent("parent", log), child("child", log);
    parent.addChild(child);
    child.setBounds({0, 0, 10, 10});
    Layer layer;
    parent.layer = &layer;
    struct Case
    {
        const char* name;
        Geometry::Rectangle bounds;
        bool resized;
        bool layerDirty;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases run in order and each starts from the bounds the one before left. NaN is unequal
    // to itself, so repeating the same NaN height still counts as a resize.
    const Case cases[] = {
        {"same", {0, 0, 10, 10}, false, false},
        {"moved", {5, 7, 10, 10}, false, true},
        {"wider", {5, 7, 11, 10}, true, true},
        {"NaN height", {5, 7, 11, nan}, true, true},
        {"NaN height again", {5, 7, 11, nan}, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        child.needsRepaint = false;
        layer.dirty = false;
        child.setBounds(c.bounds);
        EXPECT_EQ(log, c.resized ? Log{"child:resized"} : Log{});
        EXPECT_EQ(child.needsRepaint, c.resized);
        EXPECT_EQ(layer.dirty, c.layerDirty);
    }
    parent.layer = nullptr;
}

// Covers another parent's child, a component with no parent and null. None of them may touch the
// links on either side.
TEST(ComponentTest, RemovingANonChildChangesNothing)
{
    Component a, b, stranger, strangersChild;
    a.addChild(b);
    stranger.addChild(strangersChild);
    a.removeChild(&strangersChild);
    a.removeChild(&stranger);
    a.removeChild(nullptr);
    EXPECT_EQ(a.children, std::vector<Component*>{&b});
    EXPECT_EQ(strangersChild.parent, &stranger);
    EXPECT_EQ(stranger.children, std::vector<Component*>{&strangersChild});
}

// addChild() has to take the child off its previous parent's list, or two lists would hold one
// component.
TEST(ComponentTest, AddingMovesAChildFromItsPreviousParent)
{
    Component first, second, child;
    first.addChild(child);
    second.addChild(child);
    EXPECT_TRUE(first.children.empty());
    EXPECT_EQ(second.children, std::vector<Component*>{&child});
    EXPECT_EQ(child.parent, &second);
}

// Parents hold plain pointers and do not own their children, so both components live on. Just the
// direct child loses its parent; the link below it stays.
TEST(ComponentTest, DestroyingAParentOrphansItsChildren)
{
    Component child, grandchild;
    {
        Component parent;
        parent.addChild(child);
        child.addChild(grandchild);
    }
    EXPECT_EQ(child.parent, nullptr);
    EXPECT_EQ(grandchild.parent, &child);
}

// The layer, its owner and its content point at one another, and the test sets these links by
// hand. The starting values are the opposite of what is expected, so each check shows a real
// change.
TEST(ComponentTest, DestroyingAComponentDrawnIntoALayerUnhooksTheLayer)
{
    Component owner;
    auto content = std::make_unique<Component>();
    owner.addChild(*content);
    Layer layer;
    layer.owner = &owner;
    owner.layers.push_back(&layer);
    layer.content = content.get();
    content->layer = &layer;
    layer.valid = true;
    layer.dirty = false;
    owner.needsRepaint = false;

    // An invalid layer is passed over by the playback unless it is painted when drawn, so clearing
    // `valid` keeps the old picture from being shown.
    content.reset();
    EXPECT_EQ(layer.content, nullptr);
    EXPECT_TRUE(layer.dirty);
    EXPECT_FALSE(layer.valid);
    EXPECT_TRUE(owner.needsRepaint);
    EXPECT_TRUE(owner.children.empty());
}

// This is the same unhooking with the content still alive, so here its own `layer` pointer has to
// be cleared as well.
TEST(ComponentTest, RemovingAChildDrawnIntoALayerUnhooksTheLayer)
{
    Component owner, content;
    owner.addChild(content);
    Layer layer;
    layer.owner = &owner;
    owner.layers.push_back(&layer);
    layer.content = &content;
    content.layer = &layer;
    layer.valid = true;
    owner.removeChild(&content);
    EXPECT_EQ(content.layer, nullptr);
    EXPECT_EQ(layer.content, nullptr);
    EXPECT_FALSE(layer.valid);
    EXPECT_EQ(content.parent, nullptr);
}

TEST(ComponentTest, LayersAndShapesOutlivingTheirOwnerStaySafe)
{
    auto layer = std::make_unique<Layer>();
    auto shape = std::make_unique<PathShape>();
    Component content;
    {
        Component owner;
        layer->owner = &owner;
        owner.layers.push_back(layer.get());
        shape->owner = &owner;
        owner.pathShapes.push_back(shape.get());
        layer->content = &content;
        content.layer = layer.get();
    }
    EXPECT_EQ(layer->owner, nullptr);
    EXPECT_EQ(shape->owner, nullptr);
    layer.reset(); // must not reach the destroyed owner
    shape.reset();
    EXPECT_EQ(content.layer, nullptr);
}

TEST(ComponentTest, DestroyingALayerOrShapeLeavesItsOwnerAndRepaints)
{
    Component owner;
    auto layer = std::make_unique<Layer>();
    auto shape = std::make_unique<PathShape>();
    layer->owner = shape->owner = &owner;
    // The layer is registered twice, and its destructor has to remove both entries, since one left
    // over would dangle.
    owner.layers = {layer.get(), layer.get()};
    owner.pathShapes = {shape.get()};
    owner.needsRepaint = false;
    layer.reset();
    EXPECT_TRUE(owner.layers.empty());
    EXPECT_TRUE(owner.needsRepaint);
    owner.needsRepaint = false;
    shape.reset();
    EXPECT_TRUE(owner.pathShapes.empty());
    EXPECT_TRUE(owner.needsRepaint);
}

TEST(ComponentTest, MarkingShapesDirtyReachesTheWholeSubtree)
{
    Component root, child;
    root.addChild(child);
    PathShape a, b;
    root.pathShapes.push_back(&a);
    child.pathShapes.push_back(&b);
    a.owner = &root;
    b.owner = &child;
    for (PathShape* s : {&a, &b})
    {
        s->dirty = false;
        s->hasAllocation = true;
    }
    // One call at the root has to reach the child's shapes too, and it drops the allocation flag
    // along with setting the dirty one.
    root.markShapesDirty();
    for (PathShape* s : {&a, &b})
    {
        EXPECT_TRUE(s->dirty);
        EXPECT_FALSE(s->hasAllocation);
    }
}

TEST(ComponentTest, DestroyingTheDragSourceEndsTheDragAndTellsTheTarget)
{
    Component container, target;
    container.setBounds({0, 0, 100, 100});
    container.addChild(target);
    target.setBounds({30, 40, 10, 10});
    DragOperation operation;
    container.dragOperation = &operation;
    std::vector<DragRecord> delivered;
    DropTargetRecord drop{[&](const DragRecord& r) { delivered.push_back(r); }, &target};
    operation.container = &container;
    container.addChild(operation.dragImage);
    operation.drag.payload = "colour";
    operation.target = &drop;
    operation.active = true;
    {
        Component source;
        container.addChild(source);
        operation.drag.source = &source;
    }
    // ASSERT rather than EXPECT, because the lines below index delivered[0] and would read past an
    // empty vector.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].payload, "colour");
    // The position is given in the target's own coordinates: the container's origin seen from a
    // target at {30, 40} is {0 - 30, 0 - 40}.
    EXPECT_EQ(delivered[0].position, (Geometry::Point<float>{-30, -40}));
    EXPECT_FALSE(operation.active);
    EXPECT_EQ(operation.target, nullptr);
    EXPECT_EQ(operation.drag.source, nullptr);
    // The operation's payload is empty by now while the delivered record still has the text, so
    // delivery has to come before the reset.
    EXPECT_TRUE(operation.drag.payload.empty());
    EXPECT_EQ(operation.dragImage.parent, nullptr);
    EXPECT_EQ(container.children, std::vector<Component*>{&target});
    container.dragOperation = nullptr;
}
} // namespace
} // namespace kesp::UI
