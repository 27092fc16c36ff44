// Override constants: resolution of the given values against the declarations, and their declarations.
#include "kesp/gpu/shader/shader_overrides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kesp::GPU
{
namespace
{
// Copies the bytes with memcpy, because reading a float through an integer pointer would break the
// aliasing rules. OverrideValue keeps floats as raw bits, so expected values are compared bit for
// bit.
uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// With no declarations the printed text is wholly empty, without even the blank line that closes a
// non-empty block. A name the graph doesn't declare is an error rather than being ignored.
TEST(ShaderOverridesTest, NothingDeclaredNothingGiven)
{
    ShaderGraph g;
    const auto r = resolveOverrides(g, {});
    EXPECT_TRUE(r.values.empty());
    EXPECT_TRUE(r.constants.empty());
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(printOverrideDeclarations(g, 0), "");
    EXPECT_EQ(resolveOverrides(g, {{"x", OverrideValue::integer(1)}}).error,
              "no override named \"x\" in this shader");
}

// Each row declares one override without a default, so the given value alone decides between an
// error and a resolved value.
TEST(ShaderOverridesTest, ValuesAreCheckedAgainstTheDeclaredType)
{
    struct Case
    {
        ShaderType type;
        OverrideValue given;
        std::string error;
        uint32_t bits;
    };
    // An int is accepted for UInt when it isn't negative, so 5 passes and -1 fails; 0x80000000 is
    // INT_MAX + 1, the first unsigned value an int can't hold. For Half, 65504 is the largest
    // finite value and rounding up starts at 65520, so 65519 becomes 65504 while 70000 is refused.
    // Kind 9 matches no kind code, so its message says just "a value".
    const Case cases[] = {
        {Type::UInt, OverrideValue::integer(-1), "override \"o\" (UInt): given a negative int", 0},
        {Type::UInt, OverrideValue::integer(5), "", 5},
        {Type::Int, OverrideValue::unsignedInteger(0x80000000u),
         "override \"o\" (Int): given an unsigned past INT_MAX", 0},
        {Type::Half, OverrideValue::floating(70000.0f),
         "override \"o\" (Half): given a value past the f16 range", 0},
        {Type::Half, OverrideValue::floating(65519.0f), "", bitsOf(65504.0f)},
        {Type::Half, OverrideValue::half(0, 0.1f), "", bitsOf(roundToHalf(0.1f))},
        {Type::Half, OverrideValue::integer(1), "override \"o\" (Half): given an int, which is not its type",
         0},
        {Type::Bool, OverrideValue::floating(1.0f),
         "override \"o\" (Bool): given a float, which is not its type", 0},
        {Type::Bool, OverrideValue::boolean(true), "", 1},
        {Type::Float, OverrideValue::floating(INFINITY),
         "override \"o\" (Float): given a value that is not finite", 0},
        {Type::Float, OverrideValue{0, 9, 0}, "override \"o\" (Float): given a value, which is not its type",
         0},
    };
    for (const auto& c : cases)
    {
        ShaderGraph g;
        g.declareOverride("o", c.type);
        const auto r = resolveOverrides(g, {{"o", c.given}});
        EXPECT_EQ(r.error, c.error);
        if (c.error.empty())
        {
            // The size check must be fatal, since indexing an empty vector on the next line would
            // be undefined.
            ASSERT_EQ(r.values.size(), 1u);
            EXPECT_EQ(r.values[0].bits, c.bits);
        }
    }
}

// Ids follow declaration order: tiles 0, lanes 1, required 2. Giving tiles its default of 4 leaves
// it out of the constants, lanes changes from 8 to 16, and required has no default to match, so
// ids 1 and 2 remain.
TEST(ShaderOverridesTest, OnlyValuesDifferentFromTheirDefaultBecomeConstants)
{
    ShaderGraph g;
    g.declareOverride("tiles", Type::Int, 4);
    g.declareOverride("lanes", Type::UInt, 8);
    g.declareOverride("required", Type::Float);
    EXPECT_EQ(resolveOverrides(g, {}).error,
              "override \"required\" (Float): has no default and was given no value");
    const auto r = resolveOverrides(g, {{"tiles", OverrideValue::integer(4)},
                                        {"lanes", OverrideValue::integer(16)},
                                        {"required", OverrideValue::floating(2.0f)}});
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.values.size(), 3u);
    ASSERT_EQ(r.constants.size(), 2u);
    EXPECT_EQ(r.constants[0].id, 1u);
    EXPECT_EQ(r.constants[0].bits, 16u);
    EXPECT_EQ(r.constants[1].id, 2u);
}

// Defaults are passed as raw bits. Metal tests whether a constant was supplied before falling back
// to the default, so an override without one names its constant directly. The other two languages
// need an initialiser and print 0u there; resolveOverrides is what reports the missing value.
TEST(ShaderOverridesTest, DeclarationsInEachLanguage)
{
    ShaderGraph g;
    g.declareOverride("h", Type::Half, bitsOf(0.5f));
    g.declareOverride("n", Type::Int, uint32_t(INT32_MIN));
    g.declareOverride("k", Type::UInt);
    EXPECT_EQ(
        printOverrideDeclarations(g, 0),
        "constant half kespOverride0 [[function_constant(0)]];\n"
        "constant half override_h = is_function_constant_defined(kespOverride0) ? kespOverride0 : 0.5h;\n"
        "constant int kespOverride1 [[function_constant(1)]];\n"
        "constant int override_n = is_function_constant_defined(kespOverride1) ? kespOverride1 : "
        "(-2147483647 - 1);\n"
        "constant uint override_k [[function_constant(2)]];\n\n");
    EXPECT_EQ(printOverrideDeclarations(g, 1),
              "#ifndef KESP_OVERRIDE_0\n#define KESP_OVERRIDE_0 0.5\n#endif\nstatic const float override_h = "
              "KESP_OVERRIDE_0;\n"
              "#ifndef KESP_OVERRIDE_1\n#define KESP_OVERRIDE_1 (-2147483647 - 1)\n#endif\nstatic const int "
              "override_n = KESP_OVERRIDE_1;\n"
              "#ifndef KESP_OVERRIDE_2\n#define KESP_OVERRIDE_2 0u\n#endif\nstatic const uint override_k = "
              "KESP_OVERRIDE_2;\n\n");
    EXPECT_EQ(printOverrideDeclarations(g, 2),
              "layout(constant_id = 0) const float16_t override_h = 0.5hf;\n"
              "layout(constant_id = 1) const int override_n = (-2147483647 - 1);\n"
              "layout(constant_id = 2) const uint override_k = 0u;\n\n");
}

// A whole number gains ".0" so that it still reads as a float, while 1e+10 is already one through
// its exponent. In binary16, 1.0 has a biased exponent of 15 and an empty mantissa, and 15 << 10
// is 0x3c00.
TEST(ShaderOverridesTest, ValueTexts)
{
    EXPECT_EQ(overrideValueText(OverrideValue::floating(1.0f)), "1.0");
    EXPECT_EQ(overrideValueText(OverrideValue::floating(1e10f)), "1e+10");
    EXPECT_EQ(overrideValueText(OverrideValue::boolean(false)), "false");
    EXPECT_EQ(overrideLiteral(2, OverrideValue::half(0, 2.0f)), "2.0hf");
    EXPECT_EQ(OverrideValue::half(0, 1.0f).asHalfBits(), 0x3c00);
}
} // namespace
} // namespace kesp::GPU
