// The shared settings file "global-config.json" in the install root: the release channel the user
// chose in the hub. The hub's channel switch writes it; the packager's channel resolution and the
// installer index read it.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel
{

struct GlobalConfig
{
    std::string channel; // empty: no choice stored
};

// The install root joined with "global-config.json".
std::filesystem::path globalConfigPath();

// Creates the file with the default record when no regular file is there, then reads it. A file that
// cannot be read or does not hold a record reads as the default record. Never throws; any thread.
GlobalConfig loadGlobalConfig(const std::filesystem::path& path);

// Replaces the file atomically and durably (JSON with an indent of 2 and a final newline). False when the
// write failed, the old file then being left as it was; callers that cannot act on it may ignore it.
bool saveGlobalConfig(const GlobalConfig& config, const std::filesystem::path& path);

} // namespace ostrel
