// A private X server for tests that need real windows, on a display number of its own.
#pragma once

#include "kesp/testing/child_process.h"

#include <memory>
#include <string>

namespace kesp::Testing
{

class XvfbDisplay
{
public:
    // Starts Xvfb (640x480, 24 bits, no TCP, no reset when its last client leaves) and waits until it has
    // served a client; a server that dies or never answers is replaced, up to three times.
    XvfbDisplay();

    // ":<number>", or empty when the server did not start.
    const std::string& display() const { return name; }

    // The toolkit ends the process when its display goes away, so a test process keeps one server for
    // its whole life: this one, started on first use.
    static XvfbDisplay& shared();

private:
    std::unique_ptr<ChildProcess> server;
    std::string name;
};

} // namespace kesp::Testing
