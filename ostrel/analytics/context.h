// What every analytics message says about the running hub, the machine and the user: the process-wide
// context (built once), the "context" object and identify traits made from it and an Identity, the
// timestamps, and the JSON envelopes the collection service receives. Nothing here sends or stores.
//
//     messageContext(anonymousIdentity())["auth"];   // "signedOut"
//     hydrate(Quor::Json::Value("text"));            // {}
//     nowTimestamp();                                // "2025-03-01T08:05:09.042Z"
#pragma once

#include "ostrel/analytics/identity.h"
#include "ostrel/analytics/messages.h"
#include "quor/json.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ostrel::analytics
{

struct Context
{
    std::string appName;
    std::string appId;
    std::string bundleName;
    std::string version;
    std::string build;
    std::string os;
    std::string osVersion;
    // Derived from the machine id for this application only, so the raw id never leaves the machine;
    // upper-case 8-4-4-4-12, empty when the machine has no id.
    std::string anonymousId;
    std::string machineModel;
    // 32 lower-case hexadecimal digits, new for every run.
    std::string sessionId;
    // A language tag ("en-US"); empty for the C locale.
    std::string locale;
    std::chrono::steady_clock::time_point startedAt;
    bool isProduction = true;
};

// Built on the first call, from any thread; never changed afterwards.
const Context& currentContext();

// Whole milliseconds on the steady clock since the context was built.
std::int64_t sessionDuration();

const std::string& anonymousId();

// The user's first preferred language as a language tag; empty when there is none or it is C/POSIX.
std::string currentLocale();

// The system clock now, as "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC.
std::string nowTimestamp();

// Calendar fields in UTC of seconds since the Unix epoch.
std::tm toUtc(std::time_t seconds);

Quor::Json::Value messageContext(const Identity& identity);
Quor::Json::Value identityTraits(const Identity& identity);

// An object as it is; anything else becomes an empty object.
Quor::Json::Value hydrate(Quor::Json::Value value);

Quor::Json::Value toEnvelope(const TrackMessage& message);
Quor::Json::Value toEnvelope(const IdentifyMessage& message);

namespace detail
{

Quor::Json::Value messageContextFor(const Context& context, const Identity& identity);
std::string formatTimestamp(std::chrono::system_clock::time_point when);
std::string formatSessionId(const std::array<std::uint32_t, 4>& words);
// A glib language name ("en_US.UTF-8@euro") as a language tag ("en-US"); "C" and "POSIX" give "".
std::string languageTag(std::string_view languageName);
// The machine id mixed with this application's own id, formatted; empty when there is no machine id.
std::string appSpecificMachineId();
std::array<std::uint32_t, 4> randomWords();

} // namespace detail

} // namespace ostrel::analytics
