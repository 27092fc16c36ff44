// Compiler logs parsed into diagnostics.
#include "kesp/gpu/shader/shader_diagnostics.h"

#include <gtest/gtest.h>

namespace kesp::GPU
{
namespace
{
// Runs each log through the request overload with tag 7 and compares the entries in log order, so
// a reordering of the parsed lines fails as well.
TEST(ShaderDiagnosticsTest, ParsesLocatedAndBareLines)
{
    struct Case
    {
        std::string log;
        bool failed;
        std::vector<ShaderDiagnostic> expected;
    };
    // An expected entry reads severity, message, line, column, tag. The last four rows reach the
    // whole-log fallback, where failed picks severity 0 or 1 and a log of blanks yields no entry.
    const Case cases[] = {
        {"program_source:12:5: error: use of undeclared identifier",
         true,
         {{0, "use of undeclared identifier", 12, 5, 7}}},
        {"shader.metal:7: warning: unused variable\r\n", true, {{1, "unused variable", 7, 0, 7}}},
        {"shader.metal:here: note: declared here", true, {{2, "declared here", 0, 0, 7}}},
        {"error: no entry point", true, {{0, "no entry point", 0, 0, 7}}},
        {"fatal error: too many errors", true, {{0, "too many errors", 0, 0, 7}}},
        {"a:1:2: remark: fine\nsomething else\nb:3:4: error: bad",
         true,
         {{2, "fine", 1, 2, 7}, {0, "bad", 3, 4, 7}}},
        {"  the compiler crashed  ", true, {{0, "the compiler crashed", 0, 0, 7}}},
        {"the compiler crashed", false, {{1, "the compiler crashed", 0, 0, 7}}},
        {" \n\t", true, {}},
        {"", true, {}},
    };
    for (const auto& c : cases)
    {
        const auto parsed = ShaderDiagnostics::parse({c.log, 7, c.failed});
        // A size mismatch has to end the test here, because the loop below indexes the parsed
        // entries by the expected count.
        ASSERT_EQ(parsed.entries.size(), c.expected.size()) << c.log;
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ(parsed.entries[i].severity, c.expected[i].severity) << c.log;
            EXPECT_EQ(parsed.entries[i].message, c.expected[i].message) << c.log;
            EXPECT_EQ(parsed.entries[i].line, c.expected[i].line) << c.log;
            EXPECT_EQ(parsed.entries[i].column, c.expected[i].column) << c.log;
            EXPECT_EQ(parsed.entries[i].tag, 7u);
        }
    }
}

// A warning alone leaves hasErrors false; the error appended from b turns it true. Leaving out the
// tag argument keeps the optional empty rather than 0.
TEST(ShaderDiagnosticsTest, AddAppendAndErrors)
{
    ShaderDiagnostics a;
    a.add(1, "careful");
    EXPECT_FALSE(a.hasErrors());
    ShaderDiagnostics b;
    b.add(0, "broken");
    a.append(b);
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_TRUE(a.hasErrors());
    EXPECT_FALSE(a.entries[0].tag.has_value());
}
} // namespace
} // namespace kesp::GPU
