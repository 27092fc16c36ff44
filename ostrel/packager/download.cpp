/*
 * Downloads a file with retries and turns each failure into a kind with its own headline and hint.
 * The loop in runDownloadWithRetry knows nothing of HTTP: it calls an attempt, classifies the
 * result by status and text, and then returns, throws a DownloadError or waits and goes round
 * again. downloadWithIdleTime supplies the real attempt, after making sure that the destination's
 * folder can be written. The order of DownloadFailureKind carries meaning here, as it indexes the
 * text table and decides what is retried. Environment settings can simulate failures and, in
 * developer mode, shorten the idle time.
 */
#include "ostrel/packager/download.h"

#include "kesp/core/environment.h"
#include "kesp/http/client.h"
#include "kesp/http/download.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

namespace Ostrel::Packager
{
namespace
{

// Holds bare pointers, so the entries must be string literals or other text that lives as long as
// the program.
struct KindText
{
    const char* name;
    const char* headline;
    const char* hint;
};

// One table for every text of a kind, indexed by the kind's value.
constexpr std::array<KindText, 12> kindTexts = {{
    {"offline", "You appear to be offline", "Reconnect to the internet, then retry."},
    {"networkTransient", "The network connection kept dropping",
     "Check your connection and retry \u2014 this is usually temporary."},
    {"timeout", "The download timed out",
     "Check your connection and retry \u2014 this is usually temporary."},
    {"serverError", "The download server had a problem",
     "Wait a moment and retry; the server should recover shortly."},
    {"notFound", "This build is no longer available", "Check for updates to get the current build."},
    {"accessDenied", "The download was refused", "Sign in again or check your subscription, then retry."},
    {"tlsError", "Couldn't establish a secure connection",
     "Check your date/time and any VPN or proxy, then retry."},
    {"diskFull", "Your disk is full", "Free up disk space, then retry."},
    {"filesystem", "Couldn't save the download", "Close other Ostrel apps and retry."},
    {"cancelled", "Download cancelled", "Retry when you're ready."},
    {"unknown", "The download failed", "Retry, or check for updates if it keeps failing."},
    {"stalled", "The download stalled", "The server stopped sending; retry in a moment."},
}};

// Serves both as the default and as the upper limit for a setting.
constexpr kesp::Time::MS defaultIdleTime{60000};

// Gives null for a number outside the table, such as -1 or 12, so callers can choose their own
// fallback: toString takes an empty name, the user texts take those of unknown.
const KindText* textsOf(DownloadFailureKind kind)
{
    const auto index = static_cast<int32_t>(kind);
    return index >= 0 && index < int32_t(kindTexts.size()) ? &kindTexts[size_t(index)] : nullptr;
}

const KindText& textsOrUnknown(DownloadFailureKind kind)
{
    const auto* texts = textsOf(kind);
    return texts ? *texts : kindTexts[size_t(DownloadFailureKind::unknown)];
}

// Texts must be written in lower case, because they are searched for in a lowered message.
struct TextGroup
{
    std::vector<std::string_view> texts;
    DownloadFailureKind kind;
};

// Searched in this order; the first group with a hit decides.
const std::vector<TextGroup>& textGroups()
{
    // Order settles messages that match twice: "cancelled: no space left" is a cancellation, and
    // "network connection timed out" is a time-out because that group comes before the one with
    // "network connection". A new text belongs in front of any group that would swallow its
    // messages.
    static const std::vector<TextGroup> groups = {
        {{"cancel"}, DownloadFailureKind::cancelled},
        {{"no space", "disk full", "not enough space"}, DownloadFailureKind::diskFull},
        {{"failed to open destination", "failed to write destination", "failed to read chunk"},
         DownloadFailureKind::filesystem},
        {{"offline", "not connected to the internet", "no internet", "network is unreachable"},
         DownloadFailureKind::offline},
        {{"timed out", "timeout"}, DownloadFailureKind::timeout},
        {{"ssl", "certificate", "secure connection", "tls"}, DownloadFailureKind::tlsError},
        {{"connection was lost", "connection lost", "connection reset", "connection was reset",
          "terminated abnormally", "connection refused", "could not connect", "cannot connect",
          "could not be established", "hostname could not be found", "could not be resolved",
          "name or service not known", "network connection"},
         DownloadFailureKind::networkTransient},
    };
    return groups;
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through
// unharmed.
std::string asciiLower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// A server that refuses the connection or whose name does not resolve is no dropping connection, though
// it is retried as one: the user hears that the server could not be reached.
constexpr const char* unreachableHeadline = "Couldn't reach the server";

// The kind is tested first, so that "could not connect: timed out", which classifies as a
// time-out, keeps the time-out's headline.
bool isUnreachable(DownloadFailureKind kind, const std::string& detail)
{
    if (kind != DownloadFailureKind::networkTransient)
        return false;
    const std::string lower = asciiLower(detail);
    for (const char* text : {"connection refused", "couldn't connect", "could not connect", "cannot connect",
                             "failed to connect", "could not resolve", "couldn't resolve", "name or service not known",
                             "hostname could not be found"})
        if (lower.find(text) != std::string::npos)
            return true;
    return false;
}

std::string headlineOf(DownloadFailureKind kind, const std::string& detail)
{
    return isUnreachable(kind, detail) ? unreachableHeadline : headlineFor(kind);
}

// The user may retry these; the download itself retries only those below notFound.
bool isRetryable(DownloadFailureKind kind)
{
    // Depends on the enum's order: offline to serverError are 0 to 3. The lower bound keeps a
    // stray negative value from passing as retryable.
    return (static_cast<int32_t>(kind) >= 0 && kind < DownloadFailureKind::notFound) ||
           kind == DownloadFailureKind::stalled;
}

// The detail only influences the headline and never appears in the text itself.
std::string joinedFailure(DownloadFailureKind kind, const std::string& detail = {})
{
    return headlineOf(kind, detail) + " \u2014 " + hintFor(kind);
}

} // namespace

std::string toString(DownloadFailureKind kind)
{
    const auto* texts = textsOf(kind);
    return texts ? texts->name : "";
}

std::string headlineFor(DownloadFailureKind kind)
{
    return textsOrUnknown(kind).headline;
}
std::string hintFor(DownloadFailureKind kind)
{
    return textsOrUnknown(kind).hint;
}

// A telling status beats the text, so 410 with "timed out" is still notFound. Other statuses leave
// the decision to the text when there is one.
DownloadFailureKind classifyDownloadFailure(const std::string& message, int status)
{
    if (status == 404 || status == 410)
        return DownloadFailureKind::notFound;
    if (status == 401 || status == 403)
        return DownloadFailureKind::accessDenied;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        return DownloadFailureKind::serverError;
    // Without a text the status is all there is: 400 counts as a server error and is therefore
    // retried, while 304 and 0 stay unknown.
    if (message.empty())
        return status >= 400 ? DownloadFailureKind::serverError : DownloadFailureKind::unknown;
    const std::string lower = asciiLower(message);
    for (const auto& group : textGroups())
        for (auto text : group.texts)
            if (lower.find(text) != std::string::npos)
                return group.kind;
    return DownloadFailureKind::unknown;
}

std::string userFacingFailure(const std::string& message)
{
    // Status 0 matches none of the status rules, so the text alone decides. An empty message is
    // unknown and comes back empty.
    const auto kind = classifyDownloadFailure(message, 0);
    return kind == DownloadFailureKind::unknown ? message : joinedFailure(kind, message);
}

// Members are initialised in the order of their declaration, whatever this list says. The class
// declares detail last, so the parameter is moved from only after the base and the headline have
// read it; moving that member up would leave the headline an emptied text.
DownloadError::DownloadError(DownloadFailureKind kind, std::string detail)
    : std::runtime_error(joinedFailure(kind, detail)), kind(kind), retryable(isRetryable(kind)),
      headline(headlineOf(kind, detail)), hint(hintFor(kind)), detail(std::move(detail))
{
}

// The base class is built first and copies the hint into what() before the hint is moved into its
// member.
DownloadError::DownloadError(DownloadFailureKind kind, std::string detail, std::string hint)
    : std::runtime_error(headlineOf(kind, detail) + " \u2014 " + hint), kind(kind),
      retryable(isRetryable(kind)), headline(headlineOf(kind, detail)), hint(std::move(hint)),
      detail(std::move(detail))
{
}

void runDownloadWithRetry(const std::string& url, const RetryPolicy& policy,
                          const std::function<AttemptResult(int connections)>& attempt,
                          const std::function<void(int delayMs)>& backoff,
                          const std::function<bool()>& isCancelled)
{
    // A policy without attempts fails as unknown, and the attempt is never called.
    if (policy.maxAttempts < 1)
        throw DownloadError(DownloadFailureKind::unknown, "");
    // An empty isCancelled would throw when called, so it is taken to mean "not cancelled".
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    for (int n = 1;; ++n)
    {
        // Checked at the top of each round too, which catches a cancellation made during the
        // back-off wait.
        if (cancelled())
            throw DownloadError(DownloadFailureKind::cancelled, "cancelled");
        // Parallel connections are for the first attempts only, and later ones fall back to a
        // single connection. With the default policy the five attempts use 6, 6, 1, 1 and 1.
        const int connections = (n - 1 < policy.parallelAttempts && policy.parallelConnections >= 2)
                                    ? policy.parallelConnections
                                    : 1;
        const AttemptResult result = attempt(connections);
        // Status 0 without an error text counts as success.
        if (result.error.empty() && (result.status == 0 || (result.status >= 200 && result.status <= 299)))
            return;

        // A kind set by the attempt takes precedence over anything its status or text would
        // suggest.
        const auto kind = result.kind ? *result.kind : classifyDownloadFailure(result.error, result.status);
        std::string text =
            result.error.empty() ? "HTTP " + std::to_string(result.status) + " for " + url : result.error;
        // A stall is not tried again here: each attempt would wait the whole idle time once more.
        if (kind >= DownloadFailureKind::notFound || n >= policy.maxAttempts)
            throw DownloadError(kind, std::move(text));
        // A cancellation during the attempt ends the loop here, before any back-off starts. A last
        // or non-retryable failure has already been thrown under its own kind.
        if (cancelled())
            throw DownloadError(DownloadFailureKind::cancelled, "cancelled");
        if (backoff)
        {
            // Doubles per failed attempt up to the limit: 500 gives 500, 1000, 2000 and 4000 ms.
            // The shift is done in 64 bits and capped at 20, so a policy with many attempts cannot
            // overflow it, and the limit brings the result back into the range of an int.
            const int64_t delay =
                std::min<int64_t>(int64_t(policy.initialDelayMs) << std::min(n - 1, 20), policy.maxDelayMs);
            backoff(int(delay));
        }
    }
}

std::string cannotWriteHint(const std::filesystem::path& folder)
{
    return "Ostrel cannot write in " + folder.string() + "; make it writable, then retry.";
}

void downloadTo(const std::string& url, const std::filesystem::path& destination,
                kesp::HTTP::DownloadProgress* progress)
{
    detail::downloadWithIdleTime(url, destination, progress, downloadIdleTime());
}

void detail::downloadWithIdleTime(const std::string& url, const std::filesystem::path& destination,
                                  kesp::HTTP::DownloadProgress* progress, kesp::Time::MS idle)
{
    const auto folder = destination.parent_path();
    Ostrel::Files::createDirectories(folder);
    // A folder that cannot be written (a read-only home) fails every attempt the same way; the user is told
    // which folder, since no other app holds it.
    if (!Ostrel::Files::canWriteOrCreate(folder))
    {
        // The missing folder itself would be no help to the user, so the message names the closest
        // part of the path that exists.
        const auto blocked = Ostrel::Files::nearestExisting(folder);
        throw DownloadError(DownloadFailureKind::filesystem, "Cannot write in " + blocked.string(),
                            cannotWriteHint(blocked));
    }
    const auto simulation =
        detail::parseSimulation(kesp::getEnvironmentVariableOrEmpty("OSTREL_DOWNLOAD_SIMULATE"));
    // Counts within this one download, so the next download starts its simulated failures afresh.
    long simulated = 0;
    // Copies the pointer, so the progress record must outlive the download; with a null record
    // nothing can cancel it.
    const auto cancelled = [progress] { return progress && progress->cancel.load(); };

    runDownloadWithRetry(
        url, RetryPolicy{5, 500, 8000, 2, 6},
        [&](int connections)
        {
            // With "timeout:2" the first two attempts fail without touching the network and the
            // third is a real request. A kind that is not retried, such as notFound, ends the
            // download at the first one.
            if (simulation.enabled && simulated < simulation.count)
            {
                ++simulated;
                return detail::simulatedFailure(simulation.kind);
            }
            kesp::HTTP::Request request(url);
            request.progress = progress;
            request.parallelism = connections;
            request.idleTimeoutMs = idle.count();
            const auto response = kesp::HTTP::downloadToFile(request, destination.string());
            // With no total time-out set, the transport's time-out is always the idle one.
            if (response.error == kesp::HTTP::Failure::timedOut)
                return AttemptResult{response.status,
                                     "No byte arrived for " + std::to_string(idle.count()) + " ms",
                                     DownloadFailureKind::stalled};
            // No kind is set, so the retry loop classifies the failure from these two values.
            return AttemptResult{response.status, response.error};
        },
        [&](int delayMs) { detail::jitteredWait(delayMs, cancelled); }, cancelled);
}

kesp::Time::MS downloadIdleTime()
{
    // Asks the core's developer mode and not the packager's own flag from developerMode().
    return detail::idleTimeFor(ostrel::developerModeEnabled(),
                               kesp::getEnvironmentVariableOrEmpty("OSTREL_DOWNLOAD_IDLE_MS"));
}

namespace detail
{

// The whole text must be a plain number. from_chars takes neither a leading space nor a plus sign
// and reports overflow as an error, and comparing stop with end refuses a tail, so "1500" gives
// 1500 while "12abc", " 20" and "2.5" give the default.
kesp::Time::MS parseIdleTime(const std::string& setting)
{
    int64_t value = 0;
    const char* end = setting.data() + setting.size();
    const auto [stop, error] = std::from_chars(setting.data(), end, value);
    // Only ever shorter than the built-in time: a longer one would let a silent server hold a download.
    if (setting.empty() || error != std::errc() || stop != end || value < 1 || value > defaultIdleTime.count())
        return defaultIdleTime;
    return kesp::Time::MS(value);
}

kesp::Time::MS idleTimeFor(bool developerMode, const std::string& setting)
{
    return developerMode ? parseIdleTime(setting) : defaultIdleTime;
}

// Each status or text is picked so that classifyDownloadFailure leads back to the same kind; a
// change to the text groups has to keep that true. The stall names its kind itself, since its text
// matches no group.
AttemptResult simulatedFailure(DownloadFailureKind kind)
{
    switch (kind)
    {
    case DownloadFailureKind::offline:
        return {0, "The Internet connection appears to be offline."};
    case DownloadFailureKind::networkTransient:
        return {0, "The network connection was lost."};
    case DownloadFailureKind::timeout:
        return {0, "The request timed out."};
    case DownloadFailureKind::serverError:
        return {503, ""};
    case DownloadFailureKind::notFound:
        return {404, ""};
    case DownloadFailureKind::accessDenied:
        return {403, ""};
    case DownloadFailureKind::tlsError:
        return {0, "An SSL error has occurred."};
    case DownloadFailureKind::diskFull:
        return {0, "No space left on device"};
    case DownloadFailureKind::filesystem:
        return {0, "Failed to write destination file"};
    case DownloadFailureKind::cancelled:
        return {0, "cancelled"};
    case DownloadFailureKind::stalled:
        return {0, "No byte arrived for " + std::to_string(downloadIdleTime().count()) + " ms",
                DownloadFailureKind::stalled};
    case DownloadFailureKind::unknown:
        break;
    }
    // Matches no text group, so it classifies as unknown.
    return {0, "simulated failure"};
}

// Reads "kind" or "kind:count", with the kind's name in exact case. A name that matches none still
// enables the simulation, with the default networkTransient.
Simulation parseSimulation(const std::string& setting)
{
    Simulation simulation;
    if (setting.empty())
        return simulation;
    simulation.enabled = true;
    const auto colon = setting.find(':');
    // Without a colon the position is npos, and substr then takes the whole text.
    const std::string name = setting.substr(0, colon);
    for (size_t i = 0; i < kindTexts.size(); ++i)
        if (name == kindTexts[i].name)
            simulation.kind = static_cast<DownloadFailureKind>(i);
    // No count means that practically every attempt fails.
    if (colon == std::string::npos)
        simulation.count = 2147483647;
    else
    {
        // strtol gives 0 when no digits follow, so "offline:" and "offline:-3" both enable the
        // simulation without failing a single attempt.
        const long count = std::strtol(setting.c_str() + colon + 1, nullptr, 10);
        simulation.count = count < 1 ? 0 : count;
    }
    return simulation;
}

void jitteredWait(int delayMs, const std::function<bool()>& cancelled)
{
    // One generator per thread, so downloads on several threads need no lock and do not share a
    // sequence.
    thread_local std::mt19937 generator{std::random_device{}()};
    const int quarter = delayMs / 4;
    // For 500 ms the jitter lies between -125 and 125, so the wait is 375 to 625 ms; below 4 ms
    // the division leaves no jitter.
    const int jitter = std::uniform_int_distribution<int>(-quarter, quarter)(generator);
    // Measured on the steady clock, so a change of the system time neither stretches nor cuts the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs + jitter);
    if (delayMs + jitter <= 0)
        return;
    for (;;)
    {
        if (cancelled && cancelled())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return;
        // The last slice is only what remains, so the slicing does not round the wait up to a
        // multiple of 50 ms.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
}

} // namespace detail

} // namespace Ostrel::Packager
