// The rules that the manifest embedded in the hub follows, and the archive URLs of support components
// built from the artifacts base (a build setting). The hub's tests check whatever manifest it embeds,
// so a broken catalogue fails the build's tests instead of a user's start-up.
//
//   embeddedManifestProblems(R"({"components": []})", artifactsBaseUrl())
//     -> {"the hub's entries must be exactly \"Ostrel\" and \"OstrelHub\""}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Packager
{

// The embedded manifest's resource name and group.
inline constexpr const char* embeddedManifestName = "manifest.json";
inline constexpr const char* embeddedManifestGroup = "OstrelManifest";

// The build's artifacts base URL (OSTREL_ARTIFACTS_BASE_URL, or in developer mode the environment variable of
// that name); empty when the build sets none.
std::string artifactsBaseUrl();

// The embedded manifest as this run downloads from it: in developer mode an artifacts base set in the
// environment moves every archive URL under the build's own base there, so a demo served on another port
// needs no rebuild. The text as it is otherwise, and whenever it is not the manifest's shape.
std::string embeddedManifestForThisRun(const std::string& text);

// The text with every support component's archive URL that starts with `from` starting with `to` instead.
std::string rebasedArchiveUrls(const std::string& text, std::string_view from, std::string_view to);

// base + "/" + name + "/" + version + "/" + platform + "-" + arch + ".zip"
std::string supportArchiveUrl(std::string_view base, std::string_view name, std::string_view version,
                              std::string_view platform, std::string_view arch);

// Every way the text breaks the rules, one line each naming the entry; empty when it follows them.
// The hub's two entries come first (kind "hub", a display name, channel "stable", no variants); then
// applications, plug-ins and companions without builds, and Windows support components whose
// archives lie under `artifactsBase` (with an empty base only the URL's path is checked).
std::vector<std::string> embeddedManifestProblems(const std::string& text, const std::string& artifactsBase);

} // namespace Ostrel::Packager
