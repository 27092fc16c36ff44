/*
 * Builds the JSON that analytics messages carry. One Context is gathered per process and supplies
 * the application, machine and session fields; the identity adds account, consent and attribution
 * fields, and toEnvelope wraps the result with type, time stamp and ids. Several optional fields
 * are left out when empty, so a reader of the messages must not count on those keys. The
 * formatting helpers work from their arguments alone, without reading the clock or the machine.
 */
#include "ostrel/analytics/context.h"

#include "ostrel/analytics/app_names.h"
#include "ostrel/core/platform.h"
#include "ostrel/core/version_info.h"

#include <cstdio>
#include <cstring>

namespace ostrel::analytics
{

namespace
{

Context buildContext()
{
    const auto& version = ostrel::currentVersionInfo();
    const auto machine = Ostrel::Platform::getMachineId();
    Context context;
    context.appName = version.appName;
    context.appId = appId();
    context.bundleName = bundleName();
    context.version = version.version;
    context.build = version.build;
    context.os = "Linux";
    context.osVersion = machine.osVersion;
    context.anonymousId = detail::appSpecificMachineId();
    context.machineModel = machine.machineModel;
    // Drawn once with the rest of the context, so messages built from it share one session id.
    context.sessionId = detail::formatSessionId(detail::randomWords());
    context.locale = currentLocale();
    // A steady clock, so changes to the system time do not distort sessionDuration. It counts from
    // the first use of the context, not from the start of the process.
    context.startedAt = std::chrono::steady_clock::now();
    context.isProduction = true;
    return context;
}

void putWhenSet(Quor::Json::Object& object, std::string_view key, const std::string& value)
{
    if (!value.empty())
        object.insert_or_assign(key, value);
}

void putConsent(Quor::Json::Object& object, std::string_view key, ConsentState state)
{
    // Only a definite answer is written, as true or false. In any other state the key stays out,
    // so an open question does not look like a refusal.
    if (state == ConsentState::granted || state == ConsentState::denied)
        object.insert_or_assign(key, state == ConsentState::granted);
}

// Returns an empty object when no field is set, and both callers then leave out the attribution
// key altogether.
Quor::Json::Object attributionObject(const Attribution& a)
{
    Quor::Json::Object object;
    putWhenSet(object, "utm_source", a.utmSource);
    putWhenSet(object, "utm_medium", a.utmMedium);
    putWhenSet(object, "utm_campaign", a.utmCampaign);
    putWhenSet(object, "utm_term", a.utmTerm);
    putWhenSet(object, "utm_content", a.utmContent);
    putWhenSet(object, "utm_id", a.utmId);
    putWhenSet(object, "fbc", a.fbc);
    putWhenSet(object, "fbp", a.fbp);
    putWhenSet(object, "gclid", a.gclid);
    putWhenSet(object, "ttclid", a.ttclid);
    putWhenSet(object, "ttp", a.ttp);
    putWhenSet(object, "referring_uri", a.referringUri);
    putWhenSet(object, "landing_uri", a.landingUri);
    putWhenSet(object, "last_event", a.lastEvent);
    putWhenSet(object, "last_seen_at", a.lastSeenAt);
    return object;
}

// An unattributed message has an empty user id, so it gets no userId key and is tied to its sender
// by the anonymous id alone.
void putEnvelopeIds(Quor::Json::Object& envelope, const std::string& userId, const std::string& anonymous)
{
    putWhenSet(envelope, "userId", userId);
    putWhenSet(envelope, "anonymousId", anonymous);
}

} // namespace

const Context& currentContext()
{
    // Built on the first call, once even when several threads arrive together, and constant
    // afterwards: a locale changed during the run is not picked up.
    static const Context context = buildContext();
    return context;
}

std::int64_t sessionDuration()
{
    const auto elapsed = std::chrono::steady_clock::now() - currentContext().startedAt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

const std::string& anonymousId()
{
    return currentContext().anonymousId;
}

std::string nowTimestamp()
{
    return detail::formatTimestamp(std::chrono::system_clock::now());
}

std::tm toUtc(std::time_t seconds)
{
    std::tm fields;
    // gmtime_r can fail when the year does not fit; the fields are cleared first so that they are
    // not left uninitialised.
    std::memset(&fields, 0, sizeof fields);
    ::gmtime_r(&seconds, &fields);
    return fields;
}

Quor::Json::Value messageContext(const Identity& identity)
{
    return detail::messageContextFor(currentContext(), identity);
}

Quor::Json::Value identityTraits(const Identity& identity)
{
    Quor::Json::Object traits;
    traits.insert_or_assign("tier", std::string(nameOf(identity.tier)));
    traits.insert_or_assign("billing_mode", std::string(nameOf(identity.billing)));
    putWhenSet(traits, "email", identity.email);
    auto attribution = attributionObject(identity.attribution);
    if (!attribution.empty())
        traits.insert_or_assign("attribution", std::move(attribution));
    return traits;
}

Quor::Json::Value hydrate(Quor::Json::Value value)
{
    // Arrays, strings, numbers and null all turn into an empty object, so the result is an object
    // whatever came in.
    if (value.isObject())
        return value;
    return Quor::Json::Object{};
}

Quor::Json::Value toEnvelope(const TrackMessage& message)
{
    Quor::Json::Object envelope;
    envelope.insert_or_assign("type", "track");
    envelope.insert_or_assign("context", message.context);
    // Copies the time stored in the message instead of reading the clock, so an event held back
    // for a while keeps the moment it was sent.
    envelope.insert_or_assign("originalTimestamp", message.timestamp);
    putEnvelopeIds(envelope, message.userId, message.anonymousId);
    envelope.insert_or_assign("event", message.event);
    envelope.insert_or_assign("properties", message.properties);
    return envelope;
}

Quor::Json::Value toEnvelope(const IdentifyMessage& message)
{
    Quor::Json::Object envelope;
    envelope.insert_or_assign("type", "identify");
    envelope.insert_or_assign("context", message.context);
    envelope.insert_or_assign("originalTimestamp", message.timestamp);
    putEnvelopeIds(envelope, message.userId, message.anonymousId);
    envelope.insert_or_assign("traits", message.traits);
    return envelope;
}

namespace detail
{

Quor::Json::Value messageContextFor(const Context& context, const Identity& identity)
{
    using Quor::Json::Object;
    Object result;
    result.insert_or_assign("app", Object{{"name", context.appName},
                                          {"version", context.version},
                                          {"build", context.build},
                                          {"namespace", context.appId}});
    result.insert_or_assign("os", Object{{"name", context.os}, {"version", context.osVersion}});
    // The anonymous id is the device id here and is repeated as machine_id below, so the two
    // agree.
    result.insert_or_assign("device", Object{{"id", context.anonymousId}, {"model", context.machineModel}});
    result.insert_or_assign("library", Object{{"name", "ostrel_analytics"}, {"version", context.version}});
    result.insert_or_assign("session_id", context.sessionId);
    result.insert_or_assign("machine_id", context.anonymousId);
    result.insert_or_assign("is_production", context.isProduction);
    result.insert_or_assign("auth", std::string(nameOf(identity.auth)));
    result.insert_or_assign("tier", std::string(nameOf(identity.tier)));
    result.insert_or_assign("billing_mode", std::string(nameOf(identity.billing)));
    putWhenSet(result, "locale", context.locale);
    putWhenSet(result, "app_bundle_name", context.bundleName);
    // The context carries just the email; tier, billing mode and attribution are traits of the
    // identify envelope.
    if (!identity.email.empty())
        result.insert_or_assign("traits", Object{{"email", identity.email}});

    // With both answers open and no terms version this stays empty, and the consent key is then
    // left out.
    Object consent;
    putConsent(consent, "analytics", identity.consent);
    putConsent(consent, "marketing", identity.marketing);
    putWhenSet(consent, "terms_version", identity.termsVersion);
    if (!consent.empty())
        result.insert_or_assign("consent", std::move(consent));

    auto attribution = attributionObject(identity.attribution);
    if (!attribution.empty())
        result.insert_or_assign("attribution", std::move(attribution));
    return result;
}

std::string formatTimestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto sinceEpoch = floor<milliseconds>(when.time_since_epoch());
    // Floor, not truncation toward zero, so a time before 1970 still has a sub-second part of 0 to 999 ms.
    auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    // One millisecond before 1970 floors to second -1, which leaves -1 + 1000 = 999 ms and prints
    // as 1969-12-31T23:59:59.999Z.
    const auto millis = (sinceEpoch - duration_cast<milliseconds>(seconds)).count();
    const std::tm fields = toUtc(std::time_t(seconds.count()));
    char text[64];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    char fraction[8];
    // Zero padding keeps the width constant, so 7 ms prints as ".007Z" and stamps with four-digit
    // years sort as text. With its terminator the part takes six of the eight bytes.
    std::snprintf(fraction, sizeof fraction, ".%03dZ", int(millis));
    return std::string(text, length) + fraction;
}

std::string formatSessionId(const std::array<std::uint32_t, 4>& words)
{
    // Four words of eight hex digits and the terminator. The padding keeps leading zeros, so the
    // words 1, 2, 3, 4 give 00000001000000020000000300000004.
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", unsigned(words[0]), unsigned(words[1]),
                  unsigned(words[2]), unsigned(words[3]));
    return text;
}

std::string languageTag(std::string_view languageName)
{
    // Cuts off encoding and modifier: "de_DE.UTF-8" ends at the dot, leaving "de_DE", which
    // becomes "de-DE" below. With neither mark present the search gives npos and substr keeps the
    // whole name.
    auto cut = languageName.find_first_of(".@");
    std::string tag(languageName.substr(0, cut));
    // These names stand for no language and give an empty tag. The cut comes first, so "C.UTF-8"
    // is caught as "C" too.
    if (tag == "C" || tag == "POSIX")
        return {};
    for (auto& c : tag)
        if (c == '_')
            c = '-';
    return tag;
}

} // namespace detail

} // namespace ostrel::analytics
