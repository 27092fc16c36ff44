#include "ostrel/apphub/self_update.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/request.h"
#include "ostrel/apphub/manifest_feed.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/core/files.h"
#include "ostrel/core/hub_location.h"
#include "ostrel/install/publisher/publisher.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/stage.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace ostrel::hub
{

namespace fs = std::filesystem;
using Ostrel::Packager::ComponentInfo;

namespace
{

void printLine(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void printError(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

bool isInstalledHub(const SelfUpdateContext& context)
{
    if (context.runningApp.stem() == "OstrelHub")
        return true;
    if (!context.installedHub)
        return false;
    if (*context.installedHub == context.runningApp)
        return true;
    std::error_code error;
    return fs::equivalent(*context.installedHub, context.runningApp, error) && !error;
}

// What the worker and the waiting thread share; the worker writes `result` before it sets `done`.
struct ShellRun
{
    int result = 2;
    std::atomic<bool> done{false};
    kesp::HTTP::DownloadProgress progress;
};

void runSelfUpdateWorker(Ostrel::ShellPass pass, const SelfUpdateContext& context, ShellRun& run)
{
    try
    {
        // The pass's progress, so that a time-out also ends a manifest request that stalls.
        const auto manifest = Ostrel::Packager::fetchManifest(context.manifestUrl, &run.progress);
        auto hub = context.hub;
        for (const auto& component : manifest.components)
            if (component.name == hub.name)
            {
                hub.variants = component.variants;
                break;
            }
        const auto decision = decideSelfUpdate(hub, context);
        const auto& version = decision.component.version;
        switch (decision.verdict)
        {
        case SelfUpdateVerdict::upToDate:
            printLine(hub.name + " " + context.runningVersion + " is current");
            run.result = 0;
            break;
        case SelfUpdateVerdict::noVariant:
            printLine("no published " + hub.name + " build for this platform");
            break;
        case SelfUpdateVerdict::updateAvailable:
            if (pass == Ostrel::ShellPass::check)
            {
                printLine(hub.name + " " + context.runningVersion + " -> " + version + " available");
                run.result = 1;
                break;
            }
            printLine("updating " + hub.name + " " + context.runningVersion + " -> " + version);
            if (stageSelf(
                    decision.component, context.runningApp, context.paths,
                    [](const std::string&, const std::string& status)
                    {
                        if (status != "installed")
                            printLine(status + "\u2026");
                    },
                    &run.progress))
            {
                printLine(hub.name + " updated to " + version + " \u2014 a running " + hub.name +
                          " picks it up on its next launch");
                run.result = 0;
            }
            else
                printLine("self-update failed");
            break;
        case SelfUpdateVerdict::notInstalledHub:
        case SelfUpdateVerdict::noBakedVersion:
            // Decided on the context alone, before the worker started.
            break;
        }
    }
    catch (const std::exception& error)
    {
        printError(std::string("error: ") + error.what());
    }
    catch (...)
    {
        printError("error: the self-update failed");
    }
    run.done.store(true);
}

} // namespace

SelfUpdateContext currentSelfUpdateContext()
{
    SelfUpdateContext context;
    context.runningVersion = Ostrel::Apps::getVersion();
    context.runningApp = Ostrel::Files::getCurrentApplicationFile();
    context.installedHub = gate_ipc::installedHubPath();
    context.hub = bakedHubPin();
    context.manifestUrl = hubManifestUrl(context.hub.channel);
    context.paths = Ostrel::Packager::Paths::forSharedComponents();
    return context;
}

SelfUpdateDecision decideSelfUpdate(const ComponentInfo& hub, const SelfUpdateContext& context)
{
    if (context.runningApp.empty() || !isInstalledHub(context))
        return {SelfUpdateVerdict::notInstalledHub, {}};
    if (context.runningVersion.empty())
        return {SelfUpdateVerdict::noBakedVersion, {}};
    const auto* variant = Ostrel::Packager::selectVariant(hub, Ostrel::Packager::currentTarget());
    if (!variant || variant->version.empty())
        return {SelfUpdateVerdict::noVariant, {}};
    if (variant->version == context.runningVersion)
        return {SelfUpdateVerdict::upToDate, {}};
    return {SelfUpdateVerdict::updateAvailable,
            {hub.name, variant->version, variant->archiveUrl, variant->sha256}};
}

bool stageSelf(const Ostrel::Packager::ResolvedComponent& component, const fs::path& target,
               const Ostrel::Packager::Paths& paths,
               const std::function<void(const std::string&, const std::string&)>& onStatus,
               kesp::HTTP::DownloadProgress* progress)
{
    auto scratch = paths;
    scratch.root = paths.root / "self-update";
    scratch.ensureExists();
    Ostrel::Packager::StageEntry entry;
    entry.name = component.name;
    entry.status = "install";
    entry.component = component;
    entry.componentDir = target;
    // The real layout's marker folder, where the packager keeps those of bundles in system folders.
    entry.markerPath = paths.installedDir() / (component.name + ".json");
    const auto outcomes = Ostrel::Packager::runStage(
        {entry}, scratch, onStatus, install::privilegedPublisher(progress ? &progress->cancel : nullptr),
        progress);
    scratch.cleanScratch();
    return outcomes.size() == 1 && outcomes.front().status == "installed";
}

int runShellSelfUpdate(Ostrel::ShellPass pass, kesp::Time::MS timeout, const SelfUpdateContext& context)
{
    switch (decideSelfUpdate(context.hub, context).verdict)
    {
    case SelfUpdateVerdict::noBakedVersion:
        printError("error: this build bakes no version \u2014 refusing to self-update");
        return 2;
    case SelfUpdateVerdict::notInstalledHub:
        printLine("not the installed Ostrel \u2014 skipping self-update");
        return 0;
    default:
        break;
    }

    ShellRun run;
    std::thread worker;
    try
    {
        worker = std::thread([pass, &context, &run] { runSelfUpdateWorker(pass, context, run); });
    }
    catch (const std::system_error& error)
    {
        printError(std::string("error: ") + error.what());
        return 2;
    }
    const std::optional<kesp::Time::Deadline> deadline =
        timeout.count() > 0 ? std::optional(kesp::Time::Deadline(timeout)) : std::nullopt;
    while (!run.done.load() && !(deadline && deadline->hasPassed()))
        kesp::Threads::runMessageLoopFor(kesp::Time::MS(50), [] {});
    if (!run.done.load())
    {
        run.progress.cancel.store(true);
        worker.join();
        printError("timed out after " + std::to_string(timeout.count() / 1000) + "s");
        return 3;
    }
    worker.join();
    return run.result;
}

} // namespace ostrel::hub
