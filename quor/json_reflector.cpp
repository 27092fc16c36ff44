/*
 * Walks a JSON tree in step with reflected data, writing scalars into it or reading them out
 * according to the mode in the options. Each reflector stands on one JSON value; field and element
 * aim a single reused child at a nested value, so a caller must finish with one member before
 * asking for the next. A field marked omitWhenEmpty is written to a side value and enters its
 * parent object only through commitPendingField. When reading, missing keys and elements become
 * absent children standing on null.
 */
#include "quor/json_reflector.h"

#include <cmath>
#include <limits>

namespace Quor
{

namespace
{

// A double truncated toward zero into an integer type; false when it is not finite or out of range.
template <class I> bool truncatedInto(double d, I& out)
{
    if (!std::isfinite(d))
        return false;
    // Truncating before the range check lets 2147483647.9 become the int32 2147483647, while
    // 2147483648.0 is refused. The check must come before the conversion, which is undefined for
    // an out-of-range double.
    d = std::trunc(d);
    // The upper bound 2^(bits-1) is exact as a double; the value must stay below it.
    constexpr double upper = -double(std::numeric_limits<I>::min());
    if (d < double(std::numeric_limits<I>::min()) || d >= upper)
        return false;
    out = I(d);
    return true;
}

} // namespace

JsonReflector::JsonReflector(Json::Value& target, Options options)
    : JsonReflector(target, std::move(options), false)
{
}

JsonReflector::JsonReflector(Json::Value& target, Options options, bool absent)
    : Reflector(std::move(options)), target(&target), absent(absent)
{
    prepareTarget();
}

JsonReflector::~JsonReflector() = default;

void JsonReflector::reset(Json::Value& newTarget, const Options& options, bool isAbsent)
{
    opts = options;
    target = &newTarget;
    absent = isAbsent;
    // Without this, a child last used for an omitWhenEmpty field could commit again and overwrite
    // that key with null.
    pendingParent = nullptr;
    prepareTarget();
}

// Gives a written container its JSON kind up front, so an empty vector comes out as [] and an
// empty record as {} instead of null. A target already of the right kind keeps its contents.
void JsonReflector::prepareTarget()
{
    if (opts.mode != Mode::Write || absent)
        return;
    switch (opts.shape)
    {
    case Shape::Vector:
        if (!target->isArray())
            *target = Json::Array{};
        break;
    case Shape::Record:
    case Shape::Map:
    case Shape::Other:
        if (!target->isObject())
            *target = Json::Object{};
        break;
    case Shape::Scalar:
        break;
    }
}

JsonReflector& JsonReflector::makeChild(Json::Value& childTarget, const Options& options, bool isAbsent)
{
    if (child)
        child->reset(childTarget, options, isAbsent);
    else
        child.reset(new JsonReflector(childTarget, options, isAbsent));
    return *child;
}

bool JsonReflector::reflect(Scalar value)
{
    if (opts.mode == Mode::Write)
    {
        std::visit([this](auto* p) { *target = Json::Value(*p); }, value);
        return true;
    }
    const Json::Value& v = *target; // the null scratch when absent, so nothing below matches
    return std::visit(
        [&v](auto* p)
        {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, bool>)
            {
                if (!v.isBool())
                    return false;
                *p = v.asBool();
                return true;
            }
            else if constexpr (std::is_same_v<T, std::int32_t>)
            {
                // Integers wrap but doubles do not: the Integer 4294967297 reads as 1, while the
                // Double 4294967297.0 is out of range and returns false.
                if (v.isInteger())
                {
                    *p = std::int32_t(std::uint32_t(std::uint64_t(v.asInt64()))); // the low 32 bits
                    return true;
                }
                return v.isDouble() && truncatedInto(v.asDouble(), *p);
            }
            else if constexpr (std::is_same_v<T, std::int64_t>)
            {
                if (v.isInteger())
                {
                    *p = v.asInt64();
                    return true;
                }
                return v.isDouble() && truncatedInto(v.asDouble(), *p);
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                if (!v.isNumber())
                    return false;
                *p = v.asNumber();
                return true;
            }
            else
            {
                if (!v.isString())
                    return false;
                *p = v.asString();
                return true;
            }
        },
        value);
}

void JsonReflector::reflectNull()
{
    // A reading reflector stands on the caller's value and never changes it.
    if (opts.mode == Mode::Write)
        *target = Json::Value();
}

Reflector::ValueKind JsonReflector::valueKind()
{
    // The scratch value is null, so without this check a missing key would look like an explicit
    // null.
    if (absent)
        return ValueKind::Absent;
    switch (target->kind())
    {
    case Json::Value::Kind::Null:
        return ValueKind::Null;
    case Json::Value::Kind::Bool:
        return ValueKind::Bool;
    case Json::Value::Kind::Integer:
    case Json::Value::Kind::Double:
        return ValueKind::Number;
    case Json::Value::Kind::String:
        return ValueKind::String;
    case Json::Value::Kind::Array:
        return ValueKind::Array;
    case Json::Value::Kind::Object:
        return ValueKind::Object;
    }
    return ValueKind::Null;
}

// Goes by how the number is stored, so a Double 3.0 gives false.
bool JsonReflector::holdsInteger()
{
    return !absent && target->isInteger();
}

void JsonReflector::commitPendingField()
{
    if (pendingParent == nullptr)
        return;
    JsonReflector& parent = *pendingParent;
    if (!parent.target->isObject())
        *parent.target = Json::Object{};
    // The child has been writing into the parent's pending value. That value moves into the tree
    // here and the child is aimed at the new member, so later writes land there; clearing
    // pendingParent makes a second call do nothing.
    Json::Value& member = parent.target->asObject()[parent.pendingKey];
    member = std::move(parent.pending);
    parent.pending = Json::Value();
    target = &member;
    pendingParent = nullptr;
}

Reflector& JsonReflector::field(std::string_view name, const Options& options)
{
    if (opts.mode == Mode::Write)
    {
        if (!target->isObject())
            *target = Json::Object{};
        // The key is not created yet: if the child is never committed, the parent object shows no
        // trace of it.
        if (options.omitWhenEmpty)
        {
            pendingKey = name;
            pending = Json::Value();
            JsonReflector& made = makeChild(pending, options, false);
            made.pendingParent = this;
            return made;
        }
        return makeChild(target->asObject()[name], options, false);
    }
    if (target->isObject())
        if (Json::Value* member = Json::find(target->asObject(), name))
            return makeChild(*member, options, false);
    // The child stands on a null, so a field or element asked of it is absent in turn.
    scratch = Json::Value();
    return makeChild(scratch, options, true);
}

Reflector& JsonReflector::element(std::uint64_t index, const Options& options)
{
    if (opts.mode == Mode::Write)
    {
        if (!target->isArray())
            *target = Json::Array{};
        auto& elements = target->asArray();
        // Writing past the end fills the gap with nulls: index 2 on an empty array gives three
        // elements. Growth may move the elements, so the child is aimed only after the resize.
        if (index >= elements.size())
            elements.resize(index + 1);
        return makeChild(elements[index], options, false);
    }
    if (target->isArray() && index < target->asArray().size())
        return makeChild(target->asArray()[index], options, false);
    scratch = Json::Value();
    return makeChild(scratch, options, true);
}

std::uint64_t JsonReflector::arraySize()
{
    return target->isArray() ? target->asArray().size() : 0;
}

void JsonReflector::resizeArray(std::uint64_t count)
{
    // fromJson casts away const to build its reflector, so resizing in read mode would alter the
    // caller's document.
    if (opts.mode != Mode::Write)
        return;
    if (!target->isArray())
        *target = Json::Array{};
    target->asArray().resize(count);
}

std::vector<std::string> JsonReflector::objectKeys()
{
    std::vector<std::string> keys;
    if (target->isObject())
    {
        keys.reserve(target->asObject().size());
        for (const auto& [key, value] : target->asObject())
            keys.push_back(key);
    }
    return keys;
}

// The type name is ignored, so this call leaves no trace in the JSON.
void JsonReflector::polymorphic(std::string_view) {}

} // namespace Quor
