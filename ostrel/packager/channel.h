// Release channels and builds: the effective channel and where that choice came from, the URL of a
// channel's manifest, fetching it, filling in components pinned to a channel, the platform and
// architecture of the running build and the variant of a component that fits it best.
// Used by planning, the app hub (self-update, installs, channel switch), the start-up shell and crash
// reports.
#pragma once

#include "ostrel/packager/catalog.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kesp::HTTP
{
struct DownloadProgress;
}

namespace Ostrel::Packager
{

struct InstalledState;

struct Target
{
    std::string platform; // "mac", "win" or "linux"
    std::string arch;     // "x64"
};

enum class ChannelSource : int32_t
{
    manifestUrl, // OSTREL_HUB_MANIFEST_URL (a whole manifest URL)
    environment, // OSTREL_HUB_CHANNEL
    machine,     // the app hub's "global-config.json"
    baked,       // the caller's built-in channel
};

struct ResolvedChannel
{
    std::string channel; // the manifest URL itself when `source` is manifestUrl
    ChannelSource source = ChannelSource::baked;
};

QUOR_RECORD(ResolvedChannel, channel, source)

using ManifestFetcher = std::function<Manifest(const std::string& channel)>;

Target currentTarget();

// The base of the maker's manifests (the OSTREL_MANIFESTS_BASE_URL build setting, or in developer mode the
// environment variable of that name), ending in "/" unless it is empty.
std::string manifestsBaseUrl();

// The best-fitting variant for the target, or null. Valid while the component is unchanged.
const ComponentVariant* selectVariant(const ComponentInfo& component, const Target& target);

// Reads the environment and the settings file on every call. A channel from the environment or the
// settings file that is not a channel name is ignored (with a log line). Any thread.
ResolvedChannel resolveChannel(const std::string& bakedChannel);

bool isChannelName(std::string_view text);

// The manifest URL of the effective channel; logs it with where the channel came from. Any thread.
std::string channelManifestUrl(const std::string& bakedChannel);

// GET and parse on the calling (worker) thread; `progress` (may be null) can cancel the request. Throws
// CatalogError.
Manifest fetchManifest(const std::string& url, kesp::HTTP::DownloadProgress* progress = nullptr);

// Gives components pinned to a channel the variants of that channel's manifest, each channel fetched
// at most once (an empty fetcher fetches through channelManifestUrl). An unreachable channel leaves
// installed components out and lists the others without variants, except an uninstalled hub
// component, which throws CatalogError. Worker thread.
void resolveChannelComponents(Manifest& manifest, const InstalledState& installed,
                              const ManifestFetcher& fetcher);

} // namespace Ostrel::Packager
