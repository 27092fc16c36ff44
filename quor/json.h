// The one in-memory JSON value of the system, with its text reader and writer.
// Files, RPC envelopes, the page's bridge messages and HTTP bodies all pass through Quor::Json::Value;
// records reach it through the JSON reflector (quor/json_reflector.h).
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Quor::Json
{

class Value;

using Array = std::vector<Value>;

// A map from key to value kept sorted by byte-wise key order, one entry per key, so every object is
// enumerated (and written) in key order. Stored flat: documents are read far more often than edited, and
// a contiguous run of members parses and walks much faster than a node per member.
// Inserting or erasing invalidates iterators and references into the object.
class Object
{
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    Object() = default;
    Object(std::initializer_list<value_type> members);

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    size_type size() const;
    bool empty() const;
    void clear();
    void reserve(size_type n);

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    // Throws std::out_of_range when the key is absent.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;

    // Inserts a null member when the key is absent.
    Value& operator[](std::string_view key);

    // Inserts when the key is absent; an existing member is kept and returned with false.
    std::pair<iterator, bool> insert(value_type member);
    template <class V> std::pair<iterator, bool> emplace(std::string_view key, V&& value);
    template <class V> std::pair<iterator, bool> try_emplace(std::string_view key, V&& value);
    // Inserts or overwrites.
    template <class V> std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);

    size_type erase(std::string_view key);
    iterator erase(const_iterator position);

    bool operator==(const Object& other) const;

private:
    friend class Reader;

    iterator lowerBound(std::string_view key);

    std::vector<value_type> members;
};

// Base of the JSON exceptions; what() is the message.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Thrown by the typed accessors of Value when the kind does not fit.
class AccessError : public Error
{
public:
    using Error::Error;
};

// Thrown by parse: "JSON parse error at position <byte offset>: <reason>".
class ParseError : public Error
{
public:
    ParseError(std::size_t position, std::string_view reason);

    std::size_t position() const { return at; }
    const std::string& reason() const { return why; }

private:
    std::size_t at;
    std::string why;
};

class Value
{
public:
    // The alternatives, in storage order.
    enum class Kind : std::uint8_t
    {
        Null,
        Bool,
        Integer,
        Double,
        String,
        Array,
        Object,
    };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(std::int32_t i) : data(std::int64_t(i)) {}
    Value(std::int64_t i) : data(i) {}
    // Other integer types are stored as the integer kind; an unsigned value beyond the 64-bit signed range
    // keeps its magnitude as a double.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int32_t> && !std::same_as<I, std::int64_t> &&
             !std::same_as<I, char>) Value(I i)
    {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t))
        {
            if (i > std::uint64_t(INT64_MAX))
            {
                data = double(i);
                return;
            }
        }
        data = std::int64_t(i);
    }
    Value(double d) : data(d) {}
    Value(float f) : data(double(f)) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(std::string_view s) : data(std::string(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(char* s) : data(std::string(s)) {}
    // Any other pointer would silently become a bool.
    template <class T> Value(T*) = delete;
    Value(Array a) : data(std::move(a)) {}
    Value(Object o) : data(std::move(o)) {}

    Kind kind() const { return Kind(data.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Double; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // "null", "bool", "number" (integer and double alike), "string", "array" or "object".
    std::string_view kindName() const;

    // The typed accessors throw AccessError "expected <kind> but value is <actual kind>".
    bool asBool() const;
    // An integer converts to the nearest double.
    double asNumber() const;
    // An integer, or a double that holds an exact 64-bit integer.
    std::int64_t asInt64() const;
    // The number truncated toward zero; a value outside the 32-bit range saturates at its bounds, and NaN
    // gives 0.
    std::int32_t asInt() const;
    const std::string& asString() const;
    std::string& asString();
    const Array& asArray() const;
    Array& asArray();
    const Object& asObject() const;
    Object& asObject();
    // The double payload alone; integers are refused.
    double& asDouble();
    double asDouble() const;

    // Numbers compare by exact value across the two kinds (the integer 3 equals the double 3.0, as the writer
    // makes them alike); everything else compares by kind and content.
    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> data;
};

// The member of `object` under `key`, or null when there is none. Never throws.
const Value* find(const Object& object, std::string_view key);
Value* find(Object& object, std::string_view key);

// A copy of `value` in which null becomes the empty object: command payloads may be left out.
Value nullToEmptyObject(const Value& value);

// Reads strict JSON text plus `//` and `/* */` comments. Throws ParseError.
Value parse(std::string_view text);

// As parse, but any failure gives the null value. Never throws.
Value parseOrNull(std::string_view text) noexcept;

// Compact text for an indent of 0 or less, else `indent` spaces per level. Object keys come out sorted,
// integral doubles as integers, NaN and infinities as null.
std::string stringify(const Value& value, int indent = 0);

// Appends the text of `value` at nesting level `depth` to `out`.
void writeValue(std::string& out, const Value& value, int indent, int depth);

// Arrays and objects nested deeper than this are refused by the reader ("nesting too deep"): outside input
// reaches it from the network, local sockets and the page, and each level costs stack.
inline constexpr int maxNestingDepth = 512;

// ---------------------------------------------------------------------------------------------------------

// Defined here rather than in the class: they need the complete Value.
inline Object::iterator Object::begin()
{
    return members.begin();
}
inline Object::iterator Object::end()
{
    return members.end();
}
inline Object::const_iterator Object::begin() const
{
    return members.begin();
}
inline Object::const_iterator Object::end() const
{
    return members.end();
}
inline Object::size_type Object::size() const
{
    return members.size();
}
inline bool Object::empty() const
{
    return members.empty();
}
inline void Object::clear()
{
    members.clear();
}
inline void Object::reserve(size_type n)
{
    members.reserve(n);
}
inline Object::iterator Object::erase(const_iterator position)
{
    return members.erase(position);
}
inline bool Object::contains(std::string_view key) const
{
    return find(key) != end();
}

template <class V> std::pair<Object::iterator, bool> Object::emplace(std::string_view key, V&& value)
{
    return try_emplace(key, std::forward<V>(value));
}

template <class V> std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key, V&& value)
{
    auto it = lowerBound(key);
    if (it != members.end() && it->first == key)
        return {it, false};
    it = members.emplace(it, std::string(key), Value(std::forward<V>(value)));
    return {it, true};
}

template <class V> std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& value)
{
    auto it = lowerBound(key);
    if (it != members.end() && it->first == key)
    {
        it->second = Value(std::forward<V>(value));
        return {it, false};
    }
    it = members.emplace(it, std::string(key), Value(std::forward<V>(value)));
    return {it, true};
}

} // namespace Quor::Json
