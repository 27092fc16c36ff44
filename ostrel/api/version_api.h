// The page's view of the running hub's name, version and build, fixed at the first call in the process.
//
//     api.getVersionInfo();   // {"appName": "Ostrel", "version": "2.2.0-9d41a7c", "build": "9d41a7c20e58"}
//
// Any thread.
#pragma once

#include "ostrel/core/version_info.h"
#include "quor/bridge.h"

namespace ostrel
{

class VersionApi
{
public:
    VersionInfo getVersionInfo();
};

void reflectApi(Quor::ApiReflector& r, VersionApi& api);

} // namespace ostrel
