/*
 * Decides which installer index this copy of the hub should read, turns the index's JSON into a
 * release, and watches the index from a thread. An address is settled in order: the override
 * variable, then where the bundle lies, then the channel. Each fetched text goes from the schedule
 * to manualUpdateFor() and on to the callback, unless it equals the text before. That last text
 * belongs to the watch thread alone; other threads reach the watch only through its schedule.
 */
#include "ostrel/apphub/installer_index.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "ostrel/core/global_config.h"
#include "ostrel/core/hub_location.h"
#include "quor/json.h"

#ifndef OSTREL_INSTALLER_INDEX_BASE_URL
#define OSTREL_INSTALLER_INDEX_BASE_URL ""
#endif

#include <charconv>
#include <fstream>

namespace ostrel
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* defaultHeadline = "A new version of Ostrel is available!";

// The channel part of the index URL: from the environment, else the settings file, else "stable". It
// becomes part of a URL, so only channel names are taken.
std::string indexChannel()
{
    std::string channel = kesp::getEnvironmentVariableOrEmpty("OSTREL_HUB_CHANNEL");
    const char* where = "OSTREL_HUB_CHANNEL";
    if (channel.empty())
    {
        channel = loadGlobalConfig(globalConfigPath()).channel;
        where = "global-config";
    }
    if (channel.empty())
        return "stable";
    // A bad name ends the search. "../../evil" in the variable gives "stable" even when the
    // settings file holds "beta".
    if (!Ostrel::Packager::isChannelName(channel))
    {
        kesp::log("[hub] ignoring the channel '", kesp::textForLog(channel), "' from ", where, ": not a channel name");
        return "stable";
    }
    return channel;
}

// Null both for a missing key and for a value of another type, so callers need one check. The
// pointer leads into the parsed document and is good only while that lives.
const Quor::Json::Object* objectAt(const Quor::Json::Object& object, std::string_view key)
{
    const auto* value = Quor::Json::find(object, key);
    return value && value->isObject() ? &value->asObject() : nullptr;
}

// A missing key and a value of another type both read as empty: "feature": 7 leads to the default
// headline.
std::string stringAt(const Quor::Json::Object& object, std::string_view key)
{
    const auto* value = Quor::Json::find(object, key);
    return value && value->isString() ? value->asString() : std::string();
}

} // namespace

namespace detail
{

int installerGenerationOf(const fs::path& bundle)
{
    return bundle.stem() == "OstrelHub" ? 1 : 2;
}

std::optional<std::string> installerIndexUrlFor(const fs::path& bundle, const std::optional<fs::path>& installedHub,
                                                const fs::path& componentsDir)
{
    // Comes before the location check, so even a development build can be pointed at an index.
    if (auto url = kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLER_INDEX_URL"); !url.empty())
        return url;
    if (bundle.empty())
        return std::nullopt;
    if (!installedHub || *installedHub != bundle)
    {
        std::error_code error;
        // Links are resolved on both sides, so a components folder reached through one still
        // matches. If either path cannot be resolved, there is no index.
        const auto running = fs::weakly_canonical(bundle, error);
        if (error)
            return std::nullopt;
        const auto components = fs::weakly_canonical(componentsDir, error);
        if (error)
            return std::nullopt;
        // Inside the folder this is a plain name such as "Ostrel.app". Outside it starts with
        // "..", and the folder itself gives ".", so a leading dot rules out both.
        const auto relative = running.lexically_relative(components).string();
        if (relative.empty() || relative.front() == '.')
            return std::nullopt;
    }
    const auto target = Ostrel::Packager::currentTarget();
    return installerIndexBaseUrl() + indexChannel() + "/" + target.platform +
           "/index.json";
}

} // namespace detail

std::string installerIndexBaseUrl()
{
    std::string base = ostrel::developerSetting("OSTREL_INSTALLER_INDEX_BASE_URL", OSTREL_INSTALLER_INDEX_BASE_URL);
    if (base.empty())
        return Ostrel::Packager::manifestsBaseUrl() + "installer/";
    if (base.back() != '/')
        base += '/';
    return base;
}

int effectiveInstallerGeneration()
{
    return detail::installerGenerationOf(Ostrel::Files::getCurrentApplicationFile());
}

int machineInstallerGeneration()
{
    std::ifstream in("/etc/ostrel/installer-generation");
    std::string text;
    std::getline(in, text);
    int generation = 0;
    // Without a leading number, or with one too large for an int, generation stays 0. "12abc"
    // gives 12, but " 3" gives 0 because from_chars skips no spaces.
    std::from_chars(text.data(), text.data() + text.size(), generation);
    return generation;
}

std::optional<std::string> installerIndexUrl()
{
    return detail::installerIndexUrlFor(Ostrel::Files::getCurrentApplicationFile(),
                                        gate_ipc::installedHubPath(), Ostrel::Files::getComponentsDir());
}

std::optional<InstallerRelease> manualUpdateFor(const std::string& indexText, int currentGeneration,
                                                const Ostrel::Packager::Target& target)
{
    const auto index = Quor::Json::parseOrNull(indexText);
    if (!index.isObject())
        return std::nullopt;
    const auto& top = index.asObject();
    const auto* generationValue = Quor::Json::find(top, "generation");
    // An index without a usable number counts as generation 1, which is not above either
    // generation a bundle can have.
    const int32_t generation = generationValue && generationValue->isNumber() ? generationValue->asInt() : 1;
    if (generation <= currentGeneration)
        return std::nullopt;
    const auto* arches = objectAt(top, "arches");
    if (!arches)
        return std::nullopt;
    // A mac reads only "universal", whatever its processor. Windows tries its own architecture and
    // then "x64"; other platforms have no second choice.
    const auto* entry = objectAt(*arches, target.platform == "mac" ? "universal" : target.arch);
    if (!entry && target.platform == "win")
        entry = objectAt(*arches, "x64");
    if (!entry)
        return std::nullopt;
    InstallerRelease release;
    release.url = stringAt(*entry, "url");
    if (release.url.empty())
        return std::nullopt;
    release.headline = stringAt(top, "feature");
    if (release.headline.empty())
        release.headline = defaultHeadline;
    release.sha256 = stringAt(*entry, "sha256");
    release.generation = generation;
    return release;
}

ManualUpdateWatch::ManualUpdateWatch(std::string url, Callback onResult, std::chrono::milliseconds successDelay,
                                     std::chrono::milliseconds failureDelay, std::chrono::milliseconds fetchLimit)
    : schedule(successDelay, failureDelay, fetchLimit)
{
    // The closure owns the address and the callback, so the references run() takes last as long as
    // the thread.
    thread = std::thread([this, url = std::move(url), onResult = std::move(onResult)] { run(url, onResult); });
}

ManualUpdateWatch::~ManualUpdateWatch()
{
    // Stopping comes first, since join() waits for a loop that would otherwise go on. A thread
    // cannot join itself, so the callback must not destroy the watch.
    schedule.stop();
    if (thread.joinable())
        thread.join();
}

void ManualUpdateWatch::refreshNow()
{
    schedule.refreshNow();
}

void ManualUpdateWatch::run(const std::string& url, const Callback& onResult)
{
    std::string lastText;
    schedule.run(
        [&]
        {
            auto body = schedule.fetchText(url);
            // Whole texts are compared, so a change in spacing alone reports again. lastText
            // starts empty, so an empty first body reports nothing.
            if (body == lastText)
                return;
            lastText = std::move(body);
            // Read for the record: whether the machine's generation should take part is still open.
            (void)machineInstallerGeneration();
            onResult(manualUpdateFor(lastText, effectiveInstallerGeneration(), Ostrel::Packager::currentTarget()));
        },
        "[hub] installer index fetch failed: ");
}

} // namespace ostrel
