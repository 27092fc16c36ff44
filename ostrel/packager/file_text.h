// Whole-file text reads and durable atomic replacement for the packager's small JSON files (markers,
// overrides). Internal to the packager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Ostrel::Packager::detail
{

// No value when the file cannot be opened.
std::optional<std::string> readTextFile(const std::filesystem::path& path);

// Writes a temporary file beside the target, syncs it, renames it over the target and syncs the folder;
// parent folders are created. True when the new content is in place.
bool writeTextAtomically(const std::filesystem::path& path, const std::string& text);

} // namespace Ostrel::Packager::detail
