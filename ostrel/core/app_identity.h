// The application's identity hooks: declared here for the product layer and the framework, defined by
// each application that links them (the hub in hub/app_identity.cpp).
#pragma once

#include <string>

namespace Ostrel::Apps
{
// The application's display name; may be empty (callers then fall back to the embedded application
// information). Any thread.
std::string getName();

// The application's version text: release version, "-", first seven hex digits of the build. Any thread.
std::string getVersion();
} // namespace Ostrel::Apps
