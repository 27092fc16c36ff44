// Bringing the application forward is the windowing toolkit's work; without one (a command-line
// program, no display, KESP_HEADLESS) there is no window to surface.
#include "ostrel/core/apps.h"

#include "kesp/core/apps_linux.h"

namespace Ostrel::Apps
{

bool surfaceMainWindow()
{
    auto surface = kesp::Apps::native::getToolkit().surfaceMainWindow;
    return surface != nullptr && surface();
}

} // namespace Ostrel::Apps
