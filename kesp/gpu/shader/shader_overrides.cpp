/*
 * Checks the override values a caller supplies against the overrides a shader graph declares, and
 * prints override values and declarations as Metal (target 0), HLSL (1) or GLSL (2) source.
 * Callers build values with the OverrideValue factories, and resolveOverrides turns them into one
 * value per declaration plus a list of constants that need setting. An override's position in
 * graph.overrides is its id in both the resolved values and the printed source, so the
 * declarations must keep their order between the two steps. Values travel as 32 raw bits with a
 * kind number, halves being held as widened float bits.
 */
#include "kesp/gpu/shader/shader_overrides.h"

#include "kesp/gpu/shader/emitter_internal.h"
#include "kesp/gpu/shader/shader_source.h"

#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

float floatOf(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}

const char* typeWord(ShaderType t)
{
    switch (t)
    {
    case Type::Bool:
        return "Bool";
    case Type::Int:
        return "Int";
    case Type::UInt:
        return "UInt";
    case Type::Half:
        return "Half";
    default:
        return "Float";
    }
}

// The numbers are those overrideKind returns; the words fill the gap in "given ..., which is not
// its type".
const char* kindWord(uint8_t kind)
{
    switch (kind)
    {
    case 0:
        return "a bool";
    case 1:
        return "an int";
    case 2:
        return "an unsigned";
    case 3:
        return "a float";
    case 4:
        return "a half";
    default:
        return "a value";
    }
}
} // namespace

// Reinterprets the bits without converting, so it is meaningful only for kinds 3 and 4.
float OverrideValue::asFloat() const
{
    return floatOf(bits);
}
uint16_t OverrideValue::asHalfBits() const
{
    return floatToHalfBits(floatOf(bits));
}
// The id stays 0 because the declaration number is unknown here; resolveOverrides matches by name
// and writes the real id into a new value.
OverrideValue OverrideValue::boolean(bool b)
{
    return {0, 0, b ? 1u : 0u};
}
OverrideValue OverrideValue::integer(int32_t n)
{
    return {0, 1, uint32_t(n)};
}
OverrideValue OverrideValue::unsignedInteger(uint32_t n)
{
    return {0, 2, n};
}
OverrideValue OverrideValue::floating(float x)
{
    return {0, 3, bitsOf(x)};
}
// Rounds at once, so the bits are a float that a half can represent. 65520 becomes infinity here,
// which resolveOverrides later rejects.
OverrideValue OverrideValue::half(uint32_t id, float x)
{
    return {id, 4, bitsOf(roundToHalf(x))};
}

// resolveOverrides and overrideValueText switch on these numbers, so a new kind must be added to
// them as well. Types without their own case count as float, as they do in typeWord.
uint8_t overrideKind(ShaderType type)
{
    switch (type)
    {
    case Type::Bool:
        return 0;
    case Type::Int:
        return 1;
    case Type::UInt:
        return 2;
    case Type::Half:
        return 4;
    default:
        return 3;
    }
}

std::string overrideError(const std::string& name, const std::string& typeName, const std::string& message)
{
    return ShaderEmission::format("override \"{}\" ({}): {}", name, typeName, message);
}

// Stops at the first problem and reports it in error. The values resolved before a failure remain
// in the result, so error must be checked before they are used.
OverrideResolution resolveOverrides(const ShaderGraph& graph, const OverrideValues& given)
{
    OverrideResolution result;
    // Unknown names are rejected first, so a misspelt name is reported as such and not as a
    // missing value of the override it was meant for.
    for (const auto& g : given)
    {
        bool found = false;
        for (const auto& o : graph.overrides)
            if (o.name == g.name)
            {
                found = true;
                break;
            }
        if (!found)
        {
            result.error = ShaderEmission::format("no override named \"{}\" in this shader", g.name);
            return result;
        }
    }

    for (size_t number = 0; number < graph.overrides.size(); ++number)
    {
        const auto& o = graph.overrides[number];
        const uint8_t kind = overrideKind(o.type);
        auto fail = [&](const std::string& message)
        {
            result.error = overrideError(o.name, typeWord(o.type), message);
            return result;
        };
        const NamedOverrideValue* match = nullptr;
        // If a name is given twice, the first entry wins.
        for (const auto& g : given)
            if (g.name == o.name)
            {
                match = &g;
                break;
            }

        OverrideValue value{uint32_t(number), kind, 0};
        if (!match)
        {
            if (!o.hasDefault)
                return fail("has no default and was given no value");
            value.bits = o.defaultValue;
        }
        else
        {
            const OverrideValue& v = match->value;
            switch (kind)
            {
            case 0:
                if (v.kind != 0)
                    return fail(ShaderEmission::format("given {}, which is not its type", kindWord(v.kind)));
                value.bits = v.bits != 0 ? 1u : 0u;
                break;
            case 1:
                // An unsigned fits an int override while its top bit is clear: 2147483647 passes,
                // 2147483648 does not.
                if (v.kind == 2 && (v.bits & 0x80000000u))
                    return fail("given an unsigned past INT_MAX");
                if (v.kind != 1 && v.kind != 2)
                    return fail(ShaderEmission::format("given {}, which is not its type", kindWord(v.kind)));
                value.bits = v.bits;
                break;
            case 2:
                // The same bit is the sign of an int. Without this test -1 would be taken as
                // 4294967295.
                if (v.kind == 1 && (v.bits & 0x80000000u))
                    return fail("given a negative int");
                if (v.kind != 1 && v.kind != 2)
                    return fail(ShaderEmission::format("given {}, which is not its type", kindWord(v.kind)));
                value.bits = v.bits;
                break;
            case 4:
                // A half override takes a float or the half that OverrideValue::half builds.
                if (v.kind != 3 && v.kind != 4)
                    return fail(ShaderEmission::format("given {}, which is not its type", kindWord(v.kind)));
                // Tested before rounding so that the two failures get separate messages: an
                // infinite input stops here, while a finite 65520 passes and then rounds to
                // infinity, past the f16 range.
                if (!std::isfinite(floatOf(v.bits)))
                    return fail("given a value that is not finite");
                value.bits = bitsOf(roundToHalf(floatOf(v.bits)));
                if (std::isinf(floatOf(value.bits)))
                    return fail("given a value past the f16 range");
                break;
            default:
                // Nothing is converted to float: an int or a half given to a float override is an
                // error.
                if (v.kind != 3)
                    return fail(ShaderEmission::format("given {}, which is not its type", kindWord(v.kind)));
                if (!std::isfinite(floatOf(v.bits)))
                    return fail("given a value that is not finite");
                value.bits = v.bits;
                break;
            }
        }
        result.values.push_back(value);
        // Only values that differ from the default, or have none, need a constant. The test
        // compares bits, so -0.0 given over a default of 0.0 counts as different.
        if (!o.hasDefault || value.bits != o.defaultValue)
        {
            // Keeps constants sorted by id with at most one entry per id.
            auto at = result.constants.begin();
            while (at != result.constants.end() && at->id < value.id)
                ++at;
            if (at != result.constants.end() && at->id == value.id)
                *at = value;
            else
                result.constants.insert(at, value);
        }
    }
    return result;
}

std::string overrideValueText(const OverrideValue& value)
{
    switch (value.kind)
    {
    case 0:
        return value.bits ? "true" : "false";
    case 1:
        // 2147483648 does not fit an int, and the minus sign would be applied only after reading
        // it, so the smallest int is spelled as a subtraction.
        if (value.bits == 0x80000000u)
            return "(-2147483647 - 1)";
        return ShaderEmission::format("{}", int32_t(value.bits));
    case 2:
        return ShaderEmission::format("{}u", value.bits);
    default:
        return ShaderEmission::floatText(floatOf(value.bits));
    }
}

std::string overrideLiteral(uint32_t target, const OverrideValue& value)
{
    std::string text = overrideValueText(value);
    // Half literals take the suffix h in Metal and hf in GLSL; HLSL gets none.
    if (value.kind == 4)
        text += target == 0 ? "h" : (target == 2 ? "hf" : "");
    return text;
}

// Under each target the shader body can use the same name, override_ plus the declared name. A
// graph without overrides prints nothing, not even the closing blank line.
std::string printOverrideDeclarations(const ShaderGraph& graph, uint32_t target)
{
    if (graph.overrides.empty())
        return {};
    std::string out;
    for (size_t j = 0; j < graph.overrides.size(); ++j)
    {
        const auto& o = graph.overrides[j];
        // An override without a default gets zero bits, printed as false, 0 or 0u for the bool and
        // integer kinds. Metal leaves this literal out; HLSL and GLSL need an initialiser, and
        // resolveOverrides still insists on a given value.
        const OverrideValue d{uint32_t(j), overrideKind(o.type), o.hasDefault ? o.defaultValue : 0u};
        const std::string variable = ShaderEmission::format("override_{}", o.name);
        const std::string literal = overrideLiteral(target, d);
        if (target == 0)
        {
            const char* type = naturalTypeName(o.type);
            if (!o.hasDefault)
                out +=
                    ShaderEmission::format("constant {} {} [[function_constant({})]];\n", type, variable, j);
            else
            {
                // A Metal function constant cannot carry an initialiser, so the default needs a
                // second constant. Override 2 named gain becomes kespOverride2, and override_gain
                // picks it when it is defined and the literal otherwise.
                const std::string inner = ShaderEmission::format("kespOverride{}", j);
                out += ShaderEmission::format("constant {} {} [[function_constant({})]];\nconstant {} {} = "
                                              "is_function_constant_defined({}) ? {} : {};\n",
                                              type, inner, j, type, variable, inner, inner, literal);
            }
        }
        else if (target == 1)
        {
            // The #ifndef lets a macro defined at compile time replace the default: defining
            // KESP_OVERRIDE_2 sets the override with id 2.
            const std::string macro = ShaderEmission::format("KESP_OVERRIDE_{}", j);
            out += ShaderEmission::format("#ifndef {}\n#define {} {}\n#endif\nstatic const {} {} = {};\n",
                                          macro, macro, literal, hlslTypeName(o.type), variable, macro);
        }
        else
            out += ShaderEmission::format("layout(constant_id = {}) const {} {} = {};\n", j,
                                          ShaderEmission::typeName(2, o.type), variable, literal);
    }
    return out + "\n";
}
} // namespace kesp::GPU
