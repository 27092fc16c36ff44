// The page's reading of the sign-in state and of the machine it runs on.
import type { AuthStatus, ConsentUpdates, SessionUser } from "../api/records";

const statuses: AuthStatus[] = ["Booting", "Authenticating", "SignedOut", "Authenticated", "RegistrationRequired", "Offline"];

// An empty word means the hub has not decided yet; a word the page does not know is treated the same way
// rather than guessed at.
export function authStatusOf(word: string): AuthStatus
{
    return (statuses as string[]).includes(word) ? (word as AuthStatus) : "Booting";
}

export function needsPolicyConsent(user: SessionUser | null): boolean
{
    return user !== null && (user.acceptedPoliciesVersion ?? "") === "";
}

// The consent answers a session does not show yet. Until it does, the page shows the answer given: a state
// can come between a consent's reply and the session it refreshed (a token's renewal publishes the session as
// it was). Without a user nothing is kept.
export function consentNotYetShown(pending: ConsentUpdates, user: SessionUser | null | undefined): ConsentUpdates
{
    if (!user)
        return {};
    const left: ConsentUpdates = {};
    if (pending.policies !== undefined && !(pending.policies && !needsPolicyConsent(user)))
        left.policies = pending.policies;
    if (pending.marketing !== undefined && pending.marketing !== (user.marketingEmailsOptIn === true))
        left.marketing = pending.marketing;
    if (pending.analyticsOptOut !== undefined && pending.analyticsOptOut !== (user.doNotCollectAnalytics === true))
        left.analyticsOptOut = pending.analyticsOptOut;
    return left;
}

// The number before the first "." is the major version; a version the page cannot read raises no notice.
export function osMajorIsUnsupported(osVersion: string): boolean
{
    const major = osVersion.split(".")[0];
    if (!/^\d+$/.test(major))
        return false;
    return Number(major) < 12;
}

export function channelIsLocked(source: string): boolean
{
    return source === "environment" || source === "manifestUrl";
}

export function channelLockNote(source: string): string
{
    if (source === "environment")
        return "The channel is set by OSTREL_HUB_CHANNEL for this session.";
    if (source === "manifestUrl")
        return "The channel is set by OSTREL_HUB_MANIFEST_URL for this session.";
    return "";
}
