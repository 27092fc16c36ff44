// Quits the way a program that never flushes does: starts analytics, sends an event and returns from main
// while the send is in flight. It returns once `arrived` is not empty (the collection service's record of
// the request), so the exit overlaps the transfer.
//
//     quit_while_sending <service URL> <consent file> <arrived>
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/rudderstack_backend.h"

#include <chrono>
#include <filesystem>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    using namespace ostrel::analytics;
    detail::useConsentFileForTesting(kesp::FilePath(argv[2]));
    Zu::OwnedVector<Backend> backends;
    backends.emplace<RudderStackBackend>("key", argv[1]);
    configure(std::move(backends));
    identify(anonymousIdentity());
    sendEvent("app_closed", Quor::Json::Object{});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    while (std::filesystem::file_size(argv[3], error) == 0 || error)
    {
        if (std::chrono::steady_clock::now() >= until)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
