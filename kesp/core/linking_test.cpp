/*
 * Checks the command-line program from outside: one test runs it with both display variables
 * empty, the other lists its shared libraries with ldd.
 */
#include "kesp/core/processes.h"

#include <gtest/gtest.h>

namespace
{

TEST(Linking, ACommandLineProgramRunsItsLoopWithoutADisplay)
{
    kesp::Processes::ProcessOptions options;
    options.executable = KESP_CORE_COMMAND_LINE_PROGRAM_PATH;
    options.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    const auto result = kesp::Processes::runAndCapture(options, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_EQ(result.output, "posted 1\n");
}

TEST(Linking, ACommandLineProgramCarriesNoWindowingToolkit)
{
    // ldd also lists indirect dependencies, so a toolkit pulled in through another library is
    // found too.
    const auto result = kesp::Processes::runAndCapture("ldd", {KESP_CORE_COMMAND_LINE_PROGRAM_PATH});
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    // The message loop is GLib's: seeing it shows that ldd listed the libraries.
    EXPECT_NE(result.output.find("libglib-2.0"), std::string::npos) << result.output;
    // Names are matched as substrings, so "libgtk" catches libgtk-3.so.0 and other versions alike.
    for (const char* toolkit : {"libgtk", "libgdk", "libX11", "libwayland", "libcairo", "libpango"})
        EXPECT_EQ(result.output.find(toolkit), std::string::npos) << toolkit << " in\n" << result.output;
}

} // namespace
