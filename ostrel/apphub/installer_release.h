// A newer full-installer release announced by the installer index: what the page's manual-update modal
// shows and what the installer update downloads. A plain value, copied freely.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel
{

struct InstallerRelease
{
    std::string headline;
    std::string url;    // never empty
    std::string sha256; // empty: the download is not verified
    int32_t generation = 0;
};

} // namespace ostrel
