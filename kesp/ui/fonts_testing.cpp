// Pins the tests' fonts (DejaVu and the text tests' set) before anything in the process loads fontconfig.
#include <cstdlib>

namespace
{
const bool fontsPinned = [] {
    setenv("FONTCONFIG_FILE", KESP_SOURCE_DIR "/kesp/gpu/text/testing/fonts.conf", 1);
    return true;
}();
} // namespace
