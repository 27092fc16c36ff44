// The hub's channel manifest: the channel and URL the hub reads, and the feed thread that keeps the
// manifest fresh and hands it on whenever its text changed or a refresh was asked for. The application
// starts one feed at start-up with the URL of its pinned channel; its callback builds the catalogue and
// decides on the hub's own update.
//
//     ostrel::RemoteManifestFeed feed(ostrel::hubManifestUrl(pin.channel), [](auto manifest) {
//         kesp::Threads::callAsync([m = std::move(manifest)] { /* configure, self-update */ });
//     });
//     feed.refreshNow();   // appHub.checkForUpdates: one more delivery, changed or not
#pragma once

#include "ostrel/apphub/fetch_schedule.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ostrel
{

// The manifest URL of the effective channel for a hub pinned to `channel` ("stable" when empty), logged
// with where the channel came from. Any thread.
//
//     hubManifestUrl("")   // <manifests base>hub/stable.json with nothing set
std::string hubManifestUrl(const std::string& channel);

// The effective channel and its source for a hub pinned to `channel` ("stable" when empty). Reads the
// environment and the settings file (creating it when missing) on every call. Any thread.
//
//     hubChannel("")   // {"stable", ChannelSource::baked} with nothing set
Ostrel::Packager::ResolvedChannel hubChannel(const std::string& channel);

// Fetches the manifest at once, then every `successDelay` while fetches succeed and every `failureDelay`
// while they fail, each fetch given up after `fetchLimit`. Calls `onResult` on its own thread with the first
// manifest, each one whose text changed, and the first one parsed after each refreshNow().
class RemoteManifestFeed
{
public:
    using Callback = std::function<void(Ostrel::Packager::Manifest)>;

    RemoteManifestFeed(std::string url, Callback onResult,
                       std::chrono::milliseconds successDelay = std::chrono::seconds(300),
                       std::chrono::milliseconds failureDelay = std::chrono::seconds(15),
                      std::chrono::milliseconds fetchLimit = std::chrono::seconds(30));
    // Ends a fetch in progress and returns once the thread has; no callback after.
    ~RemoteManifestFeed();
    RemoteManifestFeed(const RemoteManifestFeed&) = delete;
    RemoteManifestFeed& operator=(const RemoteManifestFeed&) = delete;

    // Fetches at once, or right after the fetch under way, and delivers the next manifest that parses even
    // when it is unchanged. Any thread.
    void refreshNow();

private:
    void run(const std::string& url, const Callback& onResult);

    detail::FetchSchedule schedule;
    // Last: it starts once the schedule exists.
    std::thread thread;
};

} // namespace ostrel
