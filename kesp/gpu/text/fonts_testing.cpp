// Pins the text tests' fonts before anything in the process loads fontconfig.
#include <cstdlib>

namespace
{
const bool fontsPinned = [] {
    setenv("FONTCONFIG_FILE", KESP_SOURCE_DIR "/kesp/gpu/text/testing/fonts.conf", 1);
    return true;
}();
} // namespace
