/*
 * Checks the DXC lookup from outside, through captured standard output and a temporary data
 * folder. One test enables the loader twice and expects a single log line; the other asks for the
 * library before and after a file of that name exists.
 */
#include "ostrel/shell/dxc_lookup.h"

#include "kesp/core/files.h"
#include "kesp/gpu/dxc.h"
#include "ostrel/core/environment_testing.h"

#include <gtest/gtest.h>

namespace Ostrel
{
namespace
{

TEST(DxcLookup, EnablingLogsTheStateOnceAndLeavesTheLoaderUnsupported)
{
    testing::internal::CaptureStdout();
    enableDxcShaderCompiler();
    enableDxcShaderCompiler();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.ends_with(" | [shaders] DXC unsupported\n")) << out;
    // The first and last match coincide only when the tag occurs once, so the second call printed
    // nothing.
    EXPECT_EQ(out.find("[shaders]"), out.rfind("[shaders]")) << out;
    EXPECT_EQ(kesp::GPU::Dxc::status().state, 5);
}

TEST(DxcLookup, NamesTheFolderUntilTheLibraryIsThere)
{
    kesp::Testing::TemporaryFolder folder;
    Testing::ScopedVariable data("XDG_DATA_HOME", folder.path().string());
    const auto expected = folder.path() / "Ostrel/components/DirectXShaderCompiler";
    try
    {
        locateDxcLibrary();
        FAIL() << "found a library that is not there";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()), "DirectXShaderCompiler is not installed in " + expected.string() +
                                                 " yet; the startup shell installs it");
    }
    // The lookup checks only that the file exists, so its contents do not matter.
    kesp::Files::writeFile((expected / "dxcompiler.dll").string(), "library");
    EXPECT_EQ(locateDxcLibrary().toString(), expected.string());
}

} // namespace
} // namespace Ostrel
