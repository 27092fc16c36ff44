// The start-up shell: before an application runs, the components it pins are put in place by one pass of
// the packager's shell, behind the loader window while something installs or when the pass fails. Built
// by the hub's start-up and by the `shell` command line; everything here runs on the message thread.
//
//     ShellOptions options;
//     options.manifestName = "manifest.json";
//     options.manifestCategory = "OstrelManifest";
//     options.hubBootstrap = HubBootstrap::none;
//     options.onReady = [] { openTheApplication(); };
//     auto shell = std::make_unique<OstrelShell>(std::move(options));   // the pass runs from here
#pragma once

#include "ostrel/core/shell_pass.h"
#include "ostrel/packager/catalog.h"
#include "ostrel/packager/paths.h"
#include "ostrel/packager/shell.h"
#include "ostrel/shell/loader_link.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel
{

enum class HubBootstrap : int32_t
{
    installHub = 0, // the application needs the hub: its components are required (OSTREL_HUB_BOOTSTRAP may say no)
    none = 1,       // the application is the hub: hub components are neither required nor booted
};

enum class ShellScope : int32_t
{
    all = 0,     // every component that is not an app or a plug-in
    hubOnly = 1, // components of kind "hub" only
};

struct ShellOptions
{
    std::string appName; // empty: Ostrel::Apps::getName(), else "Ostrel"
    ShellBranding branding;
    std::string manifestName;
    std::string manifestCategory;
    std::string manifestJson; // used instead of the embedded resource when not empty
    ShellPass pass = ShellPass::ensure;
    std::function<void()> onReady;
    std::function<void(const std::string& failure)> onFailed = [](const std::string&) {};
    HubBootstrap hubBootstrap = HubBootstrap::installHub;
    ShellScope scope = ShellScope::all;
    bool showLoaderAtStart = false;
    bool headless = false;
    bool quitOnCancel = false;
    std::function<void(const std::string& line)> onProgress = [](const std::string&) {};
};

class OstrelShell
{
public:
    // Starts the pass and returns while it runs. Throws std::runtime_error when there is no manifest text,
    // and the packager's CatalogError when the required components cannot be read from it.
    explicit OstrelShell(ShellOptions options);
    // No callback after it; a swap waiting on the message thread is let go.
    ~OstrelShell();
    OstrelShell(const OstrelShell&) = delete;
    OstrelShell& operator=(const OstrelShell&) = delete;

    // What a ready pass left in state "pending" (a check pass: what is missing); empty before ready.
    std::vector<std::string> getMissingComponents() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The components this start must have; empty for HubBootstrap::none or when OSTREL_HUB_BOOTSTRAP says no.
std::vector<Packager::ComponentInfo> requiredComponents(const std::string& manifestJson, HubBootstrap bootstrap);
// The manifest of the components put in place on this start, channel pins resolved. Worker thread.
Packager::Manifest bootComponents(const std::string& manifestJson, HubBootstrap bootstrap,
                                  const Packager::Paths& paths,
                                  const std::function<Packager::Manifest(const std::string&)>& fetcher,
                                  ShellScope scope);

// The one status line of a progress snapshot, as the command line prints it.
std::string shellStatusText(const Packager::UpdateProgress& progress);
// The text a failed snapshot reports.
std::string shellFailureText(const Packager::UpdateProgress& progress);

} // namespace Ostrel
