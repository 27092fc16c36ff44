/*
 * Turns a built-in channel name into a manifest address, downloads and parses that manifest, and
 * completes the components that name a channel of their own. An override from the environment
 * comes before the machine's settings file, and that before the caller's built-in channel; the
 * choice travels with its source so that the log can name it. resolveChannelComponents takes the
 * same path at most once per distinct channel, unless the caller supplies a fetcher. Choosing a
 * variant is a separate step that only reads the component. Nothing is kept between calls, so a
 * changed setting takes effect on the next one.
 */
#include "ostrel/packager/channel.h"

#include "kesp/core/environment.h"
#include "kesp/http/client.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/global_config.h"
#include "ostrel/core/log.h"
#include "ostrel/packager/installed.h"

#include <map>
#include <optional>

#ifndef OSTREL_MANIFESTS_BASE_URL
#define OSTREL_MANIFESTS_BASE_URL ""
#endif

namespace Ostrel::Packager
{
namespace
{

std::string sourceLabel(ChannelSource source)
{
    switch (source)
    {
    case ChannelSource::manifestUrl:
        return "OSTREL_HUB_MANIFEST_URL";
    case ChannelSource::environment:
        return "OSTREL_HUB_CHANNEL";
    case ChannelSource::machine:
        return "machine global-config";
    case ChannelSource::baked:
        break;
    }
    // Reached for baked, and for a number that matches no enumerator.
    return "default";
}

// A channel from outside the build becomes part of a URL: only channel names are taken.
std::optional<std::string> checkedChannel(const std::string& channel, const char* where)
{
    // An unset source is ordinary and stays silent; the name check below would refuse it too, but
    // with a log line.
    if (channel.empty())
        return std::nullopt;
    if (isChannelName(channel))
        return channel;
    Ostrel::log("[channel] ignoring the channel '" + channel + "' from " + where + ": not a channel name");
    return std::nullopt;
}

} // namespace

std::string manifestsBaseUrl()
{
    std::string base = ostrel::developerSetting("OSTREL_MANIFESTS_BASE_URL", OSTREL_MANIFESTS_BASE_URL);
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base;
}

Target currentTarget()
{
    return {"linux", "x64"};
}

// Scores each variant that can run on the target: an exact platform gives 4, an exact architecture
// 2, a general architecture 1. Platform outweighs architecture, since a variant for any platform
// reaches 2 at most. For win/arm64, {win, arm64} scores 6, {win, universal} 5, {win, x64} 4 and
// {any, arm64} 2. The result points into component.variants.
const ComponentVariant* selectVariant(const ComponentInfo& component, const Target& target)
{
    const ComponentVariant* best = nullptr;
    // Starts below zero because 0 is a valid score: an x64 variant for any platform on a win/arm64
    // target.
    int bestScore = -1;
    for (const auto& variant : component.variants)
    {
        int score = 0;
        if (variant.platform.empty() || variant.platform == "any")
            score += 0;
        else if (variant.platform == target.platform)
            score += 4;
        else
            continue;

        if (variant.arch.empty() || variant.arch == "any" || variant.arch == "universal")
            score += 1;
        else if (variant.arch == target.arch)
            score += 2;
        else if (variant.arch == "x64" && target.platform == "win" && target.arch == "arm64")
            score += 0; // runs under emulation
        else
            continue;

        // Strictly greater, so among equal scores the variant listed first in the manifest wins.
        if (score > bestScore)
        {
            best = &variant;
            bestScore = score;
        }
    }
    return best;
}

// The first source that yields a value wins, and a refused name falls through to the next source.
// The manifest URL and the built-in channel are returned without the name check.
ResolvedChannel resolveChannel(const std::string& bakedChannel)
{
    if (auto url = kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_MANIFEST_URL"); !url.empty())
        return {url, ChannelSource::manifestUrl};
    if (auto channel =
            checkedChannel(kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_CHANNEL"), "OSTREL_HUB_CHANNEL"))
        return {*channel, ChannelSource::environment};
    if (auto channel =
            checkedChannel(ostrel::loadGlobalConfig(ostrel::globalConfigPath()).channel, "global-config"))
        return {*channel, ChannelSource::machine};
    return {bakedChannel, ChannelSource::baked};
}

// Slashes inside a name are allowed, so "beta/test-1" passes and becomes a subfolder in the URL. A
// leading slash and any ".." are refused, even in "a..b", because they could lead out of the
// "hub/" folder.
bool isChannelName(std::string_view text)
{
    if (text.empty() || text.front() == '/' || text.find("..") != std::string_view::npos)
        return false;
    for (char c : text)
    {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '/' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string channelManifestUrl(const std::string& bakedChannel)
{
    const auto resolved = resolveChannel(bakedChannel);
    // With an override the URL is used as it stands; otherwise "beta" becomes the base followed by
    // "hub/beta.json".
    const std::string url = resolved.source == ChannelSource::manifestUrl
                                ? resolved.channel
                                : manifestsBaseUrl() + "hub/" + resolved.channel + ".json";
    // A manifest URL may carry a token in its query.
    Ostrel::log("[channel] " + kesp::HTTP::urlForLog(url) + " (" + sourceLabel(resolved.source) + ")");
    return url;
}

Manifest fetchManifest(const std::string& url, kesp::HTTP::DownloadProgress* progress)
{
    kesp::HTTP::Request request(url);
    request.progress = progress;
    const auto response = kesp::HTTP::request(request);
    // The transport's error is looked at before the status, so a body that came with an error is
    // never parsed.
    if (!response.error.empty())
        throw CatalogError("Manifest fetch failed: " + response.error);
    // Only 2xx counts as success; a 304, for instance, ends in the exception below.
    if (response.status >= 200 && response.status <= 299)
        return parseManifest(response.body);
    throw CatalogError("Manifest fetch returned HTTP " + std::to_string(response.status));
}

// Components are moved out of the manifest one by one and put back only at the end. After an
// exception the earlier entries are moved-from, so the caller must discard the manifest.
void resolveChannelComponents(Manifest& manifest, const InstalledState& installed,
                              const ManifestFetcher& fetcher)
{
    const ManifestFetcher fetch = fetcher ? fetcher : [](const std::string& channel) {
        return fetchManifest(channelManifestUrl(channel));
    };
    std::map<std::string, std::vector<ComponentInfo>> fetched;
    std::map<std::string, std::string> failed;

    std::vector<ComponentInfo> result;
    result.reserve(manifest.components.size());
    for (auto& component : manifest.components)
    {
        if (component.channel.empty())
        {
            result.push_back(std::move(component));
            continue;
        }
        // Refers into the component, so it must not be read after the component is moved into the
        // result.
        const std::string& channel = component.channel;
        if (!fetched.count(channel) && !failed.count(channel))
        {
            try
            {
                if (!isChannelName(channel))
                    throw CatalogError("'" + channel + "' is not a channel name");
                // The right side is evaluated first, so a fetch that throws leaves no entry in
                // fetched and the channel lands in failed alone.
                fetched[channel] = fetch(channel).components;
            }
            catch (const std::exception& e)
            {
                failed[channel] = e.what();
            }
        }
        if (auto it = fetched.find(channel); it != fetched.end())
        {
            // Cleared first, so a component that the channel's manifest does not list ends up
            // without variants and not with stale ones.
            component.variants.clear();
            for (const auto& entry : it->second)
                if (entry.name == component.name)
                {
                    component.variants = entry.variants;
                    break;
                }
            result.push_back(std::move(component));
            continue;
        }
        const std::string& error = failed[channel];
        if (installed.get(component.name))
            continue; // what is installed stays untouched
        if (component.kind == "hub")
            throw CatalogError("cannot resolve " + component.name + " from the '" + channel +
                               "' channel: " + error);
        Ostrel::log("[channel] " + component.name + " unavailable: " + error);
        component.variants.clear();
        result.push_back(std::move(component));
    }
    manifest.components = std::move(result);
}

} // namespace Ostrel::Packager
