/*
 * Decides where components come from and which of them have to be downloaded. resolvePlans merges
 * the manifest with the overrides into a list of plans, then turns archive plans whose names
 * cannot be used into unavailable ones. plansToInstall compares that list with the installed
 * records and the disk, and computeUpdates turns its answer into jobs. The indexes that
 * plansToInstall returns point into the list it was given, so that list must keep its order while
 * they are in use.
 */
#include "ostrel/packager/plan.h"

#include "ostrel/core/log.h"
#include "ostrel/packager/install_checks.h"
#include "ostrel/packager/swap.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Ostrel::Packager
{
namespace
{

// Tries the sources in order of precedence: the environment's folder, the entry's folder, then the
// entry's archive. The entry may be null; when nothing applies, the plan keeps its default source,
// unavailable.
ComponentPlan planFromOverrides(const std::string& name, const std::string& env,
                                const ComponentOverride* entry)
{
    ComponentPlan plan;
    plan.name = name;
    if (!env.empty())
    {
        plan.source = PlanSource::localDir;
        plan.localDir = env;
    }
    else if (entry && !entry->localDir.empty())
    {
        plan.source = PlanSource::localDir;
        plan.localDir = entry->localDir;
    }
    else if (entry && !entry->archiveUrl.empty())
    {
        plan.source = PlanSource::overrideArchive;
        plan.component = {name, entry->version, entry->archiveUrl, entry->sha256};
    }
    return plan;
}

} // namespace

Zu::Vector<ComponentPlan> resolvePlans(const Manifest& manifest, const Overrides& overrides,
                                       const Target& target)
{
    Zu::Vector<ComponentPlan> plans;
    plans.reserve(manifest.components.size());
    std::unordered_set<std::string> inManifest;
    inManifest.reserve(manifest.components.size());
    detail::FirstOfEachName firstOfEach(manifest.components.size());
    for (const auto& component : manifest.components)
    {
        if (!firstOfEach.take(component.name))
            continue;
        inManifest.insert(component.name);
        const std::string env = envLocalDirOverride(component.name);
        const ComponentOverride* entry = overrides.find(component.name);
        ComponentPlan plan;
        // Must accept the same cases as planFromOverrides. An entry with neither a folder nor an
        // archive, say one with just a version, falls through to the manifest's variant instead of
        // making the component unavailable.
        if (!env.empty() || (entry && (!entry->localDir.empty() || !entry->archiveUrl.empty())))
            plan = planFromOverrides(component.name, env, entry);
        else if (const auto* variant = selectVariant(component, target))
        {
            plan.name = component.name;
            plan.source = PlanSource::variant;
            plan.component = {component.name, variant->version, variant->archiveUrl, variant->sha256};
        }
        else
            plan.name = component.name;
        // Set for overridden components too, because plansToInstall works out the install folder
        // from them.
        plan.kind = component.kind;
        plan.executableName = component.executableName;
        plans.push_back(std::move(plan));
    }
    // The manifest test comes first, so an entry that replaced a manifest component above is not
    // offered to firstOfEach a second time.
    for (const auto& entry : overrides.components)
        if (!inManifest.count(entry.name) && firstOfEach.take(entry.name))
            plans.push_back(planFromOverrides(entry.name, envLocalDirOverride(entry.name), &entry));
    firstOfEach.logDuplicates();

    // Names become paths: a plan whose names cannot be file names gets no source.
    for (auto& plan : plans)
        if (plan.source == PlanSource::variant || plan.source == PlanSource::overrideArchive)
        {
            plan.refusal = detail::whyNotInstallable(plan.name, plan.executableName, plan.component.version);
            if (plan.refusal.empty())
                continue;
            Ostrel::log(plan.refusal);
            plan.refusedName =
                detail::hasUnusableName(plan.name, plan.executableName, plan.component.version);
            // plansToInstall skips unavailable plans, so a refused name does not reach the code
            // that builds paths.
            plan.source = PlanSource::unavailable;
            plan.component = {};
        }
    return plans;
}

std::vector<PlannedInstall> plansToInstall(const Zu::Vector<ComponentPlan>& plans,
                                           const InstalledState& installed, const Paths& paths)
{
    std::vector<PlannedInstall> toInstall;
    // By text, as the folders are all made the same way: comparing paths walks their parts, which for many
    // thousand plans costs more than the rest of planning.
    std::unordered_set<std::string> claimed;
    claimed.reserve(plans.size());
    // The first record of each name, as InstalledState::get finds it, without a walk per plan.
    std::unordered_map<std::string_view, const ResolvedComponent*> records;
    records.reserve(installed.components.size());
    // emplace leaves an existing key alone, which is what keeps the first record. The keys are
    // views into the installed records, so those must outlive the map.
    for (const auto& record : installed.components)
        records.emplace(record.name, &record);
    for (size_t index = 0; index < plans.size(); ++index)
    {
        const auto& plan = plans[index];
        if (plan.source == PlanSource::localDir || plan.source == PlanSource::unavailable)
            continue;
        // The folder is claimed before the installed check, so an up-to-date component still keeps
        // a later plan out of its folder.
        auto componentDir = paths.componentDirFor(plan.name, plan.kind, plan.executableName);
        // Two components whose payloads share a name would be swapped into one folder at once.
        if (!claimed.insert(componentDir.native()).second)
        {
            detail::logFolderTaken(plan.name, componentDir);
            continue;
        }
        const auto found = records.find(plan.component.name);
        const ResolvedComponent* record = found == records.end() ? nullptr : found->second;
        // With a record of version 1.2 and checksum "aa", a plan for 1.2 without a checksum is
        // skipped if the folder exists, while one with checksum "bb" is installed again. An error
        // while looking at the folder counts as not existing, so it leads to an install rather
        // than an exception.
        std::error_code ec;
        // One rule with the app hub's planning: the folder or file exists.
        if (record && record->version == plan.component.version &&
            (plan.component.sha256.empty() || plan.component.sha256 == record->sha256) &&
            std::filesystem::exists(componentDir, ec))
            continue;
        toInstall.push_back({index, std::move(componentDir)});
    }
    return toInstall;
}

Zu::Vector<UpdateJob> computeUpdates(const Zu::Vector<ComponentPlan>& plans, const InstalledState& installed,
                                     const Paths& paths)
{
    Zu::Vector<UpdateJob> jobs;
    for (auto& [index, componentDir] : plansToInstall(plans, installed, paths))
    {
        const auto& plan = plans[index];
        UpdateJob job;
        job.component = plan.component;
        job.cachePath = paths.downloadCachePath(plan.component);
        job.stagingDir = paths.componentStagingDir(plan.component);
        job.stagingMarkerPath = paths.stagingMarker(plan.component);
        if (isPayloadBundle(componentDir))
            job.markerPath = paths.markerPathFor(plan.name, plan.kind, plan.executableName);
        // Moved out after isPayloadBundle has read it; moving it earlier would leave that test an
        // unspecified path.
        job.componentDir = std::move(componentDir);
        const auto retired = paths.retiredAppDirs(plan.name, plan.kind, plan.executableName);
        job.retiredDirs.assign(retired.begin(), retired.end());
        jobs.push_back(std::move(job));
    }
    return jobs;
}

} // namespace Ostrel::Packager
