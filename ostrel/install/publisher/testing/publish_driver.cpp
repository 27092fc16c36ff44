// Publishes one staged payload with the privileged publisher, as the hub would, and prints the outcome, so a
// test can run the publisher in a process signed like the hub. A line "cancel" on standard input, or the
// option "--cancelled", sets the closing flag.
//
//     publish_driver [--cancelled] <from> <to>
//     result: true | result: false | result: refused<TAB>headline<TAB>hint<TAB>retryable | result: error<TAB>text
#include "ostrel/install/publisher/publisher.h"
#include "ostrel/packager/swap.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    static std::atomic<bool> closing{false};
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--cancelled")
    {
        closing = true;
        ++first;
    }
    if (argc - first != 2)
        return 2;
    std::thread(
        []
        {
            for (std::string line; std::getline(std::cin, line);)
                if (line == "cancel")
                    closing = true;
        })
        .detach();

    std::string outcome;
    try
    {
        outcome = ostrel::install::privilegedPublisher(&closing)(argv[first], argv[first + 1]) ? "true" : "false";
    }
    catch (const Ostrel::Packager::PublishRefused& refused)
    {
        outcome = "refused\t" + refused.headline + "\t" + refused.hint + "\t" + (refused.retryable ? "true" : "false");
    }
    catch (const std::exception& e)
    {
        outcome = std::string("error\t") + e.what();
    }
    std::printf("result: %s\n", outcome.c_str());
    std::fflush(stdout);
    return 0;
}
