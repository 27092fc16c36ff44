// Quits the way a program with analytics in flight does, against a collection service the test runs:
//
//     quit_with_events flush <service URL> <consent file> <flush ms>
//         sends events, flushes with that deadline and returns from main, printing "flush-ms" and how long
//         the flush took (the hub's way out while the service never answers);
//     quit_with_events return <service URL> <consent file> <arrived>
//         sends an event and returns from main, without flushing, once `arrived` (the service's record of
//         the request) is not empty, so the exit overlaps the transfer.
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/rudderstack_backend.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

int flushAndQuit(const std::string& flushMs)
{
    for (int i = 0; i < 2; ++i)
        ostrel::analytics::sendEvent("app_closed", Quor::Json::Object{});
    const auto started = std::chrono::steady_clock::now();
    ostrel::analytics::flush(std::chrono::milliseconds(std::stoi(flushMs)));
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("flush-ms %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return 0;
}

int returnOnceArrived(const char* arrived)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code error;
    while (std::filesystem::file_size(arrived, error) == 0 || error)
    {
        if (std::chrono::steady_clock::now() >= until)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string mode = argv[1];
    if (mode != "flush" && mode != "return")
        return 2;
    using namespace ostrel::analytics;
    detail::useConsentFileForTesting(kesp::FilePath(argv[3]));
    Zu::OwnedVector<Backend> backends;
    backends.emplace<RudderStackBackend>("key", argv[2]);
    configure(std::move(backends));
    identify(anonymousIdentity());
    sendEvent("app_closed", Quor::Json::Object{});
    return mode == "flush" ? flushAndQuit(argv[4]) : returnOnceArrived(argv[4]);
}
