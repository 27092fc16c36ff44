// The hub's names as analytics and its state files know them: the application id, the bundle name and the
// JSON file beside the others in a folder. The hub application uses them too.
//
//     appId();                                  // "local.ostrel.hub"
//     jsonFileIn("/data/Ostrel", "settings");   // "/data/Ostrel/settings.json"
#pragma once

#include "kesp/core/file_path.h"

#include <string>
#include <string_view>

namespace ostrel
{

namespace analytics
{

// Also the hub's bundle identifier.
std::string appId();
std::string bundleName();

} // namespace analytics

// `folder` joined with `name` and ".json".
kesp::FilePath jsonFileIn(const kesp::FilePath& folder, std::string_view name);

} // namespace ostrel
