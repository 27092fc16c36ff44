// Precompiled shaders embedded at build time, and the switch that makes them a requirement. The switch is
// read once per process, so each case runs a program of its own: one with the test programs' SPIR-V
// embedded by the build, one without any embedded shader.
#include "kesp/gpu/shader_library.h"
#include "kesp/gpu/shader_sources.h"
#include "kesp/gpu/testing/precompiled_programs.h"
#include "kesp/testing/child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesp::GPU
{
namespace
{
struct ProgramRun
{
    std::vector<std::string> lines; // result lines, and log lines without their time stamp
    int status = -1;
};

ProgramRun runProgram(const char* program, const std::string& switchValue, const std::vector<std::string>& steps)
{
    std::vector<std::string> argv{"env"};
    if (switchValue == "unset")
        argv.insert(argv.end(), {"-u", "KESP_REQUIRE_PRECOMPILED_SHADERS"});
    else
        argv.push_back("KESP_REQUIRE_PRECOMPILED_SHADERS=" + switchValue);
    argv.push_back(program);
    argv.insert(argv.end(), steps.begin(), steps.end());
    kesp::Testing::ChildProcess child(argv);
    ProgramRun run;
    for (std::string line = child.readLine(120000); !line.empty(); line = child.readLine(120000))
    {
        const size_t stamp = line.find(" | ");
        run.lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 3));
    }
    run.status = child.wait();
    return run;
}

std::string nameOf(ShaderProgram&& program)
{
    return ShaderLibrary::libraryName(emittedSource(program).text);
}

TEST(PrecompiledShadersTest, EmbeddedLibrariesServeAndTheSwitchRequiresThem)
{
    const std::string quad = nameOf(Testing::TintedQuad());
    const std::string other = nameOf(Testing::OtherQuad());
    const std::string required = "GPU: KESP_REQUIRE_PRECOMPILED_SHADERS=1 and the precompiled shader ";
    const std::string damagedReason = "did not load: the container is damaged or of another version";
    struct Case
    {
        const char* program;
        std::string switchValue;
        std::vector<std::string> steps;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Embedded SPIR-V draws and dispatches (the kernel specialised); a missing one falls back once
        // per name, however many programs share the source.
        {PRECOMPILED_SHADERS_PROGRAM_PATH,
         "unset",
         {"quad", "kernel", "other", "other"},
         {"quad valid precompiled 255,0,0,255", "kernel valid precompiled 7,7,7",
          "GPU: precompiled shader " + other + " not used (not embedded); compiling from source",
          "other valid compiled 0,255,0,255", "other valid compiled 0,255,0,255"}},
        {PRECOMPILED_SHADERS_PROGRAM_PATH,
         "1",
         {"quad", "kernel", "other", "damaged"},
         {"quad valid precompiled 255,0,0,255", "kernel valid precompiled 7,7,7",
          required + other + " is not embedded, so the shader library is invalid", "other invalid compiled",
          required + other + " " + damagedReason + ", so the shader library is invalid", "damaged invalid compiled"}},
        {PRECOMPILED_SHADERS_PROGRAM_PATH,
         "unset",
         {"damaged"},
         {"GPU: precompiled shader " + other + " not used (" + damagedReason + "); compiling from source",
          "damaged valid compiled"}},
        // Only "1" requires.
        {PRECOMPILED_SHADERS_PROGRAM_PATH,
         "true",
         {"other"},
         {"GPU: precompiled shader " + other + " not used (not embedded); compiling from source",
          "other valid compiled 0,255,0,255"}},
        {PRECOMPILED_SHADERS_PROGRAM_PATH,
         "01",
         {"other"},
         {"GPU: precompiled shader " + other + " not used (not embedded); compiling from source",
          "other valid compiled 0,255,0,255"}},
        // Without any embedded library compiling is the normal way, and says nothing.
        {PLAIN_SHADERS_PROGRAM_PATH,
         "unset",
         {"quad", "other"},
         {"quad valid compiled 255,0,0,255", "other valid compiled 0,255,0,255"}},
        {PLAIN_SHADERS_PROGRAM_PATH,
         "1",
         {"quad"},
         {required + quad + " is not embedded, so the shader library is invalid", "quad invalid compiled"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.program) + " with " + c.switchValue);
        const ProgramRun run = runProgram(c.program, c.switchValue, c.steps);
        EXPECT_EQ(run.lines, c.expected);
        EXPECT_EQ(run.status, 0) << "the validation layer reported errors";
    }
}
} // namespace
} // namespace kesp::GPU
