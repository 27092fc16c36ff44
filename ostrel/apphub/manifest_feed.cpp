/*
 * Fetches the channel manifest on a thread of its own and passes it to a callback when its text
 * changed or a refresh was asked for. The schedule, shared by the thread, refreshNow and the
 * destructor, decides when to fetch and when to end.
 */
#include "ostrel/apphub/manifest_feed.h"

#include "kesp/core/log.h"
#include "kesp/http/request.h"

namespace ostrel
{

std::string hubManifestUrl(const std::string& channel)
{
    return Ostrel::Packager::channelManifestUrl(channel.empty() ? "stable" : channel);
}

Ostrel::Packager::ResolvedChannel hubChannel(const std::string& channel)
{
    return Ostrel::Packager::resolveChannel(channel.empty() ? "stable" : channel);
}

RemoteManifestFeed::RemoteManifestFeed(std::string url, Callback onResult,
                                       std::chrono::milliseconds successDelay,
                                       std::chrono::milliseconds failureDelay, std::chrono::milliseconds fetchLimit)
    : schedule(successDelay, failureDelay, fetchLimit)
{
    // The thread's lambda owns the URL and the callback, so the references run() takes stay valid
    // until it returns.
    thread =
        std::thread([this, url = std::move(url), onResult = std::move(onResult)] { run(url, onResult); });
}

RemoteManifestFeed::~RemoteManifestFeed()
{
    // Stopping comes first, or the join would wait on a loop that never ends.
    schedule.stop();
    if (thread.joinable())
        thread.join();
}

void RemoteManifestFeed::refreshNow()
{
    schedule.refreshNow(true);
}

void RemoteManifestFeed::run(const std::string& url, const Callback& onResult)
{
    // A manifest URL set in the environment may carry a token in its query.
    const std::string shownUrl = kesp::HTTP::urlForLog(url);
    std::string lastText;
    schedule.run(
        [&]
        {
            auto body = schedule.fetchText(url);
            // Parsing before comparing keeps a bad body out of lastText, and makes an empty first
            // answer fail instead of passing as unchanged.
            auto manifest = Ostrel::Packager::parseManifest(body);
            // Taken only once a manifest parsed, so a refresh outlives the failures after it.
            if (!schedule.takeForce() && body == lastText)
                return;
            lastText = std::move(body);
            kesp::log("[hub] channel manifest: ", std::to_string(manifest.components.size()), " components (",
                      shownUrl, ")");
            onResult(std::move(manifest));
        },
        "[hub] channel manifest fetch failed: ");
}

} // namespace ostrel
