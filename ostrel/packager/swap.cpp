/*
 * Puts a staged payload at its final path by renaming and clears away the copy it replaces.
 * swapStagedIntoPlace first settles what an interrupted swap left behind, copies the payload
 * beside the target when they lie on different file systems, and then repeats attemptSwap until it
 * succeeds or the time is up. An attempt exchanges both names in one step where that is supported;
 * otherwise the old copy steps aside under a suffix that the restoring functions look for.
 * stagedPayloadFor picks the path inside a staging folder that belongs at a given target.
 */
#include "ostrel/packager/swap.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Ostrel::Packager
{
namespace
{

namespace fs = std::filesystem;

// The swap and the restoring functions must agree on these names, or copies left by a crash would
// not be found.
constexpr const char* asideSuffix = ".ostrel-old";
constexpr const char* incomingSuffix = ".ostrel-incoming";

std::atomic<bool> exchangeDisabled = false;

// Looks at the link itself, so a dangling symlink counts as existing, where fs::exists would say
// no.
bool existsNoFollow(const fs::path& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// `a` is not followed because a rename moves the link itself. A failed stat gives false, which
// makes the caller copy.
bool sameFileSystem(const fs::path& a, const fs::path& b)
{
    struct stat first, second;
    return ::lstat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

fs::path siblingWithSuffix(const fs::path& path, const std::string& suffix)
{
    return path.parent_path() / (path.filename().string() + suffix);
}

// Removes an old copy; what cannot be removed goes into the staging area under a ".locked-" name.
void disposeOfOldCopy(const fs::path& old, const fs::path& staged, const fs::path& target, int attempt)
{
    std::error_code ec;
    fs::remove_all(old, ec);
    if (!existsNoFollow(old))
        return;
    // For Tool.app on the first attempt this is Tool.app.locked-1, beside the staged payload.
    const fs::path locked =
        staged.parent_path() / (target.filename().string() + ".locked-" + std::to_string(attempt));
    fs::remove_all(locked, ec);
    fs::rename(old, locked, ec);
}

// One attempt: true when `source` now sits at `target`.
bool attemptSwap(const fs::path& source, const fs::path& staged, const fs::path& target, int attempt)
{
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!existsNoFollow(target))
        return ::rename(source.c_str(), target.c_str()) == 0;

    if (!exchangeDisabled)
    {
        // The target is never absent during an exchange. Afterwards `source` names the old copy,
        // which is why that path is disposed of.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        {
            disposeOfOldCopy(source, staged, target, attempt);
            return true;
        }
        // These codes mean that the exchange is not supported here; any other error ends this
        // attempt and leaves the retry to the caller.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
    }

    // The file system cannot exchange names: the old copy steps aside first and comes back when the
    // new one cannot go in. A crash in between leaves the aside copy for restoreInterruptedSwaps.
    const fs::path aside = siblingWithSuffix(target, asideSuffix);
    // A leftover aside folder with files in it would make the rename below fail.
    fs::remove_all(aside, ec);
    if (::rename(target.c_str(), aside.c_str()) != 0)
        return false;
    if (::rename(source.c_str(), target.c_str()) != 0)
    {
        ::rename(aside.c_str(), target.c_str());
        return false;
    }
    disposeOfOldCopy(aside, staged, target, attempt);
    return true;
}

// The aside copy of this target only, so that concurrent swaps in the same folder never meet.
void restoreOne(const fs::path& target)
{
    const fs::path aside = siblingWithSuffix(target, asideSuffix);
    std::error_code ec;
    if (!existsNoFollow(aside))
        return;
    // With a target in place, the aside copy is only a leftover; without one, it is the last
    // installed copy and goes back.
    if (existsNoFollow(target))
        fs::remove_all(aside, ec);
    else
        fs::rename(aside, target, ec);
}

} // namespace

// The base class is initialised first and copies `headline`, so the parameter can be moved into
// the member afterwards.
PublishRefused::PublishRefused(std::string headline, std::string hint, bool retryable)
    : std::runtime_error(headline), headline(std::move(headline)), hint(std::move(hint)), retryable(retryable)
{
}

// Returns false when the copy fails or no attempt succeeds in time. `beforeAttempt` runs before
// every try, and the deadline is checked only after one, so at least one try is made.
bool swapStagedIntoPlace(const fs::path& staged, const fs::path& target,
                         const std::function<void()>& beforeAttempt)
{
    std::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    fs::create_directories(target.parent_path(), ec);
    restoreOne(target);

    // A rename cannot cross file systems: bring the payload beside the target first.
    fs::path source = staged;
    if (!sameFileSystem(staged, target.parent_path()))
    {
        std::string incoming = target.filename().string();
        // Tool.app becomes .Tool.app.ostrel-incoming; restoreInterruptedSwaps requires the leading
        // dot as well as the suffix.
        incoming.insert(0, 1, '.');
        incoming += incomingSuffix;
        source = target.parent_path() / incoming;
        fs::remove_all(source, ec);
        fs::copy(staged, source, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec)
        {
            fs::remove_all(source, ec);
            return false;
        }
    }

    for (int attempt = 1;; ++attempt)
    {
        if (beforeAttempt)
            beforeAttempt();
        if (attemptSwap(source, staged, target, attempt))
        {
            // Only the copy was moved in, so the staged original is still there and has to be
            // removed.
            if (source != staged)
                fs::remove_all(staged, ec);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            if (source != staged)
                fs::remove_all(source, ec);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void restoreInterruptedSwaps(const fs::path& folder)
{
    const auto endsWith = [](const std::string& name, std::string_view suffix)
    {
        // The name must be longer than the suffix, so cutting the suffix off never leaves an empty
        // target name.
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    std::error_code ec;
    // Paths are collected first and handled after the loop, because changing a folder while
    // iterating over it leaves open which entries are seen.
    std::vector<fs::path> targets;
    std::vector<fs::path> incomingCopies;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (endsWith(name, asideSuffix))
            targets.push_back(folder / name.substr(0, name.size() - std::string_view(asideSuffix).size()));
        else if (name.front() == '.' && endsWith(name, incomingSuffix))
            incomingCopies.push_back(it->path());
    }
    for (const auto& target : targets)
        restoreOne(target);
    // A copy brought over from another file system that never made it in is only a copy.
    for (const auto& incoming : incomingCopies)
        fs::remove_all(incoming, ec);
}

// For a bundle target the entry with the target's own name wins, then a sole entry with the same
// extension. With two such entries the choice would be a guess, so the path is empty.
fs::path stagedPayloadFor(const fs::path& stagingDir, const fs::path& targetDir)
{
    std::error_code ec;
    if (!isPayloadBundle(targetDir))
    {
        // A folder that would bring nothing but our own marker is no install.
        for (auto it = fs::directory_iterator(stagingDir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().filename() != markerFileName)
                return stagingDir;
        return {};
    }
    const fs::path named = stagingDir / targetDir.filename();
    if (fs::exists(named, ec))
        return named;
    fs::path found;
    int matches = 0;
    const auto extension = targetDir.extension();
    for (auto it = fs::directory_iterator(stagingDir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (it->path().extension() == extension)
        {
            found = it->path();
            ++matches;
        }
    return matches == 1 ? found : fs::path();
}

// Judges by the extension alone, in lower case, without looking at the disk.
bool isPayloadBundle(const fs::path& path)
{
    const auto extension = path.extension();
    return extension == ".app" || extension == ".vst3" || extension == ".clap" || extension == ".component" ||
           extension == ".exe";
}

void detail::forceSwapWithoutExchange(bool withoutExchange)
{
    exchangeDisabled = withoutExchange;
}

} // namespace Ostrel::Packager
