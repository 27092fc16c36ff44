// Type trees: the shape of a reflected type (fields, element types, enum names, optional markers, docs),
// built by running the type's own reflect function in describing mode. Command and event descriptors
// (quor/bridge.h) carry them lazily to describe the command surface to generated client code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quor/reflector.h"

namespace Quor::TypeTree
{

struct TypeField;
struct TypeAlternative;

// One node of a type tree; it owns its children.
struct TypeNode
{
    enum Kind : std::int32_t
    {
        ScalarKind = 0,
        RecordKind = 1,
        VectorKind = 2,
        MapKind = 3, // keyed by string
        EnumKind = 4,
        OtherKind = 5,  // Reflector::Shape::Other
        TaggedKind = 6, // internally tagged union
    };
    enum Scalar : std::int32_t
    {
        BoolScalar = 0,
        StringScalar = 1,
        DoubleScalar = 2,
        Int32Scalar = 3,
        Int64Scalar = 4,
    };

    std::int32_t kind = ScalarKind;
    bool optional = false;
    bool omitWhenEmpty = false;
    std::int32_t scalar = StringScalar; // for ScalarKind; a string until a scalar is seen
    std::string doc;
    std::string name;              // bare type name of records and enums
    std::string rawName;           // qualified type name of records and enums
    std::vector<TypeField> fields; // in declaration order
    std::string tagKey;
    std::vector<TypeAlternative> alternatives;
    std::unique_ptr<TypeNode> element;  // the element (value) type of vectors and maps
    std::vector<std::string> enumNames; // in value order
    bool enumHasValues = false;
    std::vector<std::int64_t> enumValues;
    std::int64_t minimum = 0;
    bool hasMinimum = false;
    std::int64_t maximum = 0;
    bool hasMaximum = false;
};

struct TypeField
{
    std::string name;
    TypeNode node;
};

struct TypeAlternative
{
    std::string tag;
    std::uint64_t word = 0;
    TypeNode node;
};

// Describes a type into a node. A record already being described further up the same branch ends in a
// node that carries only its names, so recursive types give finite trees.
class TypeReflector : public Reflector
{
public:
    TypeReflector(TypeNode& node, Options options, TypeReflector* parent = nullptr);
    ~TypeReflector() override;

    bool reflect(Scalar value) override;
    void reflectNull() override {}
    ValueKind valueKind() override { return ValueKind::Absent; }
    bool beginObject(std::string_view name, std::string_view qualifiedName) override;
    void describeEnum(std::span<const std::string_view> names, std::string_view name,
                      std::string_view qualifiedName) override;
    void describeEnumValues(std::span<const EnumEntry> entries, std::string_view name,
                            std::string_view qualifiedName) override;
    Reflector& field(std::string_view name, const Options& options) override;
    Reflector& element(std::uint64_t index, const Options& options) override;
    void describeRange(std::int64_t minimum, std::int64_t maximum) override;
    Reflector& reflectTagged(std::string_view tagKey, const TaggedAlternative& alternative,
                             const Options& options) override;

private:
    Reflector& describe(TypeNode& childNode, const Options& options);
    TypeNode& elementNode();

    TypeNode* node;
    std::unique_ptr<TypeReflector> child;
    TypeReflector* parent;
    std::string describingRecord; // qualified name, once beginObject went on
};

} // namespace Quor::TypeTree

namespace Quor::Detail
{

// The type information command and event descriptors carry; the tree is built only when asked for.
struct TypeInfo
{
    std::string_view name;
    std::string_view rawName;
    void (*build)(TypeTree::TypeNode& node) = nullptr;

    explicit operator bool() const { return build != nullptr; }
};

template <class T> TypeInfo makeTypeInfo()
{
    return {typeNameOf<T>(), rawTypeNameOf<T>(),
            [](TypeTree::TypeNode& node)
            {
                Reflector::Options options;
                options.mode = Reflector::Mode::Write;
                options.shape = shapeOf<T>();
                options.describing = true;
                TypeTree::TypeReflector reflector(node, std::move(options));
                T sample{};
                reflectValue(reflector, sample);
            }};
}

} // namespace Quor::Detail
