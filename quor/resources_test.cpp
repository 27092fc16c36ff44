/*
 * Compares the embedded BridgeRuntime.ts with its source file; an edit that changes its length
 * must also change the 1970 below.
 */
#include "kesp/resources/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(QuorResources, BridgeRuntimeIsEmbeddedByteForByte)
{
    // Binary mode keeps line endings untranslated, which the byte comparison needs.
    std::ifstream in(KESP_SOURCE_DIR "/quor/BridgeRuntime.ts", std::ios::binary);
    std::ostringstream source;
    source << in.rdbuf();

    const auto resource = res_embed::getResource("BridgeRuntime.ts", "QuorResources");
    ASSERT_EQ(resource.size(), 1970u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource.data()), resource.size()), source.str());
    EXPECT_EQ(res_embed::getResources("QuorResources").size(), 1u);
}
