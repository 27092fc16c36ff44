// Developer mode: whether this copy of the product may use what only its developers need (overrides
// files, unverified archives, simulated messages, alternative servers and system roots). A developer
// build is always in it; a distribution build only while the file "ostrel-dev.txt" sits on the
// user's Desktop.
//
//     if (ostrel::developerModeEnabled())
//         overrides = loadOverrides(path);
#pragma once

#include <filesystem>

namespace ostrel
{

// Any thread. Evaluated afresh on every call: creating or removing the Desktop file takes effect for
// the next caller. Never fails; a Desktop folder that cannot be read holds no file.
bool developerModeEnabled();

namespace detail
{
// The rule on explicit inputs: true for a build that is not distribution-signed, else exactly when
// `desktop` holds a regular file (or a link to one) named "ostrel-dev.txt".
bool developerModeFor(bool distributionSigned, const std::filesystem::path& desktop);
} // namespace detail

} // namespace ostrel
