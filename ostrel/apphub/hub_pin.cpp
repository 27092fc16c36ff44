/*
 * Finds the hub's entry in the manifest embedded in the application, or builds a bare one when
 * there is no manifest or no hub in it.
 */
#include "ostrel/apphub/hub_pin.h"

#include "kesp/core/log.h"
#include "kesp/resources/resources.h"
#include "ostrel/packager/embedded_manifest.h"

namespace ostrel::hub
{

using Ostrel::Packager::ComponentInfo;

ComponentInfo bakedHubPin()
{
    const auto bytes = res_embed::getResource(Ostrel::Packager::embeddedManifestName,
                                              Ostrel::Packager::embeddedManifestGroup);
    if (!bytes.isEmpty())
    {
        const auto manifest = Ostrel::Packager::parseManifest(std::string(bytes.asStringView()));
        // A full pass for the exact name comes first, so that entry wins even when another hub
        // entry stands before it.
        for (const auto& component : manifest.components)
            if (component.name == "Ostrel" && component.kind == "hub")
                return component;
        for (const auto& component : manifest.components)
            if (component.kind == "hub")
                return component;
    }
    kesp::log("[hub] no hub pin in the baked manifest \u2014 using defaults");
    ComponentInfo pin;
    pin.name = "Ostrel";
    pin.kind = "hub";
    return pin;
}

} // namespace ostrel::hub
