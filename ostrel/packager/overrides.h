// Catalogue components replaced on one machine without touching a manifest: the overrides file
// ("ostrel-overrides.json") points a component at a local folder or another archive, and a per-
// component environment variable points it at a local folder. Read by the start-up pass's planning.
#pragma once

#include "quor/reflector.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Ostrel::Packager
{

struct ComponentOverride
{
    std::string name;
    std::string localDir;   // used where it is; nothing is downloaded
    std::string version;    // of the replacement archive
    std::string archiveUrl; // installed instead of the catalogue's variant
    std::string sha256;     // empty: no checksum test
};

struct Overrides
{
    std::vector<ComponentOverride> components;

    // The first entry of that name, or null.
    const ComponentOverride* find(const std::string& name) const;
};

QUOR_RECORD(ComponentOverride, name, localDir, version, archiveUrl, sha256)
QUOR_RECORD(Overrides, components)

// A file that cannot be read or does not hold the record gives no entries; read afresh on every call.
Overrides loadOverrides(const std::filesystem::path& path);

// The value of "OSTREL_COMPONENT_<NAME>_DIR" (letters upper-cased, other bytes but digits as "_"),
// or empty text.
std::string envLocalDirOverride(const std::string& name);

} // namespace Ostrel::Packager
