// An application that declares a single-instance name, as two launches of it run side by side.
// usage: instance_driver NAME first|second
// first: claims the name and prints "claimed PID" or "unclaimed"; then reads commands from standard input:
//   ready   installs the reopen handler (it prints "surfaced") and calls appIsReady
//   claim   claimWhenFree with 10 s, printing "claimed" or "unclaimed"
// and ends when its input ends. second: prints "surfaced" or "alone" after surfaceRunningInstance.
#include "kesp/testing/driven_program.h"
#include "ostrel/core/apps.h"
#include "ostrel/shell/single_instance.h"

#include <string>
#include <thread>

using kesp::Testing::say;

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string name = argv[1];
    const std::string role = argv[2];
    std::unique_ptr<Ostrel::SingleInstance> guard;
    std::thread reader;
    Ostrel::Apps::run(
        [&]
        {
            if (role == "second")
            {
                say(Ostrel::surfaceRunningInstance(name) ? "surfaced" : "alone");
                Ostrel::Apps::quit();
                return;
            }
            guard = std::make_unique<Ostrel::SingleInstance>(name);
            say(guard->isTheRunningInstance() ? "claimed " + std::to_string(Ostrel::Apps::currentProcessId())
                                              : "unclaimed");
            reader = kesp::Testing::readCommands(
                [&](const std::string& line)
                {
                    if (line == "ready")
                    {
                        Ostrel::Apps::installReopenHandler([] { say("surfaced"); });
                        guard->appIsReady();
                    }
                    else if (line == "claim")
                        say(guard->claimWhenFree(std::chrono::seconds(10)) ? "claimed" : "unclaimed");
                },
                [] { Ostrel::Apps::quit(); });
        },
        false);
    if (reader.joinable())
        reader.join();
    guard.reset();
    return 0;
}
