// Quits the way the hub does while the collection service never answers: sends events, flushes with a
// deadline and returns from main. Prints "flush-ms" and how long the flush took.
//
//     flush_at_exit <service URL> <consent file> <flush ms>
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/consent.h"
#include "ostrel/analytics/rudderstack_backend.h"

#include <chrono>
#include <cstdio>
#include <string>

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
    for (int i = 0; i < 3; ++i)
        sendEvent("app_closed", Quor::Json::Object{});
    const auto started = std::chrono::steady_clock::now();
    flush(std::chrono::milliseconds(std::stoi(argv[3])));
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("flush-ms %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return 0;
}
