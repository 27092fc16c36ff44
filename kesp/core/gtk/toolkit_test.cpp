/*
 * Runs the window program in a fresh process for each environment and compares what it prints,
 * because toolkitUp is process-wide and stays true once GTK has opened a display.
 */
#include "kesp/core/processes.h"
#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>

namespace
{

TEST(Toolkit, TheFirstRootRunOfAWindowProgramSetsItUpOnlyWithADisplay)
{
    const auto& xvfb = kesp::Testing::XvfbDisplay::shared();
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        const char* output;
    };
    // The headless case keeps a working display, so KESP_HEADLESS alone accounts for its output.
    // The last case empties both display variables, since ensureToolkit gives up only when neither
    // names a display.
    const Case cases[] = {
        {"display", {{"DISPLAY", xvfb.display()}, {"KESP_HEADLESS", "0"}}, "toolkit ready\n"},
        {"headless", {{"DISPLAY", xvfb.display()}, {"KESP_HEADLESS", "1"}}, "no toolkit\n"},
        {"no display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"KESP_HEADLESS", "0"}}, "no toolkit\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kesp::Processes::ProcessOptions options;
        options.executable = KESP_CORE_GTK_WINDOW_PROGRAM_PATH;
        options.environment = c.environment;
        const auto result = kesp::Processes::runAndCapture(options, std::chrono::seconds(30));
        EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
        EXPECT_EQ(result.output, c.output);
    }
}

} // namespace
