// The hub's own entry in the component manifest embedded in the application: its pin. Its channel is the
// one the hub follows unless the environment or the settings file say otherwise; the self-update takes
// its name and, from the channel's manifest, its variants.
//
//     ostrel::hub::bakedHubPin().channel   // "stable" in a release build
#pragma once

#include "ostrel/packager/catalog.h"

namespace ostrel::hub
{

// The first "hub" entry named "Ostrel" of the embedded manifest, else its first "hub" entry, else (with a
// log line) {name "Ostrel", kind "hub"} without channel or variants. Throws CatalogError when the
// embedded text is no manifest. Any thread.
Ostrel::Packager::ComponentInfo bakedHubPin();

} // namespace ostrel::hub
