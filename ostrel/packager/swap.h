// Putting a staged component into place. The stage runner, the start-up pass's job runners and the
// privileged publisher all end an install here; a user must never be left without the working copy
// of something that worked before, even when the process dies half-way.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace Ostrel::Packager
{

// Thrown only by a mover (the privileged publisher) that refuses to publish; its message is the headline.
class PublishRefused : public std::runtime_error
{
public:
    PublishRefused(std::string headline, std::string hint, bool retryable);

    std::string headline;
    std::string hint;
    bool retryable;
};

// Puts the staged payload at `target` and returns true, or returns false after trying for about 10 s
// (an attempt every 250 ms; `beforeAttempt`, when set, runs before each). The old copy is swapped out
// atomically where the file system allows it, else renamed aside first and put back on failure; it is
// removed afterwards, or moved into the staging area as "<name>.locked-<attempt>" when it cannot be.
// A payload on another file system is first copied beside the target. Never throws.
bool swapStagedIntoPlace(const std::filesystem::path& staged, const std::filesystem::path& target,
                         const std::function<void()>& beforeAttempt);

// Puts back components whose swap was cut short (the old copy renamed aside and the new one not yet
// in): for every "<name>.ostrel-old" in the folder, it returns to "<name>" when that is missing and is
// removed otherwise. Copies from another file system left as ".<name>.ostrel-incoming" are removed.
// Run at start-up, under the packager lock.
void restoreInterruptedSwaps(const std::filesystem::path& folder);

// The path of the payload in the staging folder that is to become `targetDir`: the staging folder
// itself for a plain component folder (empty when it holds nothing but the marker), else the bundle of
// the target's name, else the only entry with the target's extension; empty when there is none.
std::filesystem::path stagedPayloadFor(const std::filesystem::path& stagingDir,
                                       const std::filesystem::path& targetDir);

// True when the path's extension is exactly ".app", ".vst3", ".clap", ".component" or ".exe".
bool isPayloadBundle(const std::filesystem::path& path);

// The marker file name inside a component folder.
inline constexpr const char* markerFileName = ".ostrel-installed.json";

namespace detail
{
// Tests use it to run the rename-aside path on file systems that can exchange names atomically.
void forceSwapWithoutExchange(bool withoutExchange);
} // namespace detail

} // namespace Ostrel::Packager
