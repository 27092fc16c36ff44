// Shader libraries: the on-disk cache (hit, miss, damaged entries) and the compiler retry policy with an
// injected compiler.
#include "kesp/core/files.h"
#include "kesp/gpu/gpu_testing.h"
#include "kesp/gpu/shader/testing/shader_corpus.h"
#include "kesp/gpu/shader_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace kesp::GPU
{
namespace
{
using Testing::GpuTest;

// An emitted source no other test process shares, so the shared cache folder holds no entry for it.
ShaderSource uniqueSource()
{
    // The marker goes in as a trailing GLSL comment, so the text and the cache name hashed from it
    // change while the program itself stays the same. The process id separates test processes
    // running side by side, the counter separates calls within one, and the clock covers a process
    // id that comes round again.
    ShaderGraph graph;
    Corpus::texturedQuad(graph);
    ShaderSource source = ShaderEmission::emit(graph, 2);
    static int counter = 0;
    source.text += "// " + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
    return source;
}

class ShaderLibraryTest : public GpuTest
{
protected:
    // Both hooks are static and the tests' lambdas capture locals by reference, so a hook left in
    // place would be called by the next test with dangling references. TearDown also runs after a
    // failed ASSERT, which leaves the test body early.
    void TearDown() override
    {
        ShaderLibrary::setCompilerForTesting({});
        ShaderLibrary::setRetryPauseForTesting({});
        GpuTest::TearDown();
    }
};

TEST_F(ShaderLibraryTest, SecondBuildOfASourceComesFromTheCache)
{
    const ShaderSource source = uniqueSource();
    ShaderLibrary first(device, source);
    ASSERT_TRUE(first.isValid());
    EXPECT_FALSE(first.fromCache());
    // Checked before the second build, so an entry that was not written is told apart from one
    // that was written but not read back.
    ASSERT_TRUE(Files::isFile(ShaderLibrary::cachePath(source.text)));
    ShaderLibrary second(device, source);
    EXPECT_TRUE(second.fromCache());
    EXPECT_EQ(second.spirv(ShaderStage::vertex), first.spirv(ShaderStage::vertex));
    EXPECT_EQ(second.spirv(ShaderStage::fragment), first.spirv(ShaderStage::fragment));
}

// Each case fills the cache with a real build, overwrites the file and builds again. The second
// build has to notice the damage, compile and put the entry back.
TEST_F(ShaderLibraryTest, DamagedOrForeignEntriesAreCompiledAgain)
{
    struct Case
    {
        const char* name;
        std::function<std::string(const std::string& entry, const std::string& text)> damage;
    };
    // Cutting 7 bytes removes the last SPIR-V word and three bytes of the one before, so the
    // length recorded for that stage no longer fits. The last two cases are well-formed containers
    // under the right file name: one records the text plus a space, as a hash collision would, the
    // other a different compiler version.
    const Case cases[] = {
        {"truncated", [](const std::string& entry, const std::string&) { return entry.substr(0, entry.size() - 7); }},
        {"garbage", [](const std::string&, const std::string&) { return std::string(300, '\x5a'); }},
        {"other source",
         [](const std::string&, const std::string& text)
         { return ShaderLibrary::packContainer("shaderc", text + " ", {{ShaderStage::vertex, {0x07230203u, 0}}}); }},
        {"other compiler version",
         [](const std::string&, const std::string& text)
         { return ShaderLibrary::packContainer("shaderc 0.1", text, {{ShaderStage::vertex, {0x07230203u, 0}}}); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ShaderSource source = uniqueSource();
        // Built for its side effect of writing the cache entry; the object itself is dropped at
        // once.
        ShaderLibrary(device, source);
        const FilePath path = ShaderLibrary::cachePath(source.text);
        const std::string entry = Files::readFile(path);
        Files::replaceFileAtomically(path, c.damage(entry, source.text));
        ShaderLibrary again(device, source);
        EXPECT_TRUE(again.isValid());
        EXPECT_FALSE(again.fromCache());
        // Byte equality also relies on the compiler giving the same SPIR-V for the same text on
        // both runs.
        EXPECT_EQ(Files::readFile(path), entry); // rewritten whole
    }
}

TEST_F(ShaderLibraryTest, CachedEntryServesOnlyLibrariesWhoseStagesItHolds)
{
    // A vertex-only build of a text caches one stage; the full program of the same text needs both.
    const ShaderSource full = uniqueSource();
    ShaderSource vertexOnly = full;
    // The text is untouched, so both sources share one cache path and differ just in the stages
    // they ask for.
    vertexOnly.fragmentEntry.clear();
    ShaderLibrary first(device, vertexOnly);
    ASSERT_TRUE(first.isValid());
    EXPECT_FALSE(first.hasStage(ShaderStage::fragment));
    ShaderLibrary second(device, full);
    ASSERT_TRUE(second.isValid());
    // The entry matches in text but lacks the fragment stage, so it must count as a miss and not
    // as a library with a hole.
    EXPECT_FALSE(second.fromCache());
    EXPECT_TRUE(second.hasStage(ShaderStage::fragment));
    // The rewritten entry holds both stages and serves the vertex-only build with its one stage.
    ShaderLibrary third(device, vertexOnly);
    EXPECT_TRUE(third.fromCache());
    EXPECT_FALSE(third.hasStage(ShaderStage::fragment));
}

TEST_F(ShaderLibraryTest, TransientCompilerFailuresAreRetriedThenGiveUp)
{
    std::vector<int> pauses;
    // The hook receives the number of the attempt that just failed: 1 gives 50 and 2 gives 200. No
    // pause follows attempt 3, and returning zero keeps the test from sleeping.
    ShaderLibrary::setRetryPauseForTesting([&](int attempt) {
        pauses.push_back(attempt * attempt * 50);
        return Time::MS(0);
    });
    int calls = 0;
    ShaderLibrary::setCompilerForTesting([&](const std::string&, ShaderStage) {
        ++calls;
        ShaderLibrary::CompileResult r;
        r.failed = true;
        r.internalError = true;
        r.log = "internal error";
        return r;
    });
    const ShaderSource source = uniqueSource();
    ShaderLibrary library(device, source);
    EXPECT_FALSE(library.isValid());
    // The quad has two stages, yet there are three calls and not six: once one stage has used up
    // its attempts, the build ends without trying the other.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(pauses, (std::vector<int>{50, 200}));
    const std::string prefix = "kesp: compiling a Vulkan shader library failed";
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              prefix + " (attempt 1 of 3, retrying) - domain shaderc, code 2: internal error",
                              prefix + " (attempt 2 of 3, retrying) - domain shaderc, code 2: internal error",
                              prefix + " (attempt 3 of 3) - domain shaderc, code 2: internal error"}));
    EXPECT_TRUE(library.diagnostics.hasErrors());
}

TEST_F(ShaderLibraryTest, SourceErrorsAreNeverRetried)
{
    int calls = 0;
    ShaderLibrary::setCompilerForTesting([&](const std::string&, ShaderStage) {
        ++calls;
        ShaderLibrary::CompileResult r;
        r.failed = true;
        // The log contains "error:" and internalError stays false, so the failure belongs to the
        // source and is reported with code 1, where the internal failure above has code 2.
        r.log = "kesp:3: error: 'x' : undeclared identifier\n";
        return r;
    });
    ShaderLibrary library(device, uniqueSource());
    EXPECT_FALSE(library.isValid());
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_EQ(logLines()[0], "kesp: compiling a Vulkan shader library failed - domain shaderc, code 1: kesp:3: error: "
                             "'x' : undeclared identifier\n");
}

TEST_F(ShaderLibraryTest, RecoversWhenARetrySucceeds)
{
    ShaderLibrary::setRetryPauseForTesting([](int) { return Time::MS(0); });
    int calls = 0;
    ShaderLibrary::setCompilerForTesting([&](const std::string& text, ShaderStage stage) {
        ShaderLibrary::CompileResult r;
        // The first call fails with an empty log, the second is its retry and a third serves the
        // other stage, so a single failure is logged.
        if (++calls == 1)
        {
            r.failed = true;
            r.internalError = true;
            return r;
        }
        // A SPIR-V header with no instructions after it is enough here, since the test makes a
        // library and no pipeline.
        r.spirv = {0x07230203u, 0x00010500u, 0, 1, 0};
        (void)text;
        (void)stage;
        return r;
    });
    ShaderLibrary library(device, uniqueSource());
    EXPECT_TRUE(library.isValid());
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(ShaderLibraryTest, NamesAreSixteenHexDigits)
{
    EXPECT_EQ(ShaderLibrary::libraryName(""), "cbf29ce484222325.spv");
    // Sixteen digits and the four characters of ".spv" make 20.
    EXPECT_EQ(ShaderLibrary::libraryName("a").size(), 20u);
    // Holds only when the test process was started without the variable set to "1", because the
    // answer is kept from the first call.
    EXPECT_FALSE(ShaderLibrary::requirePrecompiledShaders());
    ShaderLibrary empty(device, ShaderLibrary::emptySource());
    EXPECT_FALSE(empty.isValid());
    ASSERT_EQ(empty.diagnostics.entries.size(), 1u);
    EXPECT_EQ(empty.diagnostics.entries[0].message, "the source is empty: what built it declined to");
}
} // namespace
} // namespace kesp::GPU
