#include "kesp/testing/xvfb_display.h"

#include <gtest/gtest.h>

namespace kesp::Testing
{
namespace
{

ProgramRun xprop(const XvfbDisplay& display, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"/usr/bin/xprop", "-display", display.display(), "-root"});
    return runToEnd(arguments, {});
}

// Each client of a test runs and ends: the server must not reset behind the last one, or a client
// connecting meanwhile loses its display, and what the earlier ones left on it is gone.
TEST(XvfbDisplay, OutlivesEachClient)
{
    XvfbDisplay display;
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    const auto set = xprop(display, {"-f", "KESP_MARK", "8s", "-set", "KESP_MARK", "kept"});
    ASSERT_EQ(set.code, 0) << set.err;
    for (int client = 0; client < 3; ++client)
    {
        SCOPED_TRACE(client);
        const auto read = xprop(display, {"KESP_MARK"});
        ASSERT_EQ(read.code, 0) << read.err;
        EXPECT_EQ(read.out, "KESP_MARK(STRING) = \"kept\"\n");
    }
}

TEST(XvfbDisplay, ServersSideBySideEachServeTheirOwnDisplay)
{
    XvfbDisplay first;
    XvfbDisplay second;
    ASSERT_FALSE(first.display().empty());
    ASSERT_FALSE(second.display().empty());
    EXPECT_NE(first.display(), second.display());
    ASSERT_EQ(xprop(first, {"-f", "KESP_MARK", "8s", "-set", "KESP_MARK", "first"}).code, 0);
    const auto other = xprop(second, {"KESP_MARK"});
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(other.out.find("first"), std::string::npos) << other.out;
}

} // namespace
} // namespace kesp::Testing
