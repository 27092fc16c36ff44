/*
 * Captures standard output to check that several arguments join in order and that an empty text
 * still gives a line of its own.
 */
#include "ostrel/core/log.h"

#include <gtest/gtest.h>

namespace
{
TEST(OstrelLog, PlainLinesWithoutStamp)
{
    const std::string url = "https://example.invalid/manifest.json";
    testing::internal::CaptureStdout();
    Ostrel::log("[channel] ", url, " (", "default", ")");
    Ostrel::log(std::string("one text"));
    Ostrel::log("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[channel] https://example.invalid/manifest.json (default)\none text\n\n");
}
} // namespace
