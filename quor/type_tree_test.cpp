/*
 * Checks the node trees that reflection produces for small sample types. Detail::makeTypeInfo
 * supplies a type's names and a build function; treeOf runs that function on a fresh node, which
 * default-constructs the type and reflects it through a TypeReflector in describing mode. The
 * tests then walk the finished node by field index, so the order of fields in each sample matters.
 * The last test skips this path and drives a TypeReflector by hand to reach tagged alternatives,
 * ranges and enum values.
 */
#include "quor/type_tree.h"

#include <gtest/gtest.h>

#include <map>

using namespace Quor;
using TypeTree::TypeNode;

namespace treens
{

struct R
{
    std::int32_t size = 0;
};
QUOR_RECORD(R, size)

struct Sample
{
    std::string a;
    std::vector<std::int32_t> b;
    std::optional<R> c;
};
// Written by hand rather than with QUOR_RECORD so that one field can carry a Doc. When beginRecord
// returns false, no field is visited.
inline void reflect(Reflector& r, Sample& s)
{
    if (!beginRecord<Sample>(r))
        return;
    field(r, "a", s.a, Doc{"the a"});
    field(r, "b", s.b);
    field(r, "c", s.c);
}

// Contains itself through children. The default-constructed sample has an empty vector, so the
// nested node has to come from the element type and not from a value.
struct Tree
{
    std::string label;
    std::vector<Tree> children;
};
QUOR_RECORD(Tree, label, children)

enum class Phase
{
    idle,
    checking,
    failed,
};

struct Mixed
{
    Phase phase = Phase::idle;
    std::map<std::string, double> weights;
    OmitWhenEmpty<bool> hidden;
    std::int64_t big = 0;
    bool flag = false;
};
QUOR_RECORD(Mixed, phase, weights, hidden, big, flag)

} // namespace treens

namespace
{

// Needs an info whose build is set, since it is called unchecked. TypeNode owns its element
// through a unique_ptr and cannot be copied; the local is moved or elided on return.
TypeNode treeOf(const Detail::TypeInfo& info)
{
    TypeNode node;
    info.build(node);
    return node;
}

} // namespace

TEST(TypeTrees, RecordWithScalarVectorAndOptionalRecord)
{
    const auto info = Detail::makeTypeInfo<treens::Sample>();
    EXPECT_EQ(info.name, "Sample");
    EXPECT_EQ(info.rawName, "treens::Sample");
    const TypeNode node = treeOf(info);

    EXPECT_EQ(node.kind, TypeNode::RecordKind);
    EXPECT_EQ(node.name, "Sample");
    EXPECT_EQ(node.rawName, "treens::Sample");
    // ASSERT rather than EXPECT: the test must stop here on a wrong size, or the indexing below
    // would run past the end.
    ASSERT_EQ(node.fields.size(), 3u);
    EXPECT_EQ(node.fields[0].name, "a");
    EXPECT_EQ(node.fields[0].node.kind, TypeNode::ScalarKind);
    EXPECT_EQ(node.fields[0].node.scalar, TypeNode::StringScalar);
    EXPECT_EQ(node.fields[0].node.doc, "the a");

    EXPECT_EQ(node.fields[1].name, "b");
    EXPECT_EQ(node.fields[1].node.kind, TypeNode::VectorKind);
    ASSERT_TRUE(node.fields[1].node.element);
    EXPECT_EQ(node.fields[1].node.element->kind, TypeNode::ScalarKind);
    // Differs from the default StringScalar, so it shows that the element's own scalar was
    // recorded.
    EXPECT_EQ(node.fields[1].node.element->scalar, TypeNode::Int32Scalar);

    // Optionality is a flag on the record's own node, not an extra level: R's field sits directly
    // under c.
    const TypeNode& c = node.fields[2].node;
    EXPECT_EQ(node.fields[2].name, "c");
    EXPECT_EQ(c.kind, TypeNode::RecordKind);
    EXPECT_TRUE(c.optional);
    EXPECT_EQ(c.name, "R");
    ASSERT_EQ(c.fields.size(), 1u);
    EXPECT_EQ(c.fields[0].name, "size");
}

TEST(TypeTrees, RecursiveRecordEndsInANodeWithOnlyItsNames)
{
    const TypeNode node = treeOf(Detail::makeTypeInfo<treens::Tree>());
    ASSERT_EQ(node.fields.size(), 2u);
    const TypeNode& children = node.fields[1].node;
    EXPECT_EQ(children.kind, TypeNode::VectorKind);
    ASSERT_TRUE(children.element);
    // The element is reached while the outer Tree is still being described, so it keeps its names
    // and gets no fields. Otherwise Tree, children, Tree would repeat without end.
    EXPECT_EQ(children.element->kind, TypeNode::RecordKind);
    EXPECT_EQ(children.element->name, "Tree");
    EXPECT_EQ(children.element->rawName, "treens::Tree");
    EXPECT_TRUE(children.element->fields.empty());
}

TEST(TypeTrees, EnumsMapsOmittablesAndScalars)
{
    const TypeNode node = treeOf(Detail::makeTypeInfo<treens::Mixed>());
    ASSERT_EQ(node.fields.size(), 5u);

    const TypeNode& phase = node.fields[0].node;
    EXPECT_EQ(phase.kind, TypeNode::EnumKind);
    EXPECT_EQ(phase.name, "Phase");
    EXPECT_EQ(phase.enumNames, (std::vector<std::string>{"idle", "checking", "failed"}));
    // Phase has no explicit values, so the position in enumNames is the value: failed is at index
    // 2.
    EXPECT_FALSE(phase.enumHasValues);

    const TypeNode& weights = node.fields[1].node;
    EXPECT_EQ(weights.kind, TypeNode::MapKind);
    EXPECT_TRUE(weights.fields.empty()); // no field named "*"
    ASSERT_TRUE(weights.element);
    EXPECT_EQ(weights.element->kind, TypeNode::ScalarKind);
    EXPECT_EQ(weights.element->scalar, TypeNode::DoubleScalar);

    const TypeNode& hidden = node.fields[2].node;
    EXPECT_TRUE(hidden.omitWhenEmpty);
    EXPECT_FALSE(hidden.optional);
    EXPECT_EQ(hidden.scalar, TypeNode::BoolScalar);
    EXPECT_EQ(node.fields[3].node.scalar, TypeNode::Int64Scalar);
    EXPECT_EQ(node.fields[4].node.scalar, TypeNode::BoolScalar);
}

TEST(TypeTrees, TaggedAlternativesRangesAndEnumValues)
{
    TypeNode node;
    Reflector::Options options;
    options.describing = true;
    options.shape = Reflector::Shape::Record;
    TypeTree::TypeReflector reflector(node, options);

    Reflector::Options circleOptions = options;
    circleOptions.shape = Reflector::Shape::Record;
    // The range given to circle must land in the alternative's node, not in the root. A
    // TypeReflector has a single child slot, so circle is finished with before field() is called
    // below.
    Reflector& circle = reflector.reflectTagged("kind", {"circle", 7}, circleOptions);
    circle.describeRange(1, 9);
    ASSERT_EQ(node.alternatives.size(), 1u);
    EXPECT_EQ(node.kind, TypeNode::TaggedKind);
    EXPECT_EQ(node.tagKey, "kind");
    EXPECT_EQ(node.alternatives[0].tag, "circle");
    EXPECT_EQ(node.alternatives[0].word, 7u);
    EXPECT_TRUE(node.alternatives[0].node.hasMinimum);
    EXPECT_EQ(node.alternatives[0].node.maximum, 9);

    // A negative value and a gap, so positions cannot stand in for values. Names and values are
    // parallel lists: index 1 pairs "high" with 100.
    const EnumEntry entries[] = {{"low", -3}, {"high", 100}};
    Reflector& level = reflector.field("level", options);
    level.describeEnumValues(entries, "Level", "ns::Level");
    // Looked up after the field was added, because growing the fields vector may move its nodes.
    const TypeNode& levelNode = node.fields.back().node;
    EXPECT_EQ(levelNode.kind, TypeNode::EnumKind);
    EXPECT_TRUE(levelNode.enumHasValues);
    EXPECT_EQ(levelNode.enumNames, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(levelNode.enumValues, (std::vector<std::int64_t>{-3, 100}));
}
