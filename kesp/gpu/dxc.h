// The process-wide options for loading a DirectX shader compiler and the loader's status. No such
// compiler is loaded on this platform: the options are stored and the status only tells whether it was
// enabled (5, "unsupported") or not (0, "disabled"). Callable from any thread.
//
//   kesp::GPU::Dxc::setOptions({true, locate, {"-O1"}});
//   kesp::GPU::Dxc::status().state;   // 5
#pragma once

#include "kesp/core/file_path.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kesp::GPU::Dxc
{
struct Options
{
    bool enabled = false;
    std::function<FilePath()> locateLibrary = [] { return FilePath(); };
    std::vector<std::string> arguments{"-O1"};
};

struct Status
{
    int32_t state = 0; // 0 disabled, 1 not loaded, 2 loading, 3 loaded, 4 failed, 5 unsupported
    std::string loaded;
    std::string path;
    std::string detail;
};

void setOptions(Options&& options);
// The locator is never called here.
Status status();
} // namespace kesp::GPU::Dxc
