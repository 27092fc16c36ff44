/*
 * Turns on the GPU layer's DXC loader and tells it where to look. The enabling call reads the
 * loader's status, hands over options that carry the folder lookup as a callback, then reads the
 * status again to log the outcome. The lookup answers with a folder only once the library file is
 * in it, and reports its absence by throwing.
 */
#include "ostrel/shell/dxc_lookup.h"

#include "kesp/core/log.h"
#include "kesp/gpu/dxc.h"
#include "ostrel/core/files.h"

#include <stdexcept>

namespace Ostrel
{

namespace
{

constexpr const char* componentName = "DirectXShaderCompiler";
// The library's name as the component ships it; there is no loader for it on this platform yet.
constexpr const char* libraryName = "dxcompiler.dll";

// Compared directly with the state number in the loader's status, so the values have to follow the
// loader's own numbering.
enum LoaderState : int32_t
{
    disabled = 0,
    notLoaded = 1,
    loading = 2,
    loaded = 3,
    failed = 4,
    unsupported = 5,
};

const char* stateName(int32_t state)
{
    switch (state)
    {
    case disabled: return "disabled";
    case notLoaded: return "not loaded";
    case loading: return "loading";
    case loaded: return "loaded";
    case failed: return "failed";
    case unsupported: return "unsupported";
    default: return "unknown";
    }
}

} // namespace

kesp::FilePath locateDxcLibrary()
{
    const auto folder = Files::getComponentsDir() / componentName;
    if (Files::existsAsFile(folder / libraryName))
        return kesp::FilePath(Files::toNativeUtf8(folder));
    throw std::runtime_error(std::string(componentName) + " is not installed in " + Files::toUtf8(folder) +
                             " yet; the startup shell installs it");
}

void enableDxcShaderCompiler()
{
    const auto before = kesp::GPU::Dxc::status();
    // After a first call that ended in either state, a repeated call stops here without a second
    // log line.
    if (before.state == loaded || before.state == unsupported)
        return;
    kesp::GPU::Dxc::setOptions({true, [] { return locateDxcLibrary(); }, {"-O1"}});
    const auto now = kesp::GPU::Dxc::status();
    if (now.state == loaded)
        kesp::log("[shaders] DXC loaded: ", now.loaded, " from ", now.path);
    else if (now.detail.empty())
        kesp::log("[shaders] DXC ", stateName(now.state));
    else
        kesp::log("[shaders] DXC ", stateName(now.state), ": ", now.detail);
}

} // namespace Ostrel
