// Every corpus graph is emitted for the three targets, compared with its golden files, and its GLSL and
// HLSL are compiled by the real glslang tools (the GLSL also validated by spirv-val).
#include "kesp/gpu/shader/shader_source.h"
#include "kesp/gpu/shader/shader_testing.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"

#include <gtest/gtest.h>

namespace kesp::GPU
{
namespace
{
// Indexed by target number: 0 is Metal, 1 HLSL and 2 GLSL. The loops below and the literal targets
// in the compile tests depend on this order.
const char* kExtensions[] = {"metal", "hlsl", "glsl"};

class CorpusTest : public testing::TestWithParam<Corpus::Entry>
{
};

// Builds a new graph on each call, so the determinism test compares two independent builds as well
// as two emissions.
ShaderSource emitEntry(const Corpus::Entry& entry, uint32_t target)
{
    ShaderGraph graph;
    entry.build(graph);
    return ShaderEmission::emit(graph, target);
}

TEST_P(CorpusTest, EmitsTheGoldenTextForEveryTarget)
{
    for (uint32_t target = 0; target < 3; ++target)
    {
        const ShaderSource source = emitEntry(GetParam(), target);
        // Stops the test at the first target with errors, before its text is compared with a
        // golden file.
        ASSERT_FALSE(source.diagnostics.hasErrors()) << source.diagnostics.entries[0].message;
        std::string message;
        EXPECT_TRUE(Testing::matchesGolden(std::string(GetParam().name) + "." + kExtensions[target],
                                           source.text, message))
            << message;
    }
}

TEST_P(CorpusTest, EmissionIsDeterministic)
{
    for (uint32_t target = 0; target < 3; ++target)
        EXPECT_EQ(emitEntry(GetParam(), target).text, emitEntry(GetParam(), target).text);
}

TEST_P(CorpusTest, GlslCompilesAndValidates)
{
    const ShaderSource source = emitEntry(GetParam(), 2);
    const std::string name = GetParam().name;
    if (source.reflection.isCompute)
        EXPECT_NO_THROW(Testing::compileGlsl(source.text, "comp", name));
    else
    {
        // The same text is compiled twice, with KESP_VERTEX and KESP_FRAGMENT telling the stages
        // apart.
        EXPECT_NO_THROW(Testing::compileGlsl(source.text, "vert", name, "KESP_VERTEX"));
        EXPECT_NO_THROW(Testing::compileGlsl(source.text, "frag", name, "KESP_FRAGMENT"));
    }
}

TEST_P(CorpusTest, HlslCompiles)
{
    const ShaderSource source = emitEntry(GetParam(), 1);
    const std::string name = GetParam().name;
    if (source.reflection.isCompute)
    {
        const auto result = Testing::compileHlsl(source.text, "comp", "computeMain", name);
        EXPECT_EQ(result.status, 0) << result.output;
    }
    else
    {
        // HLSL selects the stage by entry point and needs no macro.
        const auto vertex = Testing::compileHlsl(source.text, "vert", "vertexMain", name);
        EXPECT_EQ(vertex.status, 0) << vertex.output;
        const auto fragment = Testing::compileHlsl(source.text, "frag", "fragmentMain", name);
        EXPECT_EQ(fragment.status, 0) << fragment.output;
    }
}

// Entry names become test names, so GoogleTest needs them unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shaders, CorpusTest, testing::ValuesIn(Corpus::entries()),
                         [](const testing::TestParamInfo<Corpus::Entry>& info)
                         { return std::string(info.param.name); });
} // namespace
} // namespace kesp::GPU
