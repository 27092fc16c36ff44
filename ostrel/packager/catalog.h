// The catalogue: which components exist and where a build of each can be downloaded. A manifest lists
// components, each with one variant per platform and architecture; a component resolved to one
// variant is what an installed marker records. Used by every part of the packager, the app hub, the
// start-up shell and the hub application.
#pragma once

#include "ostrel/packager/catalog_error/catalog_error.h"
#include "quor/reflector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel::Packager
{

struct ComponentVariant
{
    std::string platform = "any"; // "mac", "win", "linux"; "any" or empty for every platform
    std::string arch = "any";     // "x64", "arm64"; "universal", "any" or empty for every architecture
    std::string version;          // opaque, compared byte for byte
    std::string archiveUrl;
    std::string sha256; // 64 hex digits; empty: no checksum test
    int64_t sizeBytes = 0;
    std::string publishedAt;
};

struct ComponentInfo
{
    std::string name;
    std::string kind; // "hub", "app", "plugin", anything else for companion and support components
    std::string displayName;
    std::string executableName; // the payload's file name when it differs from `name`
    std::string channel;        // a release channel the component is pinned to
    std::string installsWith;   // the application whose install also installs this one
    bool installsInBackground = false;
    std::vector<ComponentVariant> variants;
};

struct Manifest
{
    std::vector<ComponentInfo> components;
};

struct ResolvedComponent
{
    std::string name;
    std::string version;
    std::string archiveUrl;
    std::string sha256;

    bool operator==(const ResolvedComponent&) const = default;
};

QUOR_RECORD(ComponentVariant, platform, arch, version, archiveUrl, sha256, sizeBytes, publishedAt)
QUOR_RECORD(ComponentInfo, name, kind, displayName, executableName, channel, installsWith,
            installsInBackground, variants)
QUOR_RECORD(Manifest, components)
QUOR_RECORD(ResolvedComponent, name, version, archiveUrl, sha256)

// Throws CatalogError "Manifest JSON parse failed: ..." for text that is not JSON; "{}" and an empty
// text give a manifest without components.
Manifest parseManifest(const std::string& text);

} // namespace Ostrel::Packager
