/*
 * Checks the compile-time names of types, enumerators and members, and the JSON that one reflect
 * function per record both writes and reads. The records in testns list their members with
 * QUOR_RECORD or by hand; toJson and fromJson then drive that same function in opposite
 * directions. Tests of lenient reading fill a record with known values, parse a small JSON text
 * into it and look at what changed, so a member that was kept can be told from one that was reset.
 * Small reflectors local to a test take the place of the JSON one where the base class or the
 * passing of options is examined.
 */
#include "quor/json_reflector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>

using namespace Quor;
using Json::parse;
using Json::stringify;

namespace testns
{

// The byte sets the limits that the tests probe: 200 fits without having a name, while 300 and -1
// do not fit and must leave a member alone.
enum class Verdict : std::uint8_t
{
    pending,
    accepted,
    rejected,
};

// Signed and wider than a byte, with one negative enumerator, so that the offset of the name table
// shows. An input of 5000000000 is beyond 32 bits and is refused.
enum class Level : std::int32_t
{
    low = -3,
    high = 100,
    beyond = 1000, // outside the table
};

struct Inner
{
    std::string label;
    std::int32_t weight = 0;
};
QUOR_RECORD(Inner, label, weight)

struct Everything
{
    bool flag = false;
    std::int32_t count = 0;
    std::int64_t big = 0;
    double ratio = 0;
    float ratio32 = 0;
    std::string name;
    Verdict verdict = Verdict::pending;
    Inner inner;
    std::vector<std::string> tags;
    std::vector<Inner> items;
    std::map<std::string, double> scores;
    std::unordered_map<std::string, Inner> byName;
    std::optional<std::string> note;
    std::optional<Inner> extra;
    // Differs from note and extra in both directions. When empty it writes no key, where they
    // write null, and an absent key empties it on reading, where they keep what they held.
    OmitWhenEmpty<bool> hidden;
    std::vector<std::vector<std::int32_t>> grid;
};
// The names double as JSON keys, but their order here does not set the order of the output: flag
// comes first in this list, yet the expected text starts with big because keys are sorted.
QUOR_RECORD(Everything, flag, count, big, ratio, ratio32, name, verdict, inner, tags, items, scores, byName,
            note, extra, hidden, grid)

enum Shade
{
    // Without a fixed underlying type the enum can hold just the values that fit the bits of its
    // largest enumerator, 0 to 3 here. Converting 7 or -1 to it would be undefined behaviour, so a
    // read has to refuse them.
    light,
    medium,
    dark,
};

// Members whose reads can fail inside a fitting kind: ranges, enums, element kinds.
struct Odd
{
    std::optional<std::int32_t> maybeCount;
    std::optional<std::string> maybeName;
    std::optional<Inner> maybeInner;
    std::optional<std::vector<std::string>> maybeTags;
    std::optional<Verdict> maybeVerdict;
    // This default and the three after it are all different from zero, so a failed read that reset
    // the member instead of keeping it would show.
    Verdict verdict = Verdict::accepted;
    Level level = Level::high;
    Shade shade = medium;
    // The largest float is about 3.4e38: 1e30 can be read into it, while -1e39 and 1e300 cannot
    // and leave 1.5 in place.
    float ratio32 = 1.5f;
    std::vector<std::int32_t> numbers;
    std::vector<Inner> items;
    std::map<std::string, double> scores;
};
QUOR_RECORD(Odd, maybeCount, maybeName, maybeInner, maybeTags, maybeVerdict, verdict, level, shade, ratio32,
            numbers, items, scores)

// A record that can only be written by a reflector that supports tagged unions.
struct Tagged
{
    std::string before;
};
inline void reflect(Quor::Reflector& r, Tagged& t)
{
    if (!Quor::beginRecord<Tagged>(r))
        return;
    // Must stay ahead of reflectTagged, which throws in the JSON reflector. On reading, the error
    // is swallowed after this member has been set, so "old" has become "new" by then.
    Quor::field(r, "before", t.before);
    r.reflectTagged("kind", {"circle", 1}, r.options());
}

struct Empty
{
};
QUOR_RECORD(Empty)

struct Config
{
    std::string channel;
};
inline void reflect(Quor::Reflector& r, Config& c)
{
    if (!Quor::beginRecord<Config>(r))
        return;
    // The text travels to the field's reflector inside its options, where the context test reads
    // it back.
    Quor::field(r, "channel", c.channel, Quor::Doc{"the chosen channel"});
}

// A hand-written reflect function that calls the writing operations whatever the mode.
struct Careless
{
};
inline void reflect(Quor::Reflector& r, Careless&)
{
    if (!Quor::beginRecord<Careless>(r))
        return;
    Quor::Reflector::Options options = r.options();
    // Were these two calls carried out while reading, the first would empty the list in the input
    // and the second would turn its name into null.
    r.field("list", options).resizeArray(0);
    r.field("name", options).reflectNull();
}

// Supplies names with template arguments. Nested has to lose the whole testns::Box<int>:: in front
// of it, though that prefix contains brackets.
template <class T> struct Box
{
    struct Nested
    {
    };
};

namespace
{
// The unnamed namespace adds a scope of its own to the compiler's text, which must be cut off
// along with testns.
struct Hidden
{
};
} // namespace

} // namespace testns

using testns::Everything;
using testns::Inner;
using testns::Verdict;

TEST(ReflectionNames, TypeNamesFromTheCompiler)
{
    EXPECT_EQ(Detail::rawTypeNameOf<testns::Config>(), "testns::Config");
    EXPECT_EQ(Detail::typeNameOf<testns::Config>(), "Config");
    EXPECT_EQ(Detail::typeNameOf<testns::Hidden>(), "Hidden");
    EXPECT_EQ(Detail::typeNameOf<testns::Box<int>::Nested>(), "Nested");
    // The last :: of the full text lies inside the angle brackets, between std and map. Cutting
    // there would leave "map<int, int> >", so the cut has to be made at the last one outside them.
    EXPECT_EQ((Detail::typeNameOf<testns::Box<std::map<int, int>>>()), "Box<std::map<int, int> >");
    EXPECT_EQ(Detail::typeNameOf<Verdict>(), "Verdict");
    EXPECT_EQ(Detail::typeNameOf<int>(), "int");
}

TEST(ReflectionNames, CutsOfSignatureTexts)
{
    // Forms other compilers print, besides what g++ prints for the instances above.
    EXPECT_EQ(Detail::withoutTypeKeyword(
                  Detail::signatureArgument("std::string_view f() [T = struct ostrel::HubState]", "T = ")),
              "ostrel::HubState");
    EXPECT_EQ(Detail::bareTypeName("a::b::C"), "C");
    EXPECT_EQ(Detail::bareTypeName("ostrel::Outer<a::B>::Inner"), "Inner");
    EXPECT_EQ(Detail::bareTypeName("X"), "X");
    EXPECT_EQ(Detail::enumeratorName("f() [with auto V = ns::E::name; std::string_view = x]"), "name");
    // An empty name marks a value that has no enumerator, whether the signature shows it as a
    // cast, as here, or as a bare number, as in the next line.
    EXPECT_EQ(Detail::enumeratorName("f() [with auto V = (ns::E)200; std::string_view = x]"), "");
    EXPECT_EQ(Detail::enumeratorName("f() [V = 200]"), "");
    // The scope marks in the template argument a::b must not mislead the cut, nor must the
    // parameter list that follows the name in the next case.
    EXPECT_EQ(Detail::memberName("f() [with auto Member = &ns::C<a::b>::getState; x]"), "getState");
    EXPECT_EQ(Detail::memberName("f() [Member = &ns::C::method(int)]"), "method");
}

TEST(ReflectionNames, EnumeratorAndMemberNamesOnThisCompiler)
{
    EXPECT_EQ(Detail::enumNameRaw<Verdict::rejected>(), "rejected");
    EXPECT_EQ(Detail::enumNameRaw<static_cast<Verdict>(200)>(), "");
    EXPECT_EQ(Detail::enumNameRaw<testns::Level::low>(), "low");
    EXPECT_EQ(Detail::enumNameRaw<static_cast<testns::Level>(-7)>(), "");
    EXPECT_EQ(Detail::memberNameOf<&Everything::ratio>(), "ratio");
    EXPECT_EQ(Detail::memberNameOf<&std::string::size>(), "size");

    constexpr auto& table = Detail::enumTable<testns::Level>;
    // Entries sit at value plus 128, so -3 is at index 125 and 100 at index 228. Index 128 belongs
    // to 0, which Level does not name, and a length of 0 marks such a gap.
    EXPECT_EQ(table[128 - 3].name, "low");
    EXPECT_EQ(table[128 - 3].value, -3);
    EXPECT_EQ(table[128 + 100].name, "high");
    EXPECT_EQ(table[128].length, 0u);
    EXPECT_EQ(Detail::enumNames<Verdict>().size(), 3u);
}

namespace
{

// Gives each member something other than its default, so that one lost in writing or reading is
// noticed.
Everything filled()
{
    Everything e;
    e.flag = true;
    e.count = -7;
    // 1099511627776 is 2 to the power 40; its low 32 bits are all zero, so passing it through a
    // 32-bit integer would turn it into 0.
    e.big = std::int64_t(1) << 40;
    // 0.25 and 1.5 are exact in binary, also as a float, which lets the tests compare text without
    // rounding.
    e.ratio = 0.25;
    e.ratio32 = 1.5f;
    e.name = "n\"ame";
    e.verdict = Verdict::rejected;
    e.inner = {"in", 3};
    e.tags = {"a", "b"};
    e.items = {{"x", 1}, {"y", 2}};
    e.scores = {{"z", 1.5}, {"m", 2}};
    // The keys are given as q, b and must come out as b, q. The iteration order of an unordered
    // map is unspecified and would make the expected text unstable if it reached the output.
    e.byName = {{"q", {"qq", 9}}, {"b", {"bb", 8}}};
    e.note = "hello";
    e.extra = Inner{"e", 5};
    // An optional that holds false is not empty, so the key hidden has to appear in the text.
    e.hidden = false;
    e.grid = {{1, 2}, {}, {3}};
    return e;
}

} // namespace

TEST(JsonReflection, EveryMemberProtocolWritesTheExpectedText)
{
    EXPECT_EQ(
        stringify(toJson(filled())),
        R"({"big":1099511627776,"byName":{"b":{"label":"bb","weight":8},"q":{"label":"qq","weight":9}},)"
        R"("count":-7,"extra":{"label":"e","weight":5},"flag":true,"grid":[[1,2],[],[3]],"hidden":false,)"
        R"("inner":{"label":"in","weight":3},"items":[{"label":"x","weight":1},{"label":"y","weight":2}],)"
        R"("name":"n\"ame","note":"hello","ratio":0.25,"ratio32":1.5,"scores":{"m":2,"z":1.5},)"
        R"("tags":["a","b"],"verdict":"rejected"})");

    // Empty optionals: null for std::optional, no key for OmitWhenEmpty; empty containers stay.
    EXPECT_EQ(stringify(toJson(Everything{})),
              R"({"big":0,"byName":{},"count":0,"extra":null,"flag":false,"grid":[],"inner":{"label":"",)"
              R"("weight":0},"items":[],"name":"","note":null,"ratio":0,"ratio32":0,"scores":{},"tags":[],)"
              R"("verdict":"pending"})");
    EXPECT_EQ(stringify(toJson(testns::Empty{})), "{}");
    EXPECT_EQ(stringify(toJson(testns::Config{"beta"})), R"({"channel":"beta"})");
}

TEST(JsonReflection, WrittenRecordsReadBackEqual)
{
    const Everything original = filled();
    Everything copy;
    fromJson(parse(stringify(toJson(original), 2)), copy);
    EXPECT_EQ(stringify(toJson(copy)), stringify(toJson(original)));
    // Comparing texts cannot reveal a member that toJson itself drops, since it would be missing
    // on both sides. These checks look at the copy directly.
    EXPECT_EQ(copy.byName.at("q").weight, 9);
    EXPECT_EQ(copy.grid, original.grid);
    EXPECT_EQ(copy.verdict, Verdict::rejected);
    EXPECT_EQ(copy.hidden, std::optional<bool>(false));
}

TEST(JsonReflection, EnumsReadNamesAndNumbersAndWriteUnnamedValuesAsNumbers)
{
    struct Case
    {
        std::string json;
        Verdict expected;
    };
    // A fraction is dropped, so 2.9 reads as 2, which is rejected. Names must match in case, and a
    // boolean is not taken for a number.
    const Case cases[] = {
        {R"({"verdict":"rejected"})", Verdict::rejected},
        {R"({"verdict":"Rejected"})", Verdict::accepted}, // no such name: unchanged
        {R"({"verdict":2})", Verdict::rejected},
        {R"({"verdict":2.9})", Verdict::rejected},
        {R"({"verdict":true})", Verdict::accepted},
        {R"({"verdict":null})", Verdict::accepted},
        {R"({})", Verdict::accepted},
    };
    for (const auto& c : cases)
    {
        Everything e;
        // Neither the default, pending, nor rejected, which the successful cases give. A kept, a
        // reset and a newly read member therefore all look different.
        e.verdict = Verdict::accepted;
        fromJson(parse(c.json), e);
        EXPECT_EQ(e.verdict, c.expected) << c.json;
    }

    Everything e;
    // With no name to write, the number is the one form that keeps the value, and reading accepts
    // it again.
    e.verdict = static_cast<Verdict>(200);
    EXPECT_EQ(toJson(e).asObject().at("verdict"), Json::Value(200));
}

// Fractions are cut towards zero: 3.9 gives 3 and -2.5 gives -2. An integer literal too wide for
// count keeps its low 32 bits, so 4294967297, which is 2 to the power 32 plus 1, gives 1. The same
// member stays at 11 for 1e10.
TEST(JsonReflection, ScalarReadsAreLenientAboutKinds)
{
    struct Case
    {
        std::string json;
        std::int32_t count;
        std::int64_t big;
        double ratio;
        std::string name;
        bool flag;
    };
    // Starting values: count 11, big 22, ratio 3.5, name "keep", flag true.
    const Case cases[] = {
        {R"({"count":3.9,"big":1e3,"ratio":2})", 3, 1000, 2.0, "keep", true},
        {R"({"count":-3.9,"big":-2.5})", -3, -2, 3.5, "keep", true},
        {R"({"count":4294967297,"big":9223372036854775807})", 1, INT64_MAX, 3.5, "keep", true},
        {R"({"count":"5","big":"5","ratio":"1","name":7,"flag":1})", 11, 22, 3.5, "keep", true},
        {R"({"count":null,"big":[],"ratio":{},"name":null,"flag":null})", 11, 22, 3.5, "keep", true},
        {R"({"count":1e10,"big":1e19})", 11, 22, 3.5, "keep", true},    // out of range: unchanged
        {R"({"count":1e999,"big":-1e999})", 11, 22, 3.5, "keep", true}, // not finite: unchanged
        {R"({"name":"new","flag":false,"unknown":1})", 11, 22, 3.5, "new", false},
    };
    for (const auto& c : cases)
    {
        Everything e;
        // 11, 22 and 3.5 are neither defaults nor results of a successful case, so finding one of
        // them afterwards proves that the member was not touched.
        e.count = 11;
        e.big = 22;
        e.ratio = 3.5;
        e.name = "keep";
        e.flag = true;
        fromJson(parse(c.json), e);
        EXPECT_EQ(e.count, c.count) << c.json;
        EXPECT_EQ(e.big, c.big) << c.json;
        EXPECT_EQ(e.ratio, c.ratio) << c.json;
        EXPECT_EQ(e.name, c.name) << c.json;
        EXPECT_EQ(e.flag, c.flag) << c.json;
    }
}

// One rule for optional members everywhere: an absent key keeps the member, null empties it, a value that
// can be read sets it, and any other value keeps what it held.
TEST(JsonReflection, OptionalMembersFollowOneRule)
{
    struct Case
    {
        std::string json;
        std::optional<std::string> note;
        std::optional<bool> hidden;
    };
    // Starting values: note "prior", hidden true.
    const Case cases[] = {
        {R"({})", "prior", std::nullopt}, // an absent omit-when-empty key empties it
        {R"({"note":null,"hidden":null})", std::nullopt, std::nullopt},
        {R"({"note":"x","hidden":false})", "x", false},
        {R"({"note":5,"hidden":"yes"})", "prior", true},
    };
    for (const auto& c : cases)
    {
        Everything e;
        e.note = "prior";
        e.hidden = true;
        fromJson(parse(c.json), e);
        EXPECT_EQ(e.note, c.note) << c.json;
        // The cast compares hidden as a plain std::optional<bool>, in which an empty member and
        // one holding false are different.
        EXPECT_EQ(static_cast<const std::optional<bool>&>(e.hidden), c.hidden) << c.json;
    }

    Everything e;
    // An optional record is not merged with the input: "old" disappears although only weight is
    // given. The plain member inner, by contrast, keeps the fields that the input leaves out.
    e.extra = Inner{"old", 1};
    fromJson(parse(R"({"extra":{"weight":4}})"), e);
    ASSERT_TRUE(e.extra.has_value());
    EXPECT_EQ(e.extra->label, ""); // read into a fresh record
    EXPECT_EQ(e.extra->weight, 4);
}

TEST(JsonReflection, ContainersAreRebuiltFromTheData)
{
    // An absent key and a value of the wrong kind both count as no elements, so the contents from
    // filled() must go in either case.
    for (const std::string json : {R"({})", R"({"tags":null,"items":"x","scores":[1],"grid":{}})"})
    {
        Everything e = filled();
        fromJson(parse(json), e);
        EXPECT_TRUE(e.tags.empty()) << json;
        EXPECT_TRUE(e.items.empty()) << json;
        EXPECT_TRUE(e.scores.empty()) << json;
        EXPECT_TRUE(e.grid.empty()) << json;
    }

    Everything e;
    // An unreadable element keeps its place as a default instead of being skipped: 2 becomes an
    // empty string between "a" and "c", 7 an empty Inner, and "no" a 0 under its key b.
    fromJson(parse(R"({"tags":["a",2,"c"],"items":[{"label":"x"},7],"scores":{"a":1,"b":"no"}})"), e);
    EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "", "c"}));
    ASSERT_EQ(e.items.size(), 2u);
    EXPECT_EQ(e.items[0].label, "x");
    EXPECT_EQ(e.items[1].label, "");
    EXPECT_EQ(e.scores, (std::map<std::string, double>{{"a", 1}, {"b", 0}}));
}

TEST(JsonReflection, NullOrNonObjectInputKeepsScalarsAndEmptiesContainers)
{
    // None of these inputs has keys, so each member is treated as if its key were absent.
    for (const Json::Value& input : {Json::Value(), Json::Value("text"), Json::Value(Json::Array{1})})
    {
        Everything e = filled();
        fromJson(input, e);
        EXPECT_EQ(e.count, -7);
        EXPECT_EQ(e.name, "n\"ame");
        EXPECT_EQ(e.inner.label, "in");
        // A null in place of the whole record is not a null for note, which would have emptied it.
        EXPECT_EQ(e.note, "hello");
        EXPECT_TRUE(e.tags.empty());
        EXPECT_TRUE(e.byName.empty());
    }
}

TEST(JsonReflection, ContextReachesNestedReflectors)
{
    // Notes the context that each scalar arrives with. The child is built from nothing but the
    // options handed to field, so finding "ctx" there shows that the record's code passed on those
    // of its parent.
    struct Probe : Reflector
    {
        using Reflector::Reflector;
        std::vector<std::string> seen;
        std::unique_ptr<Probe> child;
        bool reflect(Scalar) override
        {
            seen.push_back(opts.context);
            return true;
        }
        void reflectNull() override {}
        ValueKind valueKind() override { return ValueKind::Absent; }
        Reflector& field(std::string_view, const Options& o) override { return make(o); }
        Reflector& element(std::uint64_t, const Options& o) override { return make(o); }
        Reflector& make(const Options& o)
        {
            // Replaces and destroys the previous child, so a reference from an earlier call is no
            // longer valid. One child is enough here because Config has a single field.
            child = std::make_unique<Probe>(o);
            return *child;
        }
    };
    Reflector::Options options;
    options.context = "ctx";
    Probe probe(options);
    testns::Config config;
    reflect(probe, config);
    ASSERT_TRUE(probe.child);
    EXPECT_EQ(probe.child->seen, std::vector<std::string>{"ctx"});
    EXPECT_EQ(probe.child->options().doc.text, "the chosen channel");
}

// What a reflector does not support is refused with a logic error: polymorphic dispatch by the base,
// tagged unions by the JSON reflector. Writing lets the error out; reading swallows it and keeps what was
// read before it.
TEST(JsonReflection, UnsupportedOperationsRefuse)
{
    // Overrides neither polymorphic nor reflectTagged, so a call to polymorphic reaches the base
    // class.
    struct Bare : Reflector
    {
        using Reflector::Reflector;
        bool reflect(Scalar) override { return false; }
        void reflectNull() override {}
        ValueKind valueKind() override { return ValueKind::Absent; }
        Reflector& field(std::string_view, const Options&) override { return *this; }
        Reflector& element(std::uint64_t, const Options&) override { return *this; }
    };
    Bare bare(Reflector::Options{});
    try
    {
        bare.polymorphic("Shape");
        FAIL() << "the base reflector accepted polymorphic dispatch";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Reflector does not support polymorphic dispatch (Shape).");
    }
    // The JSON reflector writes and reads records without a type tag.
    Json::Value target;
    JsonReflector json(target, Reflector::Options{});
    EXPECT_NO_THROW(json.polymorphic("Shape"));

    testns::Tagged tagged{"written"};
    try
    {
        toJson(tagged);
        FAIL() << "a tagged union was written";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Reflector does not support internally tagged unions (reflectTagged).");
    }
    testns::Tagged read{"old"};
    fromJson(parse(R"({"before":"new","kind":"circle"})"), read);
    EXPECT_EQ(read.before, "new");
}

// Every read that cannot take the input (another kind, a number out of the member's range, an element of
// the wrong kind) keeps the member as it was, except that containers are rebuilt from the input.
TEST(JsonReflection, WrongKindReadsKeepWhatTheMemberHeld)
{
    using testns::Level;
    using testns::Odd;
    using testns::Shade;
    auto prior = []
    {
        Odd odd;
        odd.maybeCount = 5;
        odd.maybeName = "prior";
        odd.maybeInner = Inner{"prior", 1};
        odd.maybeTags = std::vector<std::string>{"prior"};
        odd.maybeVerdict = Verdict::accepted;
        // Old contents that would give themselves away: [1,"x",3] must yield 1, 0, 3 and not keep
        // the 9 in the middle. In scores, likewise, a must fall from 7 to 0 and the key gone must
        // vanish.
        odd.numbers = {9, 9, 9};
        odd.items = {Inner{"old", 1}, Inner{"old", 2}};
        odd.scores = {{"a", 7}, {"gone", 1}};
        return odd;
    };
    struct Case
    {
        std::string json;
        std::function<void(Odd&)> expect; // applied to the prior record to give the expected one
    };
    // An empty function means that nothing but the plain containers changes. maybeTags follows the
    // rule for optionals, not the one for containers: given {} or "a" it keeps its prior list,
    // where numbers would be emptied.
    const Case cases[] = {
        {R"({"maybeCount":"x","maybeName":5,"maybeInner":7,"maybeTags":{}})", [](Odd&) {}},
        {R"({"maybeCount":1e300,"maybeInner":[],"maybeTags":"a","maybeVerdict":300})", [](Odd&) {}},
        {R"({"maybeCount":3,"maybeVerdict":"rejected"})",
         [](Odd& o)
         {
             o.maybeCount = 3;
             o.maybeVerdict = Verdict::rejected;
         }},
        {R"({"maybeCount":null})", [](Odd& o) { o.maybeCount.reset(); }},
        // Enums: out of the underlying range, or of the values an unscoped enum can hold.
        {R"({"verdict":300,"level":5000000000,"shade":7})", [](Odd&) {}},
        {R"({"verdict":-1,"shade":-1})", [](Odd&) {}},
        {R"({"verdict":2,"level":1000,"shade":2})",
         [](Odd& o)
         {
             o.verdict = Verdict::rejected;
             // 1000 lies outside the name table, but a number is converted without needing a name.
             o.level = Level::beyond;
             o.shade = testns::dark;
         }},
        {R"({"verdict":200,"level":7})",
         [](Odd& o)
         {
             o.verdict = static_cast<Verdict>(200); // fits its byte; written back as a number
             o.level = static_cast<Level>(7);
         }},
        // A float keeps its value when the number is beyond its range, as integers do.
        {R"({"ratio32":1e300})", [](Odd&) {}},
        {R"({"ratio32":-1e39})", [](Odd&) {}},
        {R"({"ratio32":1e30})", [](Odd& o) { o.ratio32 = 1e30f; }},
        // Containers are rebuilt: an element of the wrong kind is a default, never what was there.
        {R"({"numbers":[1,"x",3],"items":[{"label":"a"},5],"scores":{"a":"no","b":2}})",
         [](Odd& o)
         {
             o.numbers = {1, 0, 3};
             o.items = {Inner{"a", 0}, Inner{}};
             o.scores = {{"a", 0}, {"b", 2}};
         }},
        {R"({"numbers":[1e300,2]})", [](Odd& o) { o.numbers = {0, 2}; }},
    };
    for (const auto& c : cases)
    {
        // Adds the JSON text to failure messages, since the comparison below prints just the two
        // records.
        SCOPED_TRACE(c.json);
        Odd odd = prior();
        fromJson(parse(c.json), odd);
        // Containers absent from the input are rebuilt empty.
        Odd expected = prior();
        // Clearing comes before c.expect, which fills in the containers that a case does supply;
        // the other way round would wipe them.
        expected.numbers.clear();
        expected.items.clear();
        expected.scores.clear();
        c.expect(expected);
        // Odd has no equality operator, so the JSON text stands for the whole record.
        EXPECT_EQ(stringify(toJson(odd)), stringify(toJson(expected)));
    }

    // An empty optional stays empty when the input cannot be read into it.
    Odd empty;
    // A failed read must not leave a default behind in the optional: a 0 in maybeCount would later
    // be written as if it were data.
    fromJson(parse(R"({"maybeCount":"x","maybeInner":7,"maybeVerdict":300,"maybeName":false})"), empty);
    EXPECT_FALSE(empty.maybeCount.has_value());
    EXPECT_FALSE(empty.maybeInner.has_value());
    EXPECT_FALSE(empty.maybeVerdict.has_value());
    EXPECT_FALSE(empty.maybeName.has_value());
}

TEST(JsonReflection, ReadingLeavesTheInputValueAlone)
{
    // Holds the two keys that Careless touches, each with contents that its calls could destroy.
    const Json::Value input = parse(R"({"list":[1,2],"name":"kept"})");
    const Json::Value before = input;
    testns::Careless careless;
    fromJson(input, careless);
    EXPECT_EQ(input, before);
}
