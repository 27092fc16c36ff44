/*
 * Turns the JSON text of a session response into an analytics identity in two stages. Quor first
 * fills private structs that mirror the body, then small translators map them to the analytics
 * types. Optional members keep "not sent" apart from a real value until the mapping picks a
 * default for it. No state is kept between calls.
 */
#include "ostrel/auth/account.h"

#include "quor/json_reflector.h"

#include <optional>
#include <string>

namespace ostrel
{

namespace
{

// Only what analytics needs is declared; the rest of the response is the page's business.
struct AccountBilling
{
    std::optional<std::string> subscriptionStatus;
};
QUOR_RECORD(AccountBilling, subscriptionStatus)

struct AccountUser
{
    // `id` is not optional: when the body gives none it stays empty, and that empty id is how a
    // caller recognises an unusable response.
    std::string id;
    std::string email;
    std::optional<std::string> billingMode;
    std::optional<AccountBilling> billing;
    std::optional<bool> doNotCollectAnalytics;
    std::optional<bool> marketingEmailsOptIn;
    std::optional<std::string> acceptedPoliciesVersion;
};
QUOR_RECORD(AccountUser, id, email, billingMode, billing, doNotCollectAnalytics, marketingEmailsOptIn,
            acceptedPoliciesVersion)

struct AccountAttribution
{
    // These field names are also the JSON keys, so renaming one changes what is read from the
    // body.
    std::optional<std::string> utm_source;
    std::optional<std::string> utm_medium;
    std::optional<std::string> utm_campaign;
    std::optional<std::string> utm_term;
    std::optional<std::string> utm_content;
    std::optional<std::string> utm_id;
    std::optional<std::string> fbc;
    std::optional<std::string> fbp;
    std::optional<std::string> gclid;
    std::optional<std::string> ttclid;
    std::optional<std::string> ttp;
    std::optional<std::string> referring_uri;
    std::optional<std::string> landing_uri;
    std::optional<std::string> last_event;
    std::optional<std::string> last_seen_at;
};
QUOR_RECORD(AccountAttribution, utm_source, utm_medium, utm_campaign, utm_term, utm_content, utm_id, fbc, fbp,
            gclid, ttclid, ttp, referring_uri, landing_uri, last_event, last_seen_at)

struct AccountResponseBody
{
    AccountUser user;
    std::optional<AccountAttribution> attribution;
};
QUOR_RECORD(AccountResponseBody, user, attribution)

analytics::BillingMode billingModeOf(const std::optional<std::string>& text)
{
    // An empty optional equals no text, so a missing mode falls through to `unknown`. The match is
    // exact: "Paddle" is unknown too.
    if (text == "paddle")
        return analytics::BillingMode::paddle;
    if (text == "perpetual")
        return analytics::BillingMode::perpetual;
    return analytics::BillingMode::unknown;
}

analytics::Attribution attributionOf(const std::optional<AccountAttribution>& from)
{
    analytics::Attribution to;
    if (!from)
        return to;
    const auto text = [](const std::optional<std::string>& value) { return value.value_or(std::string()); };
    to.utmSource = text(from->utm_source);
    to.utmMedium = text(from->utm_medium);
    to.utmCampaign = text(from->utm_campaign);
    to.utmTerm = text(from->utm_term);
    to.utmContent = text(from->utm_content);
    to.utmId = text(from->utm_id);
    to.fbc = text(from->fbc);
    to.fbp = text(from->fbp);
    to.gclid = text(from->gclid);
    to.ttclid = text(from->ttclid);
    to.ttp = text(from->ttp);
    to.referringUri = text(from->referring_uri);
    to.landingUri = text(from->landing_uri);
    to.lastEvent = text(from->last_event);
    to.lastSeenAt = text(from->last_seen_at);
    return to;
}

} // namespace

analytics::Identity analyticsIdentityFromSessionResponse(std::string_view body)
{
    AccountResponseBody response;
    // No result is checked here. After an unreadable body the code below runs on the defaults and
    // still returns a signed-in identity.
    Quor::fromJsonText(body, response);
    const auto& user = response.user;

    analytics::Identity identity;
    identity.auth = analytics::AuthState::signedIn;
    identity.billing = billingModeOf(user.billingMode);
    // Both levels can be absent: `"billing":{}` has a value but no status, and gives the same
    // empty text as no billing at all.
    const std::string status =
        user.billing && user.billing->subscriptionStatus ? *user.billing->subscriptionStatus : std::string();
    // Needs `auth` and `billing` set above. The status still counts when the mode is unknown:
    // "trialing" alone gives a trial.
    identity.tier = analytics::deriveTier(identity.auth, identity.billing, status);
    identity.userId = user.id;
    identity.email = user.email;
    // The flag is an opt-out, so its sense is inverted: only an explicit true denies, while
    // missing or null grants.
    identity.consent = user.doNotCollectAnalytics.value_or(false) ? analytics::ConsentState::denied
                                                                  : analytics::ConsentState::granted;
    // Left untouched when absent or null, so that "never asked" stays distinct from a refusal.
    if (user.marketingEmailsOptIn)
        identity.marketing =
            *user.marketingEmailsOptIn ? analytics::ConsentState::granted : analytics::ConsentState::denied;
    identity.termsVersion = user.acceptedPoliciesVersion.value_or(std::string());
    identity.attribution = attributionOf(response.attribution);
    return identity;
}

} // namespace ostrel
