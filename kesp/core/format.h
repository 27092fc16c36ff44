// The framework's "{}"-style text formatting over {fmt}, used by the log and by every subsystem that
// builds messages. A bad pattern gives a fallback text, never an exception.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kesp::Strings
{
// One borrowed formatting argument. Narrower integers widen to 64 bits; strings are viewed, not copied,
// so an argument must outlive the call it is passed to.
class FormatArg
{
public:
    // The order is the tag.
    enum class Kind : std::uint8_t
    {
        Bool,
        Char,
        Int,
        UInt,
        Float,
        Double,
        StringView,
        String,
        Pointer,
    };

    FormatArg(bool value) : kind(Kind::Bool) { v.b = value; }
    FormatArg(char value) : kind(Kind::Char) { v.c = value; }
    template <std::signed_integral T>
    requires(!std::same_as<T, char>) FormatArg(T value) : kind(Kind::Int)
    {
        v.i = static_cast<long long>(value);
    }
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T value) : kind(Kind::UInt)
    {
        v.u = static_cast<unsigned long long>(value);
    }
    FormatArg(float value) : kind(Kind::Float) { v.f = value; }
    FormatArg(double value) : kind(Kind::Double) { v.d = value; }
    FormatArg(std::string_view value) : kind(Kind::StringView) { v.sv = {value.data(), value.size()}; }
    FormatArg(const char* value) : FormatArg(value != nullptr ? std::string_view(value) : std::string_view())
    {
    }
    FormatArg(char* value) : FormatArg(static_cast<const char*>(value)) {}
    FormatArg(const std::string& value) : kind(Kind::String) { v.s = &value; }
    FormatArg(const void* value) : kind(Kind::Pointer) { v.p = value; }
    FormatArg(std::nullptr_t) : FormatArg(static_cast<const void*>(nullptr)) {}
    template <typename T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>) FormatArg(T* value)
        : FormatArg(static_cast<const void*>(value))
    {
    }

    Kind getKind() const { return kind; }

private:
    friend struct FormatArgAccess;
    Kind kind;
    union
    {
        bool b;
        char c;
        long long i;
        unsigned long long u;
        float f;
        double d;
        struct
        {
            const char* data;
            std::size_t size;
        } sv;
        const std::string* s;
        const void* p;
    } v;
};

// Formats the pattern with {fmt} over the arguments. A format error (unmatched brace, missing
// argument, a format field that does not fit its argument) returns
// "[format error: <message>] <pattern>" instead of throwing.
std::string format(std::string_view pattern, const FormatArg* args, std::size_t count);

template <typename T>
concept FormatArgPointer = std::is_pointer_v<std::decay_t<T>> &&
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, FormatArg>;

// The typed form; a list of FormatArg is passed as pointer and count to the form above.
template <typename... Args>
requires(!(FormatArgPointer<Args> || ...)) std::string format(std::string_view pattern, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0)
        return format(pattern, static_cast<const FormatArg*>(nullptr), 0);
    else
    {
        const FormatArg list[] = {FormatArg(args)...};
        return format(pattern, list, sizeof...(Args));
    }
}

// Appends the argument's plain text ("{}" formatting) to out.
void appendText(std::string& out, const FormatArg& arg);

// The texts of the arguments joined with nothing in between: the log functions' variadic forms.
template <typename... Args> std::string concat(const Args&... args)
{
    std::string out;
    (appendText(out, FormatArg(args)), ...);
    return out;
}

// The shortest text of the float that reads back to the same float ("inf", "-inf", "nan" when not finite).
std::string floatToString(float value);
} // namespace kesp::Strings
