// One of the maker's applications about to replace a component the hub uses: asks the hub serving the
// control channel (OSTREL_HUB_GATE_CHANNEL) to quit for the update, then prints "closed" when no hub
// serves the channel any more, else "still serving". A build with a signing key signs it as it signs the
// hub, so a signed hub takes it for one of its own programs.
#include "kesp/core/message_loop.h"
#include "ostrel/shell/hub_link.h"

#include <cstdio>

int main()
{
    bool closed = false;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            closed = ostrel::gate_ipc::closeServingHubForUpdate();
            kesp::Threads::MessageLoop::stop();
        });
    std::puts(closed ? "closed" : "still serving");
    return 0;
}
