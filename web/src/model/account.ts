// The page's reading of the sign-in state and of the machine it runs on.
import type { AuthStatus, SessionUser } from "../api/records";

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
