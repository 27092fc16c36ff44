/*
 * Puts a staged payload in its final place, by a plain swap or, when the destination lies directly
 * in a privileged root, through the install helper daemon. An unavailable daemon is retried, then
 * repaired, and if the repair fails the install falls back to an administrator prompt. The
 * privileged path ends in true or a PublishRefused exception carrying text for the user. One
 * optional cancel flag is shared by all these steps and read between them.
 */
#include "ostrel/install/publisher/publisher.h"

#include "kesp/core/log.h"
#include "ostrel/install/client.h"
#include "ostrel/install/elevated_install.h"
#include "ostrel/install/helper_repair.h"
#include "ostrel/packager/sha256/sha256.h"
#include "ostrel/packager/swap.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace
{

constexpr auto retryPause = std::chrono::milliseconds(500);
// Counts the calls after the first: at most four calls with three pauses, so 1.5 seconds of
// waiting beside the calls themselves.
constexpr int retryLimit = 3;

// A null flag means the install cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

// The root whose folder is the destination's own parent; a destination deeper inside one is not privileged.
std::optional<PrivilegedRoot> privilegedRootOf(const fs::path& to)
{
    const auto parent = to.parent_path().string();
    for (auto root : {PrivilegedRoot::applications, PrivilegedRoot::vst3, PrivilegedRoot::audioUnits,
                      PrivilegedRoot::clap})
    {
        const auto folder = privilegedRootPath(root);
        // The paths are compared as text and must match exactly. An empty root is skipped, since a
        // bare file name has an empty parent too and would otherwise match it.
        if (!folder.empty() && folder == parent)
            return root;
    }
    return std::nullopt;
}

// The other regular files staged beside a single-file payload, in listing order. The payload's own signature
// travels with it, so it is not one of them.
std::vector<PrivilegedFile> siblingsOf(const fs::path& from)
{
    std::vector<PrivilegedFile> siblings;
    std::error_code error;
    fs::directory_iterator entries(from.parent_path(), error);
    if (error)
        return siblings;
    // The suffix is added to the whole name, so a payload "Echo.bin" leaves out "Echo.bin.minisig"
    // but not "Echo.minisig".
    const auto signature = fs::path(from.string() + ".minisig").filename();
    for (const auto& entry : entries)
    {
        const auto path = entry.path();
        if (path.filename() == from.filename() || path.filename() == signature || !fs::is_regular_file(path))
            continue;
        siblings.push_back({path.filename().string(), path.string(), Ostrel::Packager::sha256File(path)});
    }
    return siblings;
}

// The pause between calls to an unavailable daemon, cut short by the flag so quitting never waits on it.
void pause(const std::atomic<bool>* cancel)
{
    // Sleeping in 20 ms slices bounds how late a cancel is noticed; the steady clock keeps the
    // pause's length independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + retryPause;
    while (!cancelled(cancel) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Only helperUnavailable leads to another attempt; success and every other failure are returned as
// they are.
PrivilegedResult publishPrivileged(const PrivilegedInstall& request, const fs::path& to,
                                   const std::atomic<bool>* cancel)
{
    auto result = installPrivileged(request, cancel);
    for (int retry = 0; retry < retryLimit && result.failure == PrivilegedFailure::helperUnavailable &&
                        !cancelled(cancel);
         ++retry)
    {
        pause(cancel);
        if (cancelled(cancel))
            break;
        result = installPrivileged(request, cancel);
    }
    // A cancel during the retries also leaves here, with the last helperUnavailable result, so
    // that no password prompt opens while the program quits.
    if (result.failure != PrivilegedFailure::helperUnavailable || cancelled(cancel))
        return result;

    kesp::log("[install] daemon unavailable (", result.error, ") — asking to repair it for ", to.string());
    const auto repair = installHelper(cancel);
    switch (repair.status)
    {
    case HelperInstallStatus::declined:
        return privilegedFailure(PrivilegedFailure::declined, "the password prompt was closed");
    case HelperInstallStatus::installed:
        // The repaired daemon gets one call, and its result is final even if it is unavailable
        // again.
        return installPrivileged(request, cancel);
    case HelperInstallStatus::failed:
        break;
    }
    return installWithAdminPrompt(request, cancel);
}

} // namespace

// The returned mover keeps the pointer, not a copy of the flag, so the flag must live as long as
// the mover may be called.
Ostrel::Packager::Mover privilegedPublisher(const std::atomic<bool>* cancel)
{
    return [cancel](const fs::path& from, const fs::path& to) -> bool
    {
        const auto root = privilegedRootOf(to);
        if (!root)
            return Ostrel::Packager::swapStagedIntoPlace(from, to, {});
        // Tested before the payload is hashed, so a cancelled install reads none of it.
        if (cancelled(cancel))
            throw Ostrel::Packager::PublishRefused("Install cancelled", "Ostrel is quitting.", false);

        PrivilegedInstall request;
        request.root = *root;
        request.name = to.filename().string();
        request.payloadPath = from.string();
        std::error_code error;
        // With the error code form, a payload that is missing or cannot be examined counts as no
        // file instead of throwing here; it is sent without a hash, as a bundle folder is.
        const bool isFile = fs::is_regular_file(from, error);
        if (isFile)
            request.payloadSha256 = Ostrel::Packager::sha256File(from);
        // Neighbours are gathered only for a single file bound for the applications root; a bundle
        // folder or a plug-in root sends none.
        if (*root == PrivilegedRoot::applications && isFile)
            request.siblings = siblingsOf(from);

        const auto result = publishPrivileged(request, to, cancel);
        // A closed password prompt gets a message of its own, because trying again can succeed;
        // the other failures share the general one below.
        if (result.failure == PrivilegedFailure::declined)
            throw Ostrel::Packager::PublishRefused(
                "Install needs your permission",
                "Linux asks for your password because Ostrel's install helper isn't set up. Retry and enter it "
                "when prompted.",
                true);
        if (result.ok)
            return true;
        // The underlying error goes only to the log; the exception carries fixed text.
        kesp::log("[install] privileged publish of ", to.string(), " failed: ", result.error);
        throw Ostrel::Packager::PublishRefused("Couldn't install to a system folder",
                                               "Reinstall Ostrel to restore its install helper, then retry.", false);
    };
}

} // namespace ostrel::install
