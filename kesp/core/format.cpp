/*
 * Turns type-tagged borrowed arguments into {fmt} arguments and runs the pattern over them at run
 * time. Both the pattern form and the append form go through one conversion, and the append form
 * skips {fmt} for text it can copy directly. The float conversion is built on the pattern form and
 * checks its own output by parsing it back.
 */
#include "kesp/core/format.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "kesp/core/strings.h"

using FmtArg = fmt::basic_format_arg<fmt::format_context>;

namespace kesp::Strings
{
struct FormatArgAccess
{
    template <typename T> static FmtArg single(const T& value)
    {
        // The stored arg copies the value (or, for strings, the view of the caller's text), so it
        // outlives the temporary store it is read from.
        return fmt::format_args(fmt::make_format_args(value)).get(0);
    }

    static FmtArg toFmt(const FormatArg& arg)
    {
        switch (arg.kind)
        {
        case FormatArg::Kind::Bool:
            return single(arg.v.b);
        case FormatArg::Kind::Char:
            return single(arg.v.c);
        case FormatArg::Kind::Int:
            return single(arg.v.i);
        case FormatArg::Kind::UInt:
            return single(arg.v.u);
        case FormatArg::Kind::Float:
            return single(arg.v.f);
        case FormatArg::Kind::Double:
            return single(arg.v.d);
        case FormatArg::Kind::StringView:
            return single(fmt::string_view(arg.v.sv.data, arg.v.sv.size));
        // The caller's string is reached through the stored pointer here, so it must still be
        // alive at this point and until the formatting ends.
        case FormatArg::Kind::String:
            return single(fmt::string_view(arg.v.s->data(), arg.v.s->size()));
        case FormatArg::Kind::Pointer:
            return single(arg.v.p);
        }
        // Reached only by a tag outside the enum, and gives an empty argument.
        return {};
    }

    static void appendText(std::string& out, const FormatArg& arg)
    {
        switch (arg.kind)
        {
        case FormatArg::Kind::Char:
            out.push_back(arg.v.c);
            return;
        case FormatArg::Kind::StringView:
            out.append(arg.v.sv.data, arg.v.sv.size);
            return;
        case FormatArg::Kind::String:
            out.append(*arg.v.s);
            return;
        default:
            break;
        }
        const FmtArg single = toFmt(arg);
        fmt::vformat_to(std::back_inserter(out), "{}", fmt::format_args(&single, 1));
    }
};

std::string format(std::string_view pattern, const FormatArg* args, std::size_t count)
{
    // Up to 16 arguments need no heap allocation. Both buffers live at function scope because the
    // argument list built below only points into them.
    constexpr std::size_t inlineCount = 16;
    FmtArg inlineArgs[inlineCount];
    std::vector<FmtArg> heapArgs;
    FmtArg* converted = inlineArgs;
    if (count > inlineCount)
    {
        heapArgs.resize(count);
        converted = heapArgs.data();
    }
    for (std::size_t i = 0; i < count; ++i)
        converted[i] = FormatArgAccess::toFmt(args[i]);

    try
    {
        return fmt::vformat(fmt::string_view(pattern.data(), pattern.size()),
                            fmt::format_args(converted, static_cast<int>(count)));
    }
    catch (const fmt::format_error& error)
    {
        std::string fallback = "[format error: ";
        fallback += error.what();
        fallback += "] ";
        fallback += pattern;
        return fallback;
    }
}

void appendText(std::string& out, const FormatArg& arg)
{
    FormatArgAccess::appendText(out, arg);
}

std::string floatToString(float value)
{
    // NaN never equals itself, so the read-back test below could not accept it.
    if (!std::isfinite(value))
        return format("{:.{}g}", value, 6);
    // Tries the shortest precision first. Pi as a float fails with 3.14159 and 3.141593 and is
    // accepted as 3.1415927.
    for (int precision : {6, 7, 8})
    {
        std::string text = format("{:.{}g}", value, precision);
        if (detail::strtofClassic(text.c_str(), nullptr) == value)
            return text;
    }
    // Nine significant digits identify each finite float, so no check is needed.
    return format("{:.9g}", value);
}
} // namespace kesp::Strings
