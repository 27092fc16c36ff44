/*
 * Implements the keyed object, the checked accessors and the equality of the JSON value. Lookup
 * and insertion on an object go through one binary search over a flat sorted vector, whose order
 * and unique keys the search, the writes and the comparison all rely on. The accessors test which
 * alternative the variant holds and hand back the payload, or throw an AccessError naming both
 * kinds. Numbers live as either a 64-bit integer or a double, so conversions and comparisons
 * between the two check range and fraction before they cast.
 */
#include "quor/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quor::Json
{

namespace
{

// Being noreturn, it lets the accessors end in this call without a return statement after it.
[[noreturn]] void throwKind(std::string_view expected, const Value& actual)
{
    std::string text = "expected ";
    text += expected;
    text += " but value is ";
    text += actual.kindName();
    throw AccessError(text);
}

} // namespace

// --- Object -----------------------------------------------------------------------------------------------

Object::Object(std::initializer_list<value_type> list)
{
    // An upper bound: with duplicate keys fewer members are stored, since try_emplace keeps the
    // first one and drops later ones.
    members.reserve(list.size());
    for (const auto& member : list)
        try_emplace(member.first, member.second);
}

Object::iterator Object::lowerBound(std::string_view key)
{
    // Members usually arrive in key order (records written field by field, maps in key order, our own
    // text), so appending is the common case and is checked first.
    if (members.empty() || std::string_view(members.back().first) < key)
        return members.end();
    // Gives the first member whose key is not less than `key`: the match if there is one, else the
    // place where inserting keeps the order. With keys a, c, e, both "b" and "c" give the position
    // of c, so callers must still compare the key.
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const value_type& member, std::string_view k) { return member.first < k; });
}

Object::iterator Object::find(std::string_view key)
{
    auto it = lowerBound(key);
    return it != members.end() && it->first == key ? it : members.end();
}

Object::const_iterator Object::find(std::string_view key) const
{
    // The cast only shares the search, which changes nothing; the result converts back to a const
    // iterator.
    return const_cast<Object*>(this)->find(key);
}

Value& Object::at(std::string_view key)
{
    auto it = find(key);
    if (it == members.end())
        throw std::out_of_range("no member \"" + std::string(key) + "\" in JSON object");
    return it->second;
}

const Value& Object::at(std::string_view key) const
{
    return const_cast<Object*>(this)->at(key);
}

Value& Object::operator[](std::string_view key)
{
    // The null is used only when the key is new; an existing value stays as it is.
    return try_emplace(key, nullptr).first->second;
}

std::pair<Object::iterator, bool> Object::insert(value_type member)
{
    // The search reads the key in place, so it has to finish before `member` is moved from below.
    auto it = lowerBound(member.first);
    if (it != members.end() && it->first == member.first)
        return {it, false};
    return {members.insert(it, std::move(member)), true};
}

Object::size_type Object::erase(std::string_view key)
{
    auto it = find(key);
    if (it == members.end())
        return 0;
    members.erase(it);
    return 1;
}

bool Object::operator==(const Object& other) const
{
    // Comparing member by member is enough because both sides are sorted with unique keys: the
    // order of insertion cannot matter.
    return members == other.members;
}

// --- Errors -----------------------------------------------------------------------------------------------

ParseError::ParseError(std::size_t position, std::string_view reason)
    : Error("JSON parse error at position " + std::to_string(position) + ": " + std::string(reason)),
      at(position), why(reason)
{
}

// --- Value ------------------------------------------------------------------------------------------------

std::string_view Value::kindName() const
{
    switch (kind())
    {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "bool";
    case Kind::Integer:
    case Kind::Double:
        return "number";
    case Kind::String:
        return "string";
    case Kind::Array:
        return "array";
    case Kind::Object:
        return "object";
    }
    // Reached only when the variant holds no alternative, as after an assignment that threw
    // midway.
    return "null";
}

bool Value::asBool() const
{
    if (auto* b = std::get_if<bool>(&data))
        return *b;
    throwKind("bool", *this);
}

double Value::asNumber() const
{
    if (auto* i = std::get_if<std::int64_t>(&data))
        return double(*i);
    if (auto* d = std::get_if<double>(&data))
        return *d;
    throwKind("number", *this);
}

std::int64_t Value::asInt64() const
{
    if (auto* i = std::get_if<std::int64_t>(&data))
        return *i;
    // Integers have returned already, so this yields the double or throws for other kinds. Then
    // 3.0 gives 3, while 3.5 fails the truncation test.
    const double d = asDouble();
    // Both bounds are exact doubles: -2^63 is representable, 2^63 is one past the largest int64.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return std::int64_t(d);
    throw AccessError("expected integer but value is a number with no exact 64-bit integer representation");
}

std::int32_t Value::asInt() const
{
    // Truncation comes first, so -2.9 becomes -2. NaN and out-of-range values must be settled
    // before the final cast, which is undefined for them; 3e9 gives 2147483647.
    const double d = std::trunc(asNumber());
    if (std::isnan(d))
        return 0;
    if (d <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (d >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(d);
}

const std::string& Value::asString() const
{
    if (auto* s = std::get_if<std::string>(&data))
        return *s;
    throwKind("string", *this);
}

std::string& Value::asString()
{
    if (auto* s = std::get_if<std::string>(&data))
        return *s;
    throwKind("string", *this);
}

const Array& Value::asArray() const
{
    if (auto* a = std::get_if<Array>(&data))
        return *a;
    throwKind("array", *this);
}

Array& Value::asArray()
{
    if (auto* a = std::get_if<Array>(&data))
        return *a;
    throwKind("array", *this);
}

const Object& Value::asObject() const
{
    if (auto* o = std::get_if<Object>(&data))
        return *o;
    throwKind("object", *this);
}

Object& Value::asObject()
{
    if (auto* o = std::get_if<Object>(&data))
        return *o;
    throwKind("object", *this);
}

double& Value::asDouble()
{
    if (auto* d = std::get_if<double>(&data))
        return *d;
    throwKind("number", *this);
}

double Value::asDouble() const
{
    return const_cast<Value*>(this)->asDouble();
}

bool Value::operator==(const Value& other) const
{
    // Swapping the operands leaves one mixed case to handle, with the double on the left.
    if (isInteger() && other.isDouble())
        return other == *this;
    if (isDouble() && other.isInteger())
    {
        // The double is cast to an integer, not the reverse, which would round: 9007199254740993
        // would become 9007199254740992.0 and wrongly match it. The range test guards the cast and
        // also turns away NaN.
        const double d = std::get<double>(data);
        return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d) &&
               std::int64_t(d) == std::get<std::int64_t>(other.data);
    }
    return data == other.data;
}

// --- Functions on objects ---------------------------------------------------------------------------------

const Value* find(const Object& object, std::string_view key)
{
    auto it = object.find(key);
    // The pointer refers into the object's own storage, so it is good only until a member is
    // inserted or erased.
    return it == object.end() ? nullptr : &it->second;
}

Value* find(Object& object, std::string_view key)
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

Value nullToEmptyObject(const Value& value)
{
    // Only null is replaced; false, 0 or an empty array come back as they are, so the result need
    // not be an object.
    if (value.isNull())
        return Object{};
    return value;
}

} // namespace Quor::Json
