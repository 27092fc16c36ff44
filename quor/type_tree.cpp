/*
 * Builds a tree of TypeNode values describing a type, by answering the calls of its reflect
 * function without touching data. Each TypeReflector fills one node: the constructor sets the kind
 * from the options, and later calls add names, fields, enum entries or ranges. field, element and
 * reflectTagged create a child node and a reflector for it that points back to its parent, and
 * those links stop a record that contains itself. A reflector holds one child at a time, so each
 * child must be finished before the next is requested.
 */
#include "quor/type_tree.h"

namespace Quor::TypeTree
{

TypeReflector::TypeReflector(TypeNode& node, Options options, TypeReflector* parent)
    : Reflector(std::move(options)), node(&node), parent(parent)
{
    switch (opts.shape)
    {
    case Shape::Scalar:
        node.kind = TypeNode::ScalarKind;
        break;
    case Shape::Record:
        node.kind = TypeNode::RecordKind;
        break;
    case Shape::Vector:
        node.kind = TypeNode::VectorKind;
        node.element = std::make_unique<TypeNode>();
        break;
    case Shape::Map:
        node.kind = TypeNode::MapKind;
        node.element = std::make_unique<TypeNode>();
        break;
    case Shape::Other:
        node.kind = TypeNode::OtherKind;
        break;
    }
    node.optional = opts.optional;
    node.omitWhenEmpty = opts.omitWhenEmpty;
    node.doc = opts.doc.text;
}

TypeReflector::~TypeReflector() = default;

bool TypeReflector::reflect(Scalar value)
{
    // Scalar alternatives in order: bool, 32-bit int, double, string, 64-bit int.
    static constexpr std::int32_t codes[] = {TypeNode::BoolScalar, TypeNode::Int32Scalar,
                                             TypeNode::DoubleScalar, TypeNode::StringScalar,
                                             TypeNode::Int64Scalar};
    // Only the alternative held matters, not its value; the table must follow any change in the
    // order of Scalar.
    node->scalar = codes[value.index()];
    return true;
}

bool TypeReflector::beginObject(std::string_view name, std::string_view qualifiedName)
{
    node->name = name;
    node->rawName = qualifiedName;
    // Looks for the same record among those still being described further up. If a Node holds a
    // list of Node, the inner one gets its names and then false, so its fields stay empty and the
    // descent ends. Two members of the same type side by side are both described in full.
    for (const TypeReflector* up = parent; up != nullptr; up = up->parent)
        if (up->describingRecord == qualifiedName)
            return false;
    describingRecord = qualifiedName;
    return true;
}

void TypeReflector::describeEnum(std::span<const std::string_view> names, std::string_view name,
                                 std::string_view qualifiedName)
{
    node->kind = TypeNode::EnumKind;
    node->name = name;
    node->rawName = qualifiedName;
    node->enumNames.assign(names.begin(), names.end());
    node->enumValues.clear();
}

void TypeReflector::describeEnumValues(std::span<const EnumEntry> entries, std::string_view name,
                                       std::string_view qualifiedName)
{
    node->kind = TypeNode::EnumKind;
    node->name = name;
    node->rawName = qualifiedName;
    node->enumNames.clear();
    node->enumValues.clear();
    node->enumHasValues = true;
    for (const auto& entry : entries)
    {
        // Names and values are added in pairs, so the same index in both lists means the same
        // enumerator.
        node->enumNames.emplace_back(entry.name);
        node->enumValues.push_back(entry.value);
    }
}

Reflector& TypeReflector::describe(TypeNode& childNode, const Options& options)
{
    // Destroys the child returned before, so references from earlier calls end here.
    child = std::make_unique<TypeReflector>(childNode, options, this);
    return *child;
}

TypeNode& TypeReflector::elementNode()
{
    if (!node->element)
        node->element = std::make_unique<TypeNode>();
    return *node->element;
}

Reflector& TypeReflector::field(std::string_view name, const Options& options)
{
    // Every key of a map has the one value type.
    if (node->kind == TypeNode::MapKind)
        return describe(elementNode(), options);
    node->fields.push_back({std::string(name), TypeNode()});
    return describe(node->fields.back().node, options);
}

Reflector& TypeReflector::element(std::uint64_t, const Options& options)
{
    return describe(elementNode(), options);
}

void TypeReflector::describeRange(std::int64_t minimum, std::int64_t maximum)
{
    node->minimum = minimum;
    node->maximum = maximum;
    node->hasMinimum = true;
    node->hasMaximum = true;
}

Reflector& TypeReflector::reflectTagged(std::string_view tagKey, const TaggedAlternative& alternative,
                                        const Options& options)
{
    node->kind = TypeNode::TaggedKind;
    node->tagKey = tagKey;
    // Each call appends, so one call per alternative gathers them all under this node.
    node->alternatives.push_back({std::string(alternative.tag), alternative.word, TypeNode()});
    return describe(node->alternatives.back().node, options);
}

} // namespace Quor::TypeTree
