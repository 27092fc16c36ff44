/*
 * Pins down JSON values and objects with GoogleTest: which kind each constructor picks, how strict
 * the accessors are, how numbers convert and compare, and how objects order and find their keys.
 * Each test builds its own values, so they share no state and can run in any order. Failed
 * accesses are compared by their full message, which makes the wording of those errors part of
 * what is tested.
 */
#include "quor/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Quor::Json;

namespace
{

// Turns a throwing access into text that can be compared. Only AccessError is caught, so another
// exception type fails the test, and an access that does not throw yields a marker that matches no
// expected message.
std::string accessErrorOf(const std::function<void()>& access)
{
    try
    {
        access();
    }
    catch (const AccessError& e)
    {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(JsonValue, ConstructorsPickTheKind)
{
    struct Case
    {
        Value value;
        Value::Kind kind;
    };
    // The kind follows the C++ type, not the number: 3.0 stays a Double although it is whole. The
    // literal \"\" guards against overload trouble, since a character pointer converts to bool
    // more readily than to std::string.
    const Case cases[] = {
        {Value(), Value::Kind::Null},
        {Value(nullptr), Value::Kind::Null},
        {Value(true), Value::Kind::Bool},
        {Value(std::int32_t(-5)), Value::Kind::Integer},
        {Value(std::int64_t(1) << 40), Value::Kind::Integer},
        {Value(3u), Value::Kind::Integer},
        {Value(std::size_t(7)), Value::Kind::Integer},
        {Value(3.0), Value::Kind::Double},
        {Value(std::nan("")), Value::Kind::Double},
        {Value(""), Value::Kind::String},
        {Value(std::string("x")), Value::Kind::String},
        {Value(Array{}), Value::Kind::Array},
        {Value(Object{}), Value::Kind::Object},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.kind(), c.kind) << stringify(c.value);

    EXPECT_EQ(Value(std::int32_t(-5)).asInt64(), -5); // sign-extended
    EXPECT_EQ(Value("").asString(), "");
    EXPECT_TRUE(Value(3.0).isNumber());
    EXPECT_FALSE(Value(3.0).isInteger());
}

TEST(JsonValue, KindNamesCountIntegersAndDoublesAsNumbers)
{
    EXPECT_EQ(Value(1).kindName(), "number");
    EXPECT_EQ(Value(1.5).kindName(), "number");
    EXPECT_EQ(Value().kindName(), "null");
    EXPECT_EQ(Value(false).kindName(), "bool");
    EXPECT_EQ(Value("a").kindName(), "string");
    EXPECT_EQ(Value(Array{}).kindName(), "array");
    EXPECT_EQ(Value(Object{}).kindName(), "object");
}

TEST(JsonValue, AccessorsThrowWithTheKindsInTheText)
{
    struct Case
    {
        std::function<void()> access;
        std::string text;
    };
    // Accessors do not convert between kinds, so the string \"5\" is not parsed as a number. The
    // last case reads an Integer through asDouble, which also throws; both number kinds share one
    // name, hence \"number\" twice in its text.
    const Case cases[] = {
        {[] { Value(3).asBool(); }, "expected bool but value is number"},
        {[] { Value().asObject(); }, "expected object but value is null"},
        {[] { Value("5").asNumber(); }, "expected number but value is string"},
        {[] { Value("5").asInt64(); }, "expected number but value is string"},
        {[] { Value(true).asInt(); }, "expected number but value is bool"},
        {[] { Value(1).asString(); }, "expected string but value is number"},
        {[] { Value(Object{}).asArray(); }, "expected array but value is object"},
        {[] { Value(2).asDouble(); }, "expected number but value is number"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accessErrorOf(c.access), c.text);
}

TEST(JsonValue, AsInt64AcceptsOnlyExactIntegers)
{
    const std::string inexact =
        "expected integer but value is a number with no exact 64-bit integer representation";
    EXPECT_EQ(Value(3.0).asInt64(), 3);
    // -2^63 is exactly representable as a double and is the lowest int64, so it converts.
    EXPECT_EQ(Value(-9223372036854775808.0).asInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::max()).asInt64(),
              std::numeric_limits<std::int64_t>::max());
    // 3.5 has a fraction, and 2^63 is one past the largest int64 although its neighbour -2^63
    // passes above. NaN and the infinities get the same message.
    for (double d : {3.5, 1e19, 9223372036854775808.0, std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_EQ(accessErrorOf([d] { Value(d).asInt64(); }), inexact) << d;
}

TEST(JsonValue, NumberConversions)
{
    // 2^53 + 1 has no double; the nearest is 2^53.
    EXPECT_EQ(Value((std::int64_t(1) << 53) + 1).asNumber(), 9007199254740992.0);
    // asInt is the lenient accessor: it drops the fraction toward zero, clamps values beyond the
    // int32 range to the nearest limit, and turns NaN into 0.
    EXPECT_EQ(Value(-3.9).asInt(), -3);
    EXPECT_EQ(Value(3.9).asInt(), 3);
    EXPECT_EQ(Value(7).asInt(), 7);
    EXPECT_EQ(Value(1e12).asInt(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(Value(-1e12).asInt(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Value(std::nan("")).asInt(), 0);
}

TEST(JsonObject, KeepsKeysInByteOrderAndOneEntryPerKey)
{
    Object o;
    o["b"] = 1;
    o["B"] = 2;
    o["a"] = 3;
    o["aa"] = 4;
    // emplace does not replace an existing entry, so \"a\" still holds 3 below; insert_or_assign
    // does replace it.
    EXPECT_FALSE(o.emplace("a", 99).second);
    std::vector<std::string> keys;
    for (const auto& [key, value] : o)
        keys.push_back(key);
    // Upper case sorts before lower case by byte value, and a key comes before the longer keys it
    // begins.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b"}));
    EXPECT_EQ(o.at("a"), Value(3));

    o.insert_or_assign("a", 5);
    EXPECT_EQ(o.at("a"), Value(5));
    EXPECT_EQ(o.erase("aa"), 1u);
    EXPECT_EQ(o.erase("aa"), 0u);
    EXPECT_EQ(o.size(), 3u);
    // A lookup through at throws on a missing key, whereas the indexing above adds one.
    EXPECT_THROW(o.at("zz"), std::out_of_range);
}

TEST(JsonObject, FindIsExactAndNeverThrows)
{
    Object o{{"Key", 1}};
    ASSERT_NE(find(o, "Key"), nullptr);
    EXPECT_EQ(*find(o, "Key"), Value(1));
    // Case matters, and a miss gives a null pointer; JsonReflector::field relies on that to detect
    // an absent key.
    EXPECT_EQ(find(o, "key"), nullptr);
    EXPECT_EQ(find(Object{}, "Key"), nullptr);
}

TEST(JsonValue, NullToEmptyObjectReplacesOnlyNull)
{
    EXPECT_EQ(nullToEmptyObject(Value()), Value(Object{}));
    // An empty array is not null, so it must come back as an array.
    EXPECT_EQ(nullToEmptyObject(Value(Array{})), Value(Array{}));
    EXPECT_EQ(nullToEmptyObject(Value(Object{{"a", 1}})), Value(Object{{"a", 1}}));
}

TEST(JsonValue, CopiesAreDeep)
{
    Value original(Object{{"list", Array{1, 2}}});
    Value copy = original;
    // Changes an array two levels down, where a copy that shared its nested containers would also
    // change the original.
    copy.asObject()["list"].asArray().push_back(3);
    EXPECT_EQ(original.asObject().at("list").asArray().size(), 2u);
    EXPECT_EQ(copy.asObject().at("list").asArray().size(), 3u);
    EXPECT_NE(original, copy);
}

TEST(JsonValue, NumbersCompareByExactValueAcrossKinds)
{
    EXPECT_EQ(Value(3), Value(3.0));
    EXPECT_EQ(Value(3.0), Value(3));
    EXPECT_NE(Value(3), Value(3.5));
    // Converting the integer to double would round 2^53 + 1 to 2^53 and make the two look equal.
    // The next check does the same at the top of the range, where 2^63 - 1 would round to 2^63.
    EXPECT_NE(Value((std::int64_t(1) << 53) + 1), Value(9007199254740992.0));
    EXPECT_NE(Value(std::numeric_limits<std::int64_t>::max()), Value(9223372036854775808.0));
    EXPECT_NE(Value(0), Value(false));
    // NaN differs even from itself, as in IEEE arithmetic, so a value holding one never equals its
    // own copy.
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
    EXPECT_NE(Value("1"), Value(1));
}
