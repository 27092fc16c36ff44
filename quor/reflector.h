// The visitor through which records declare their fields once, for every purpose: the JSON reflector reads
// and writes them (quor/json_reflector.h) and the type reflector describes them (quor/type_tree.h).
// A record is a plain struct with a free `reflect(Quor::Reflector&, Record&)` beside it, found by ADL:
//
//     struct GlobalConfig { std::string channel; };
//     QUOR_RECORD(GlobalConfig, channel)
//
// or, to document fields, written out:
//
//     inline void reflect(Quor::Reflector& r, GlobalConfig& c)
//     {
//         if (!Quor::beginRecord<GlobalConfig>(r))
//             return;
//         Quor::field(r, "channel", c.channel, Quor::Doc{"the release channel the user chose"});
//     }
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Quor
{

// Documentation text of a field or command; empty when there is none.
struct Doc
{
    std::string_view text;
};

// An optional member that is left out of written JSON entirely while it is empty.
template <class T> class OmitWhenEmpty : public std::optional<T>
{
public:
    using std::optional<T>::optional;
    OmitWhenEmpty() = default;

    template <class U = T> OmitWhenEmpty& operator=(U&& value)
    {
        std::optional<T>::operator=(std::forward<U>(value));
        return *this;
    }
};

// One enumerator: its name and value.
struct EnumEntry
{
    std::string_view name;
    std::int64_t value = 0;
};

// One alternative of an internally tagged union: the tag text and an opaque word supplied with it.
struct TaggedAlternative
{
    std::string_view tag;
    std::uint64_t word = 0;
};

class Reflector
{
public:
    enum class Mode : std::int32_t
    {
        Write = 0, // from the record into the reflector
        Read = 1,  // from the reflector into the record
    };

    // What the reflected value is.
    enum class Shape : std::int32_t
    {
        Scalar = 0, // scalar or enum
        Record = 1, // object
        Vector = 2, // array
        Map = 3,    // object keyed by string
        Other = 4,  // accepted by both reflectors (object-like), declared by no member
    };

    // The kind of the value a reading reflector stands on.
    enum class ValueKind : std::int32_t
    {
        Absent = 0,
        Null = 1,
        Bool = 2,
        Number = 3,
        String = 4,
        Array = 5,
        Object = 6,
    };

    struct Options
    {
        Mode mode = Mode::Write;
        Shape shape = Shape::Scalar;
        bool optional = false;      // a std::optional member; an empty one is written as null
        bool omitWhenEmpty = false; // an OmitWhenEmpty member
        bool describing = false;    // describing types, not moving values
        std::string context;        // handed down unchanged from toJson / fromJson; no reflector reads it
        Doc doc;
    };

    using Scalar = std::variant<bool*, std::int32_t*, double*, std::string*, std::int64_t*>;

    explicit Reflector(Options options) : opts(std::move(options)) {}
    virtual ~Reflector() = default;
    Reflector(const Reflector&) = delete;
    Reflector& operator=(const Reflector&) = delete;

    // Reading: whether the value was taken; false leaves the member as it was (absent, null, a kind that
    // does not fit, or a number out of the member's range).
    virtual bool reflect(Scalar value) = 0;
    virtual void reflectNull() = 0;
    virtual ValueKind valueKind() = 0;
    // The current value is an integer, not a double.
    virtual bool holdsInteger() { return false; }
    // Makes the key of an omit-when-empty field appear: called before its value is written.
    virtual void commitPendingField() {}
    // Returns whether to go on with the record's fields.
    virtual bool beginObject(std::string_view name, std::string_view qualifiedName);
    virtual void describeEnum(std::span<const std::string_view> names, std::string_view name,
                              std::string_view qualifiedName);
    virtual void describeEnumValues(std::span<const EnumEntry> entries, std::string_view name,
                                    std::string_view qualifiedName);
    // The nested reflectors returned by field, element and reflectTagged belong to this reflector and stay
    // valid until its next call of one of the three, or its destruction.
    virtual Reflector& field(std::string_view name, const Options& options) = 0;
    virtual Reflector& element(std::uint64_t index, const Options& options) = 0;
    virtual std::uint64_t arraySize() { return 0; }
    virtual void resizeArray(std::uint64_t count) { (void)count; }
    virtual std::vector<std::string> objectKeys() { return {}; }
    virtual void describeRange(std::int64_t minimum, std::int64_t maximum);
    // Throws std::logic_error unless a reflector supports it.
    virtual void polymorphic(std::string_view typeName);
    // Throws std::logic_error unless a reflector supports it.
    virtual Reflector& reflectTagged(std::string_view tagKey, const TaggedAlternative& alternative,
                                     const Options& options);

    const Options& options() const { return opts; }
    bool isReading() const { return opts.mode == Mode::Read; }
    bool isDescribing() const { return opts.mode == Mode::Write && opts.describing; }

protected:
    Options opts;
};

namespace Detail
{

// --- Names cut from the compiler's signature text ---------------------------------------------------------

// The text after `marker` up to the first ";" or "]", or to the end.
constexpr std::string_view signatureArgument(std::string_view signature, std::string_view marker)
{
    const auto at = signature.find(marker);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = signature.substr(at + marker.size());
    const auto stop = rest.find_first_of(";]");
    return stop == std::string_view::npos ? rest : rest.substr(0, stop);
}

constexpr std::string_view withoutTypeKeyword(std::string_view name)
{
    for (std::string_view keyword : {"struct ", "class ", "enum "})
        if (name.starts_with(keyword))
            return name.substr(keyword.size());
    return name;
}

// The text after the last "::" outside template arguments.
constexpr std::string_view bareTypeName(std::string_view qualified)
{
    if (qualified.size() < 2)
        return qualified;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < qualified.size(); ++i)
    {
        if (qualified[i] == '<')
            ++depth;
        else if (qualified[i] == '>' && depth > 0)
            --depth;
        else if (depth == 0 && qualified[i] == ':' && qualified[i + 1] == ':')
            start = i + 2;
    }
    return qualified.substr(start);
}

// g++ prints an enumerator as "ns::E::name" and a value without one as "(ns::E)200".
constexpr std::string_view enumeratorName(std::string_view signature)
{
    std::string_view name = signatureArgument(signature, "V = ");
    if (name.empty() || name.front() == '(' || name.front() == '-' ||
        (name.front() >= '0' && name.front() <= '9'))
        return {};
    const auto colons = name.rfind("::");
    return colons == std::string_view::npos ? name : name.substr(colons + 2);
}

constexpr std::string_view memberName(std::string_view signature)
{
    std::string_view name = signatureArgument(signature, "Member = ");
    if (name.starts_with('&'))
        name.remove_prefix(1);
    std::size_t angle = 0;
    std::size_t paren = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const char c = name[i];
        if (c == '<')
            ++angle;
        else if (c == '>' && angle > 0)
            --angle;
        else if (c == '(')
            ++paren;
        else if (c == ')' && paren > 0)
            --paren;
        else if (angle == 0 && paren == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
            start = i + 2;
    }
    name = name.substr(start);
    const auto open = name.find('(');
    return open == std::string_view::npos ? name : name.substr(0, open);
}

// The qualified type name, e.g. "ostrel::GlobalConfig".
template <class T> constexpr std::string_view rawTypeNameOf()
{
    return withoutTypeKeyword(signatureArgument(__PRETTY_FUNCTION__, "T = "));
}

// The bare type name, e.g. "GlobalConfig".
template <class T> constexpr std::string_view typeNameOf()
{
    return bareTypeName(rawTypeNameOf<T>());
}

// The name of the enumerator V, or "" when V names none.
template <auto V> constexpr std::string_view enumNameRaw()
{
    return enumeratorName(__PRETTY_FUNCTION__);
}

// The bare name of a member (data member or member function), e.g. "getState".
template <auto Member> constexpr std::string_view memberNameOf()
{
    return memberName(__PRETTY_FUNCTION__);
}

// --- Enum tables ------------------------------------------------------------------------------------------

// One entry per value from -128 to 127; `length` is 0 where no enumerator has the value.
struct EnumTableEntry
{
    std::int64_t value = 0;
    std::string_view name;
    std::size_t length = 0;
};

template <class E, std::int64_t V> constexpr EnumTableEntry enumTableEntry()
{
    using Underlying = std::underlying_type_t<E>;
    if constexpr (std::int64_t(Underlying(V)) != V)
        return {V, {}, 0}; // not a value of E's underlying type
    else
    {
        constexpr std::string_view name = enumNameRaw<static_cast<E>(V)>();
        return {V, name, name.size()};
    }
}

template <class E, std::size_t... I> constexpr auto makeEnumTable(std::index_sequence<I...>)
{
    return std::array<EnumTableEntry, sizeof...(I)>{enumTableEntry<E, std::int64_t(I) - 128>()...};
}

template <class E> inline constexpr auto enumTable = makeEnumTable<E>(std::make_index_sequence<256>());

// The names of E's enumerators in value order.
template <class E> constexpr auto enumNames()
{
    constexpr auto count = []
    {
        std::size_t n = 0;
        for (const auto& entry : enumTable<E>)
            n += entry.length != 0;
        return n;
    }();
    std::array<std::string_view, count> names{};
    std::size_t i = 0;
    for (const auto& entry : enumTable<E>)
        if (entry.length != 0)
            names[i++] = entry.name;
    return names;
}

// --- Member type protocols --------------------------------------------------------------------------------

template <class T>
concept Record = std::is_class_v<T> && requires(Reflector& r, T& t)
{
    reflect(r, t);
};

template <class T> struct IsOptional : std::false_type
{
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type
{
};
template <class T> struct IsOmitWhenEmpty : std::false_type
{
};
template <class T> struct IsOmitWhenEmpty<OmitWhenEmpty<T>> : std::true_type
{
};

template <class T>
concept StringMap = requires(T& t)
{
    typename T::mapped_type;
    requires std::same_as<typename T::key_type, std::string>;
    t.clear();
    t.emplace(std::string(), typename T::mapped_type());
};

template <class T>
concept Sequence = !std::same_as<T, std::string> && !StringMap<T> && requires(T & t, std::size_t n)
{
    typename T::value_type;
    t.resize(n);
    {
        t.size()
        } -> std::convertible_to<std::size_t>;
    {
        t[n]
        } -> std::same_as<typename T::value_type&>;
};

template <class T>
concept Scalar = std::same_as<T, bool> || std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> ||
    std::same_as<T, double> || std::same_as<T, std::string> || std::same_as<T, float>;

template <class T> constexpr Reflector::Shape shapeOf()
{
    if constexpr (IsOptional<T>::value || IsOmitWhenEmpty<T>::value)
        return shapeOf<typename T::value_type>();
    else if constexpr (StringMap<T>)
        return Reflector::Shape::Map;
    else if constexpr (Sequence<T>)
        return Reflector::Shape::Vector;
    else if constexpr (Record<T>)
        return Reflector::Shape::Record;
    else
        return Reflector::Shape::Scalar;
}

// The options of a nested reflector for a member (or element) of type T.
template <class T> Reflector::Options memberOptions(const Reflector::Options& parent, Doc doc)
{
    Reflector::Options options = parent;
    options.shape = shapeOf<T>();
    options.optional = IsOptional<T>::value;
    options.omitWhenEmpty = IsOmitWhenEmpty<T>::value;
    options.doc = doc;
    return options;
}

template <class T> void reflectValue(Reflector& n, T& value);
template <class T> bool readValue(Reflector& n, T& value);

template <class T> void reflectRecord(Reflector& n, T& record)
{
    reflect(n, record);
}

template <class E> constexpr bool isScopedEnum()
{
    return !std::is_convertible_v<E, std::underlying_type_t<E>>;
}

// Whether a number may be stored in E. It must fit E's underlying type; an unscoped enum, whose valid values
// may be only those of the smallest bit field holding its enumerators, is held to that range as far as the
// enumerators in the table show it.
template <class E> constexpr bool enumHolds(std::int64_t number)
{
    using Underlying = std::underlying_type_t<E>;
    if (number < std::int64_t(std::numeric_limits<Underlying>::min()) ||
        (number > 0 && std::uint64_t(number) > std::uint64_t(std::numeric_limits<Underlying>::max())))
        return false;
    if constexpr (isScopedEnum<E>())
        return true;
    else
    {
        std::int64_t lowest = 0;
        std::int64_t highest = 0;
        for (const auto& entry : enumTable<E>)
            if (entry.length != 0)
            {
                lowest = std::min(lowest, entry.value);
                highest = std::max(highest, entry.value);
            }
        std::int64_t span = 1;
        while (span <= highest || -span > lowest)
            span *= 2;
        return number < span && number >= (lowest < 0 ? -span : 0);
    }
}

// Reading returns whether the member was set.
template <class E> bool reflectEnum(Reflector& n, E& member)
{
    constexpr auto& table = enumTable<E>;
    if (n.isReading())
    {
        const auto kind = n.valueKind();
        if (kind == Reflector::ValueKind::Number)
        {
            std::int64_t number = 0;
            // A number out of range would turn into another enumerator, or a value E cannot hold.
            if (!n.reflect(&number) || !enumHolds<E>(number))
                return false;
            member = static_cast<E>(number);
            return true;
        }
        if (kind == Reflector::ValueKind::String)
        {
            std::string name;
            n.reflect(&name);
            for (const auto& entry : table)
            {
                if (entry.length != 0 && entry.name == name)
                {
                    member = static_cast<E>(entry.value);
                    return true;
                }
            }
        }
        return false;
    }
    else if (n.isDescribing())
    {
        constexpr auto names = enumNames<E>();
        n.describeEnum(names, typeNameOf<E>(), rawTypeNameOf<E>());
    }
    else
    {
        const auto value = std::int64_t(member);
        if (value >= -128 && value <= 127 && table[std::size_t(value + 128)].length != 0)
        {
            std::string name(table[std::size_t(value + 128)].name);
            n.reflect(&name);
        }
        else
        {
            std::int64_t number = value;
            n.reflect(&number);
        }
    }
    return true;
}

template <class V> void reflectSequence(Reflector& n, V& sequence)
{
    using Element = typename V::value_type;
    const auto options = memberOptions<Element>(n.options(), {});
    if (n.isReading())
    {
        // Rebuilt from the input: an element of the wrong kind is a fresh default, never what was there.
        const auto count = n.arraySize();
        sequence.clear();
        sequence.resize(count);
        for (std::uint64_t i = 0; i < count; ++i)
            reflectValue(n.element(i, options), sequence[i]);
    }
    else if (n.isDescribing())
    {
        Element sample{};
        reflectValue(n.element(0, options), sample);
    }
    else
    {
        n.resizeArray(sequence.size());
        for (std::uint64_t i = 0; i < sequence.size(); ++i)
            reflectValue(n.element(i, options), sequence[i]);
    }
}

template <class M> void reflectMap(Reflector& n, M& map)
{
    using Mapped = typename M::mapped_type;
    const auto options = memberOptions<Mapped>(n.options(), {});
    if (n.isReading())
    {
        map.clear();
        for (auto& key : n.objectKeys())
        {
            Mapped value{};
            reflectValue(n.field(key, options), value);
            map.emplace(std::move(key), std::move(value));
        }
    }
    else if (n.isDescribing())
    {
        Mapped sample{};
        reflectValue(n.field("*", options), sample);
    }
    else if constexpr (requires { typename M::key_compare; })
    {
        for (auto& [key, value] : map)
            reflectValue(n.field(key, options), value);
    }
    else
    {
        // Unordered maps are written in key order too, like every object.
        std::vector<std::pair<std::string_view, Mapped*>> entries;
        entries.reserve(map.size());
        for (auto& [key, value] : map)
            entries.emplace_back(key, &value);
        std::sort(entries.begin(), entries.end());
        for (auto& [key, value] : entries)
            reflectValue(n.field(key, options), *value);
    }
}

// std::optional and OmitWhenEmpty differ only where the value is absent: an absent key leaves a
// std::optional as it was but empties an OmitWhenEmpty, and an empty OmitWhenEmpty writes no key at all.
template <bool omitWhenEmpty, class O> void reflectOptional(Reflector& n, O& member)
{
    using T = typename O::value_type;
    if (n.isReading())
    {
        const auto kind = n.valueKind();
        if (kind == Reflector::ValueKind::Absent && !omitWhenEmpty)
            return;
        if (kind == Reflector::ValueKind::Absent || kind == Reflector::ValueKind::Null)
        {
            member.reset();
            return;
        }
        // A value that cannot be read as a T (another kind, a number out of range) keeps what it held.
        T value{};
        if (readValue(n, value))
            member = std::move(value);
    }
    else if (n.isDescribing())
    {
        T sample{};
        reflectValue(n, sample);
    }
    else if (member.has_value())
    {
        if (omitWhenEmpty)
            n.commitPendingField();
        reflectValue(n, *member);
    }
    else if (!omitWhenEmpty)
    {
        n.reflectNull();
    }
}

// A double that a float cannot hold (beyond its largest finite value) keeps the member, as integers do.
inline bool reflectFloat(Reflector& n, float& value)
{
    double wide = value;
    if (!n.reflect(&wide))
        return false;
    if (n.isReading() && std::isfinite(wide) && std::fabs(wide) > double(std::numeric_limits<float>::max()))
        return false;
    value = float(wide);
    return true;
}

// Reads one value and tells whether it was taken: scalars and enums as the reflector decides, containers
// and records when the input has the kind they are read from.
template <class T> bool readValue(Reflector& n, T& value)
{
    if constexpr (std::same_as<T, float>)
        return reflectFloat(n, value);
    else if constexpr (Scalar<T>)
        return n.reflect(&value);
    else if constexpr (std::is_enum_v<T>)
        return reflectEnum(n, value);
    else if constexpr (StringMap<T> || Record<T>)
    {
        if (n.valueKind() != Reflector::ValueKind::Object)
            return false;
        reflectValue(n, value);
        return true;
    }
    else if constexpr (Sequence<T>)
    {
        if (n.valueKind() != Reflector::ValueKind::Array)
            return false;
        reflectValue(n, value);
        return true;
    }
    else
    {
        reflectValue(n, value);
        return true;
    }
}

// Reflects one value of any supported type into the nested reflector made for it.
template <class T> void reflectValue(Reflector& n, T& value)
{
    if constexpr (std::same_as<T, float>)
        reflectFloat(n, value);
    else if constexpr (Scalar<T>)
        n.reflect(&value);
    else if constexpr (std::is_enum_v<T>)
        reflectEnum(n, value);
    else if constexpr (IsOptional<T>::value)
        reflectOptional<false>(n, value);
    else if constexpr (IsOmitWhenEmpty<T>::value)
        reflectOptional<true>(n, value);
    else if constexpr (StringMap<T>)
        reflectMap(n, value);
    else if constexpr (Sequence<T>)
        reflectSequence(n, value);
    else if constexpr (Record<T>)
        reflectRecord(n, value);
    else
        static_assert(sizeof(T) == 0, "type has no reflect function");
}

// What a record's reflect function builds for each field.
struct FieldRef
{
    Reflector& reflector;
    std::string_view name;
    Doc doc;

    template <class T> void reflect(T& member) const
    {
        reflectValue(reflector.field(name, memberOptions<T>(reflector.options(), doc)), member);
    }
};

} // namespace Detail

// Opens a record's reflect function; returns false when its fields are not to be visited.
template <class T> bool beginRecord(Reflector& reflector)
{
    return reflector.beginObject(Detail::typeNameOf<T>(), Detail::rawTypeNameOf<T>());
}

// Declares one field under its wire name.
template <class T> void field(Reflector& reflector, std::string_view name, T& member, Doc doc = {})
{
    Detail::FieldRef{reflector, name, doc}.reflect(member);
}

} // namespace Quor

// QUOR_RECORD(Type, member...) defines `reflect` for Type with each member as a field of the same name.
// Use it in Type's namespace.
#define QUOR_RECORD(Type, ...)                                                                               \
    [[maybe_unused]] inline void reflect(::Quor::Reflector& quorReflector_, Type& quorRecord_)               \
    {                                                                                                        \
        if (!::Quor::beginRecord<Type>(quorReflector_))                                                      \
            return;                                                                                          \
        (void)quorRecord_;                                                                                   \
        QUOR_FOR_EACH_(QUOR_RECORD_FIELD_, __VA_ARGS__)                                                      \
    }

#define QUOR_RECORD_FIELD_(member) ::Quor::field(quorReflector_, #member, quorRecord_.member);
#define QUOR_PARENS_ ()
#define QUOR_EXPAND_(...) QUOR_EXPAND4_(QUOR_EXPAND4_(QUOR_EXPAND4_(QUOR_EXPAND4_(__VA_ARGS__))))
#define QUOR_EXPAND4_(...) QUOR_EXPAND3_(QUOR_EXPAND3_(QUOR_EXPAND3_(QUOR_EXPAND3_(__VA_ARGS__))))
#define QUOR_EXPAND3_(...) QUOR_EXPAND2_(QUOR_EXPAND2_(QUOR_EXPAND2_(QUOR_EXPAND2_(__VA_ARGS__))))
#define QUOR_EXPAND2_(...) QUOR_EXPAND1_(QUOR_EXPAND1_(QUOR_EXPAND1_(QUOR_EXPAND1_(__VA_ARGS__))))
#define QUOR_EXPAND1_(...) __VA_ARGS__
#define QUOR_FOR_EACH_(macro, ...) __VA_OPT__(QUOR_EXPAND_(QUOR_FOR_EACH_HELPER_(macro, __VA_ARGS__)))
#define QUOR_FOR_EACH_HELPER_(macro, first, ...)                                                             \
    macro(first) __VA_OPT__(QUOR_FOR_EACH_AGAIN_ QUOR_PARENS_(macro, __VA_ARGS__))
#define QUOR_FOR_EACH_AGAIN_() QUOR_FOR_EACH_HELPER_
