// Downloads of component archives: retries with back-off, cancellation through the shared progress
// record, and the classification of failures into the kinds a user is shown (headline and hint).
// Used by the stage runner, the start-up pass's job runners and the app hub.
#pragma once

#include "kesp/core/time.h"
#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kesp::HTTP
{
struct DownloadProgress;
}

namespace Ostrel::Packager
{

// Only the kinds below notFound are retried by the download itself; `stalled` is retryable by the user
// but ends the download at once. New kinds go last: the values travel by number too.
enum class DownloadFailureKind : int32_t
{
    offline,
    networkTransient,
    timeout,
    serverError,
    notFound,
    accessDenied,
    tlsError,
    diskFull,
    filesystem,
    cancelled,
    unknown,
    stalled, // no byte arrived for the idle time
};

// The value's name ("offline" … "stalled"); empty for a value that has none.
std::string toString(DownloadFailureKind kind);
// The user-facing texts; a value outside the list gets those of `unknown`.
std::string headlineFor(DownloadFailureKind kind);
std::string hintFor(DownloadFailureKind kind);
// What a user is told of a folder that Ostrel cannot write in (a read-only home or components folder).
std::string cannotWriteHint(const std::filesystem::path& folder);

DownloadFailureKind classifyDownloadFailure(const std::string& message, int status);

// The text to show for a failure message: the message itself when it has no known kind, else the
// kind's headline and hint joined with " — ".
std::string userFacingFailure(const std::string& message);

// Its headline is its kind's, except that a server refusing the connection or whose name does not resolve
// (still networkTransient, so retried) is "Couldn't reach the server".
class DownloadError : public std::runtime_error
{
public:
    DownloadError(DownloadFailureKind kind, std::string detail);
    // With a hint of its own in place of the kind's, for a failure that can name what to fix.
    DownloadError(DownloadFailureKind kind, std::string detail, std::string hint);

    DownloadFailureKind kind;
    bool retryable;
    std::string headline;
    std::string hint;
    std::string detail; // the low-level text the error was made from
};

struct RetryPolicy
{
    int32_t maxAttempts = 5;
    int32_t initialDelayMs = 500;
    int32_t maxDelayMs = 8000;
    int32_t parallelAttempts = 2; // how many of the first attempts may use parallel connections
    int32_t parallelConnections = 6;
};

struct AttemptResult
{
    int32_t status = 0; // HTTP status; 0 when there was none
    std::string error;  // the transport's error text; empty when there was none
    // Set when the attempt knows its failure's kind; otherwise the kind is classified from status and error.
    std::optional<DownloadFailureKind> kind = std::nullopt;
};

// Runs `attempt` until it succeeds, the policy's attempts are used up or a failure is not retryable;
// `backoff` (may be empty) waits between attempts, `isCancelled` (may be empty) ends the loop early.
// Throws DownloadError.
void runDownloadWithRetry(const std::string& url, const RetryPolicy& policy,
                          const std::function<AttemptResult(int connections)>& attempt,
                          const std::function<void(int delayMs)>& backoff,
                          const std::function<bool()>& isCancelled);

// Downloads the URL into the file with the policy {5, 500, 8000, 2, 6}, jittered back-off and the
// progress record's cancel flag (`progress` may be null). Blocks the calling worker thread.
// When no byte arrives for downloadIdleTime() the download fails as `stalled`, without another attempt; when
// the destination's folder cannot be written it fails as `filesystem` at once, its hint naming the folder.
// OSTREL_DOWNLOAD_SIMULATE ("kind[:count]") makes the first attempts fail with that kind.
// Throws DownloadError.
void downloadTo(const std::string& url, const std::filesystem::path& destination,
                kesp::HTTP::DownloadProgress* progress);

// The longest silence a download waits through: 60 s, or in developer mode OSTREL_DOWNLOAD_IDLE_MS (a
// positive count of milliseconds up to 60,000) so that tests need not wait a minute for a stalled server.
kesp::Time::MS downloadIdleTime();

namespace detail
{
// downloadTo with the idle time passed in.
void downloadWithIdleTime(const std::string& url, const std::filesystem::path& destination,
                          kesp::HTTP::DownloadProgress* progress, kesp::Time::MS idle);

// The idle time a setting names, or 60 s when it is not a positive decimal count of milliseconds up to that.
kesp::Time::MS parseIdleTime(const std::string& setting);
// downloadIdleTime on explicit inputs: the setting counts in developer mode only.
kesp::Time::MS idleTimeFor(bool developerMode, const std::string& setting);

// The simulated failure of a kind, as the transport would report it.
AttemptResult simulatedFailure(DownloadFailureKind kind);

struct Simulation
{
    bool enabled = false;
    DownloadFailureKind kind = DownloadFailureKind::networkTransient;
    long count = 0;
};
Simulation parseSimulation(const std::string& setting);

// Sleeps `delayMs` ± a quarter in slices of at most 50 ms, returning early once `cancelled` says so.
void jitteredWait(int delayMs, const std::function<bool()>& cancelled);
} // namespace detail

} // namespace Ostrel::Packager
