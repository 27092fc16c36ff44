/*
 * Tells running phases from other phase names by exact match, and finds published components
 * absent from disk by looking for a folder or a file at their install path.
 */
#include "ostrel/apphub/state.h"

#include "ostrel/core/files.h"

namespace ostrel
{

bool isRunningPhase(std::string_view phase)
{
    return phase == "downloading" || phase == "verifying" || phase == "extracting";
}

bool isComponentMissing(const Ostrel::Packager::Paths& paths, const Ostrel::Packager::ComponentInfo& component,
                        const Ostrel::Packager::Target& target)
{
    const auto* variant = Ostrel::Packager::selectVariant(component, target);
    // Nothing published for this target counts as not missing, so no pass is asked for something
    // it could not install.
    if (!variant || variant->version.empty())
        return false;
    const auto folder = paths.componentDirFor(
        component.name, component.kind,
        component.executableName.empty() ? component.name : component.executableName);
    return !Ostrel::Files::isDirectory(folder) && !Ostrel::Files::existsAsFile(folder);
}

} // namespace ostrel
