#include "kesp/testing/xvfb_display.h"

#include <stdexcept>

namespace kesp::Testing
{

XvfbDisplay::XvfbDisplay()
{
    try
    {
        server =
            std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                    "640x480x24", "-nolisten", "tcp"},
                                           ChildProcess::Output::piped, ChildProcess::Output::discarded);
    }
    catch (const std::runtime_error&)
    {
        return;
    }
    // Xvfb writes the display number it chose once it accepts connections.
    const std::string number = server->readLine();
    if (!number.empty())
        name = ":" + number;
}

XvfbDisplay& XvfbDisplay::shared()
{
    // Never destroyed: the toolkit may still talk to the display while the process exits.
    static XvfbDisplay* display = new XvfbDisplay;
    return *display;
}

} // namespace kesp::Testing
