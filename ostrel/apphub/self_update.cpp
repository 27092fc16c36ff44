/*
 * Moves the installed hub to the release its channel publishes. A context holds the facts about
 * the running copy, decideSelfUpdate turns it and the published variants into a verdict, and
 * stageSelf has the packager install the chosen component through a mover that first checks the
 * version inside the bundle. The command-line pass decides once without the network, then leaves
 * the fetch, a second decision and the staging to a worker while it turns the message loop. Two
 * JSON files under the layout's root carry state between runs: the last attempt and the last
 * refused build.
 */
#include "ostrel/apphub/self_update.h"

#include "cinderstore/cinderstore.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/http/request.h"
#include "ostrel/apphub/manifest_feed.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/core/files.h"
#include "ostrel/core/hub_location.h"
#include "ostrel/install/publisher/publisher.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/installed.h"
#include "ostrel/packager/stage.h"
#include "ostrel/packager/swap.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

namespace ostrel::hub
{

namespace fs = std::filesystem;
using Ostrel::Packager::ComponentInfo;

namespace
{

// Far more than a bundle's description or the attempt record ever holds.
constexpr std::size_t smallFileLimit = 64 * 1024;

fs::path attemptFile(const Ostrel::Packager::Paths& paths)
{
    return paths.root / "self-update-attempt.json";
}

// Holds a single component: refusing another build overwrites the record of the earlier one.
fs::path refusalFile(const Ostrel::Packager::Paths& paths)
{
    return paths.root / "self-update-refused.json";
}

// The published build whose bundle named another version; taken as it was published.
void recordRefusal(const Ostrel::Packager::Paths& paths, const Ostrel::Packager::ResolvedComponent& component)
{
    // Neither this error nor the result of the write is reported. Without a record the build is
    // simply downloaded and refused again on the next start.
    std::error_code error;
    fs::create_directories(paths.root, error);
    (void)cinderstore::writeFileAtomically(kesp::FilePath(refusalFile(paths).string()),
                                           Quor::toJsonText(component), cinderstore::Durability::Synced);
}

// Kept apart from the digits because isCommitSuffix demands at least one letter.
bool isHexLetter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || isHexLetter(c);
}

// The commit id the build appends. All digits is a number or a date ("2.3.0-20261217"): a pre-release,
// which names another release.
bool isCommitSuffix(std::string_view suffix)
{
    // "9d41a7c" passes with seven characters and three letters; "1234567" fails for want of a
    // letter, "abc123" because six characters are too few.
    return suffix.size() >= 7 && suffix.size() <= 40 &&
           std::all_of(suffix.begin(), suffix.end(), isHexDigit) &&
           std::any_of(suffix.begin(), suffix.end(), isHexLetter);
}

// Versions come from the manifest and errors from its servers: a line never carries a terminal escape or a
// line break of theirs.
constexpr std::size_t printedTextLimit = 2000;

void printLine(const std::string& text)
{
    // The line end is joined on after the text was bounded, so shortening a long text cannot take
    // it away.
    std::fputs((kesp::textForLog(text, printedTextLimit) + "\n").c_str(), stdout);
    // Flushed at once, so progress shows while the work runs even when the output is a pipe.
    std::fflush(stdout);
}

void printError(const std::string& text)
{
    std::fputs((kesp::textForLog(text, printedTextLimit) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

bool isInstalledHub(const SelfUpdateContext& context)
{
    // The stem leaves out the last extension, so "OstrelHub.app" and a bare "OstrelHub" both
    // match, whatever the folder. The comparison is case-sensitive.
    if (context.runningApp.stem() == "OstrelHub")
        return true;
    if (!context.installedHub)
        return false;
    if (*context.installedHub == context.runningApp)
        return true;
    std::error_code error;
    // Catches one bundle reached by two paths, such as through a symbolic link. A path that does
    // not exist gives an error, which counts as another copy.
    return fs::equivalent(*context.installedHub, context.runningApp, error) && !error;
}

// What the worker and the waiting thread share; the worker writes `result` before it sets `done`.
struct ShellRun
{
    // Starts as failure: no published variant, a failed staging and an exception leave it
    // untouched, and the branches that end otherwise set 0 or 1.
    int result = 2;
    std::atomic<bool> done{false};
    kesp::HTTP::DownloadProgress progress;
};

// Works through one pass and leaves its exit code in `run`. Both references must outlive the
// thread, which runShellSelfUpdate ensures by joining before it returns.
void runSelfUpdateWorker(Ostrel::ShellPass pass, const SelfUpdateContext& context, ShellRun& run)
{
    // An exception leaving a thread's function would end the process, so both handlers turn it
    // into an error line and keep result at 2.
    try
    {
        // The pass's progress, so that a time-out also ends a manifest request that stalls.
        const auto manifest = Ostrel::Packager::fetchManifest(context.manifestUrl, &run.progress);
        // A copy of the pin that takes just the variants from the manifest's entry of the same
        // name. Without such an entry the pin's own variants stay.
        auto hub = context.hub;
        for (const auto& component : manifest.components)
            if (component.name == hub.name)
            {
                hub.variants = component.variants;
                break;
            }
        // The second decision: the one in runShellSelfUpdate saw the pin alone, this one sees what
        // the channel publishes.
        const auto decision = decideSelfUpdate(hub, context);
        const auto& version = decision.component.version;
        switch (decision.verdict)
        {
        case SelfUpdateVerdict::upToDate:
            printLine(hub.name + " " + context.runningVersion + " is current");
            run.result = 0;
            break;
        case SelfUpdateVerdict::noVariant:
            printLine("no published " + hub.name + " build for this platform");
            break;
        case SelfUpdateVerdict::updateAvailable:
            // Asked before the pass is looked at, so a check does not announce a refused build
            // either: both passes answer 0 and keep the running version.
            if (wasRefused(context.paths, decision.component))
            {
                printLine(hub.name + " " + version + " was refused: its bundle names another version \u2014 keeping " +
                          context.runningVersion);
                run.result = 0;
                break;
            }
            if (pass == Ostrel::ShellPass::check)
            {
                printLine(hub.name + " " + context.runningVersion + " -> " + version + " available");
                run.result = 1;
                break;
            }
            printLine("updating " + hub.name + " " + context.runningVersion + " -> " + version);
            if (stageSelf(
                    decision.component, context.runningApp, context.paths,
                    [](const std::string&, const std::string& status)
                    {
                        // "installed" is held back because stageSelf still checks the bundle on
                        // disk after it; the line below is printed once that check has passed.
                        if (status != "installed")
                            printLine(status + "\u2026");
                    },
                    &run.progress))
            {
                printLine(hub.name + " updated to " + version + " \u2014 a running " + hub.name +
                          " picks it up on its next launch");
                run.result = 0;
            }
            else
                printLine("self-update failed");
            break;
        case SelfUpdateVerdict::notInstalledHub:
        case SelfUpdateVerdict::noBakedVersion:
            // Decided on the context alone, before the worker started.
            break;
        }
    }
    catch (const std::exception& error)
    {
        printError(std::string("error: ") + error.what());
    }
    catch (...)
    {
        printError("error: the self-update failed");
    }
    // Comes last and also after an exception: the waiting thread loops until it sees this flag,
    // without end when there is no time-out.
    run.done.store(true);
}

} // namespace

SelfUpdateContext currentSelfUpdateContext()
{
    SelfUpdateContext context;
    context.runningVersion = Ostrel::Apps::getVersion();
    context.runningApp = Ostrel::Files::getCurrentApplicationFile();
    context.installedHub = gate_ipc::installedHubPath();
    context.hub = bakedHubPin();
    // Needs the pin set above, whose channel selects the manifest.
    context.manifestUrl = hubManifestUrl(context.hub.channel);
    context.paths = Ostrel::Packager::Paths::forSharedComponents();
    return context;
}

// A missing file, text that is not JSON, a value that is no object and a version that is no string
// all give an empty string, so callers read empty as "names none" and not as an error.
std::string bundleVersionOf(const fs::path& bundle)
{
    const auto text = cinderstore::readTextFile(kesp::FilePath((bundle / "Contents/Info.json").string()),
                                                smallFileLimit);
    if (!text)
        return {};
    const auto info = Quor::Json::parseOrNull(*text);
    const auto* version = info.isObject() ? Quor::Json::find(info.asObject(), "version") : nullptr;
    return version && version->isString() ? version->asString() : std::string();
}

// Cuts at most two things, in this order: "+" with what follows, then a final commit suffix.
// "1.0-rc.1+9d41a7c" becomes "1.0-rc.1", whose last part "rc.1" is no commit and stays.
std::string releaseOf(const std::string& version)
{
    // Without a "+", find returns npos and substr keeps the whole text.
    auto release = version.substr(0, version.find('+'));
    const auto dash = release.rfind('-');
    if (dash == std::string::npos)
        return release;
    // Looks at the text after the last dash alone: in "2.2.0-9d41a7c" that is "9d41a7c", and
    // erasing from the dash leaves "2.2.0".
    if (isCommitSuffix(std::string_view(release).substr(dash + 1)))
        release.erase(dash);
    return release;
}

// Compares the trimmed texts, not numbers, so "1.0" and "1.0.0" are different releases.
bool sameRelease(const std::string& a, const std::string& b)
{
    return releaseOf(a) == releaseOf(b);
}

std::optional<SelfUpdateAttempt> lastSelfUpdateAttempt(const Ostrel::Packager::Paths& paths)
{
    const auto text = cinderstore::readTextFile(kesp::FilePath(attemptFile(paths).string()), smallFileLimit);
    if (!text)
        return std::nullopt;
    const auto json = Quor::Json::parseOrNull(*text);
    // A damaged record parses to null and ends here, so it counts as no attempt.
    if (!json.isObject())
        return std::nullopt;
    SelfUpdateAttempt attempt;
    Quor::fromJson(json, attempt);
    return attempt;
}

bool recordSelfUpdateAttempt(const Ostrel::Packager::Paths& paths, const SelfUpdateAttempt& attempt)
{
    std::error_code error;
    fs::create_directories(paths.root, error);
    // The folder's error is not looked at above, because a folder that could not be made shows up
    // as a failed write here.
    return cinderstore::writeFileAtomically(kesp::FilePath(attemptFile(paths).string()),
                                            Quor::toJsonText(attempt), cinderstore::Durability::Synced);
}

// Reads back what stageSelf recorded. A missing or damaged record answers false, which costs one
// more download and not a blocked update.
bool wasRefused(const Ostrel::Packager::Paths& paths, const Ostrel::Packager::ResolvedComponent& component)
{
    const auto text = cinderstore::readTextFile(kesp::FilePath(refusalFile(paths).string()), smallFileLimit);
    if (!text)
        return false;
    const auto json = Quor::Json::parseOrNull(*text);
    if (!json.isObject())
        return false;
    Ostrel::Packager::ResolvedComponent refused;
    Quor::fromJson(json, refused);
    return refused == component;
}

void clearSelfUpdateAttempt(const Ostrel::Packager::Paths& paths)
{
    std::error_code error;
    fs::remove(attemptFile(paths), error);
}

// With an attempt for "2.1", a bundle naming "2.1" or "2.1-9d41a7c" clears the record; one still
// naming "2.0" keeps it, so the attempt goes on counting.
void settleSelfUpdateAttempt(const SelfUpdateContext& context)
{
    const auto attempt = lastSelfUpdateAttempt(context.paths);
    if (!attempt)
        return;
    auto installed = context.runningApp.empty() ? std::string() : bundleVersionOf(context.runningApp);
    if (installed.empty())
        installed = context.runningVersion;
    // The test for empty matters: a record without a toVersion would otherwise equal an unknown
    // installed version and be cleared.
    if (!installed.empty() && sameRelease(installed, attempt->toVersion))
        clearSelfUpdateAttempt(context.paths);
}

// Checks the context before the variants. That lets runShellSelfUpdate call it with the bare pin
// and learn at once whether this copy may update, before anything is fetched.
SelfUpdateDecision decideSelfUpdate(const ComponentInfo& hub, const SelfUpdateContext& context)
{
    if (context.runningApp.empty() || !isInstalledHub(context))
        return {SelfUpdateVerdict::notInstalledHub, {}, {}};
    if (context.runningVersion.empty())
        return {SelfUpdateVerdict::noBakedVersion, {}, {}};
    const auto* variant = Ostrel::Packager::selectVariant(hub, Ostrel::Packager::currentTarget());
    // A variant without a version cannot be compared or checked after staging, so it counts as
    // nothing published.
    if (!variant || variant->version.empty())
        return {SelfUpdateVerdict::noVariant, {}, {}};
    // The bundle on disk is what the next start runs; this process may still be the one it replaced.
    auto installed = bundleVersionOf(context.runningApp);
    if (installed.empty())
        installed = context.runningVersion;
    // Equality is the whole test, with no notion of newer: with "2.0" installed, a published "1.9"
    // falls through to updateAvailable.
    if (sameRelease(variant->version, installed))
        return {SelfUpdateVerdict::upToDate, {}, installed};
    return {SelfUpdateVerdict::updateAvailable,
            {hub.name, variant->version, variant->archiveUrl, variant->sha256},
            installed};
}

// Hands the packager a single entry and decides success from three things in turn: whether the
// mover refused the bundle, the outcome the packager reports, and the version the bundle at
// `target` names afterwards.
bool stageSelf(const Ostrel::Packager::ResolvedComponent& component, const fs::path& target,
               const Ostrel::Packager::Paths& paths,
               const std::function<void(const std::string&, const std::string&)>& onStatus,
               kesp::HTTP::DownloadProgress* progress)
{
    // Only the root of this copy changes, so the work files get a folder of their own while the
    // folders that bundles are installed in stay those of the real layout.
    auto scratch = paths;
    scratch.root = paths.root / "self-update";
    scratch.ensureExists();
    Ostrel::Packager::StageEntry entry;
    entry.name = component.name;
    entry.status = "install";
    entry.component = component;
    entry.componentDir = target;
    // The real layout's marker folder, where the packager keeps those of bundles in system folders.
    entry.markerPath = paths.installedDir() / (component.name + ".json");
    // The marker sits in the user's folder and may claim this build while the bundle is another: the
    // packager would take its word and publish nothing. The update was decided against the bundle itself.
    std::error_code error;
    // A marker for another component stays where it is; just the one that equals this update would
    // keep the packager from publishing.
    if (Ostrel::Packager::loadComponentMarker(entry.markerPath) == component)
        fs::remove(entry.markerPath, error);
    // A bundle that is not the release it was published as never replaces the running one: restarted into,
    // it would be found outdated and staged again on every start.
    std::string namedInside;
    // Shares the caller's cancel flag when there is one, so a cancel reaches the publishing step
    // as well as the download.
    const auto publisher = install::privilegedPublisher(progress ? &progress->cancel : nullptr);
    const Ostrel::Packager::Mover checked = [&](const fs::path& from, const fs::path& to)
    {
        // `from` is the new bundle, still outside `target`. Reading it before the publisher is
        // called leaves the installed bundle untouched on a refusal.
        const auto inside = bundleVersionOf(from);
        // A bundle that names no version contradicts nothing and is let through.
        if (!inside.empty() && !sameRelease(inside, component.version))
        {
            // Set before the throw and read after runStage returns: it tells this refusal apart
            // from a failed download or a wrong digest, which must not be recorded.
            namedInside = inside;
            throw Ostrel::Packager::PublishRefused("The downloaded build is not the published version",
                                                   "Wait for the next release.", false);
        }
        return publisher(from, to);
    };
    const auto outcomes = Ostrel::Packager::runStage({entry}, scratch, onStatus, checked, progress);
    // Runs ahead of the returns below, so failed and refused stagings are emptied too.
    scratch.cleanScratch();
    if (!namedInside.empty())
    {
        kesp::log("[hub] the build published as ", kesp::textForLog(component.name), " ",
                  kesp::textForLog(component.version), " names version ", kesp::textForLog(namedInside),
                  " — refused until another is published");
        recordRefusal(paths, component);
        return false;
    }
    // One entry went in, so any other number of outcomes is a failure.
    if (outcomes.size() != 1 || outcomes.front().status != "installed")
        return false;
    // Reads the bundle again from disk, because the packager's "installed" alone does not show
    // what the next start will run.
    const auto staged = bundleVersionOf(target);
    if (!fs::exists(target, error) || (!staged.empty() && !sameRelease(staged, component.version)))
    {
        kesp::log("[hub] the bundle staged for ", kesp::textForLog(component.name), " ",
                  kesp::textForLog(component.version), " names version ",
                  staged.empty() ? std::string("none") : kesp::textForLog(staged), " — the update did not take");
        return false;
    }
    return true;
}

// The verdict on the bare pin settles the two cases that need no network; the others, noVariant
// among them, go on to the worker, since the variants are not fetched yet.
int runShellSelfUpdate(Ostrel::ShellPass pass, kesp::Time::MS timeout, const SelfUpdateContext& context)
{
    switch (decideSelfUpdate(context.hub, context).verdict)
    {
    case SelfUpdateVerdict::noBakedVersion:
        printError("error: this build bakes no version \u2014 refusing to self-update");
        return 2;
    case SelfUpdateVerdict::notInstalledHub:
        printLine("not the installed Ostrel \u2014 skipping self-update");
        return 0;
    default:
        break;
    }

    // Lives on this stack frame while the worker writes to it, so every path after a successful
    // start joins before returning.
    ShellRun run;
    std::thread worker;
    try
    {
        worker = std::thread([pass, &context, &run] { runSelfUpdateWorker(pass, context, run); });
    }
    catch (const std::system_error& error)
    {
        // Starting a thread throws when the system has none to give; there is nothing to join
        // then.
        printError(std::string("error: ") + error.what());
        return 2;
    }
    const std::optional<kesp::Time::Deadline> deadline =
        timeout.count() > 0 ? std::optional(kesp::Time::Deadline(timeout)) : std::nullopt;
    // The flag is looked at between slices, so the end of the work or of the time is noticed about
    // 50 ms late at most, plus what a message handler takes.
    while (!run.done.load() && !(deadline && deadline->hasPassed()))
        kesp::Threads::runMessageLoopFor(kesp::Time::MS(50), [] {});
    // Asks the flag and not the deadline: a worker that finished in the last slice still gets its
    // own result reported.
    if (!run.done.load())
    {
        // Cancel goes first; joining before it would wait for the whole download.
        run.progress.cancel.store(true);
        worker.join();
        // Whole seconds, rounded down: 5000 ms prints "5s".
        printError("timed out after " + std::to_string(timeout.count() / 1000) + "s");
        return 3;
    }
    worker.join();
    return run.result;
}

} // namespace ostrel::hub
