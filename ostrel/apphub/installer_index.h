// The installer index: the installer generation of the running build, where this copy of the hub finds
// the index of its channel, reading a release out of it, and the watch thread that fetches it and reports
// each change. The application starts the watch only when installerIndexUrl() has a value.
//
//     ostrel::ManualUpdateWatch watch(*ostrel::installerIndexUrl(), [](auto release) {
//         kesp::Threads::callAsync([release] { hub.setManualUpdate(release); });
//     });
//     watch.refreshNow();   // appHub.checkForUpdates
#pragma once

#include "ostrel/apphub/fetch_schedule.h"
#include "ostrel/apphub/installer_release.h"
#include "ostrel/packager/channel.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace ostrel
{

// 1 when the running bundle's stem is exactly "OstrelHub", else 2.
int effectiveInstallerGeneration();
// The number at the start of "/etc/ostrel/installer-generation"; 0 when the file is missing or does not
// begin with one. Read for the record only: it plays no part in the comparison.
int machineInstallerGeneration();

// OSTREL_INSTALLER_INDEX_URL when set; else the index of the effective channel when this copy runs from
// the installed location or the components folder; else nothing (a development build watches no index).
// May create the settings file. Any thread.
std::optional<std::string> installerIndexUrl();
// The base the indices lie under, ending in "/": the OSTREL_INSTALLER_INDEX_BASE_URL build setting (in
// developer mode the environment variable of that name moves it), else the manifests base + "installer/".
std::string installerIndexBaseUrl();

// A release when the index announces a generation above `currentGeneration` with an installer for
// `target`; nothing otherwise, text that is not JSON included. Never throws.
//
//     manualUpdateFor(R"({"generation":3,"arches":{"x64":{"url":"https://x/Setup"}}})", 2, {"linux", "x64"})
//         -> {"A new version of Ostrel is available!", "https://x/Setup", "", 3}
std::optional<InstallerRelease> manualUpdateFor(const std::string& indexText, int currentGeneration,
                                                const Ostrel::Packager::Target& target);

// Fetches the index at once, then every `successDelay` while fetches succeed and every `failureDelay`
// while they fail, each fetch given up after `fetchLimit`, and calls `onResult` on its own thread for the
// first index and for each changed text.
class ManualUpdateWatch
{
public:
    using Callback = std::function<void(std::optional<InstallerRelease>)>;

    ManualUpdateWatch(std::string url, Callback onResult,
                      std::chrono::milliseconds successDelay = std::chrono::seconds(300),
                      std::chrono::milliseconds failureDelay = std::chrono::seconds(15),
                      std::chrono::milliseconds fetchLimit = std::chrono::seconds(30));
    // Ends a fetch in progress and returns once the thread has; no callback after.
    ~ManualUpdateWatch();
    ManualUpdateWatch(const ManualUpdateWatch&) = delete;
    ManualUpdateWatch& operator=(const ManualUpdateWatch&) = delete;

    // Fetches again at once, or right after the fetch under way. Any thread.
    void refreshNow();

private:
    void run(const std::string& url, const Callback& onResult);

    detail::FetchSchedule schedule;
    // Last: it starts once the schedule exists.
    std::thread thread;
};

namespace detail
{
int installerGenerationOf(const std::filesystem::path& bundle);
// installerIndexUrl() for a given running bundle, installed hub path and components folder.
std::optional<std::string> installerIndexUrlFor(const std::filesystem::path& bundle,
                                                const std::optional<std::filesystem::path>& installedHub,
                                                const std::filesystem::path& componentsDir);
} // namespace detail

} // namespace ostrel
