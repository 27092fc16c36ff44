import { describe, expect, it } from "vitest";
import { authStatusOf, channelIsLocked, consentNotYetShown, needsPolicyConsent, osMajorIsUnsupported } from "./account";

describe("auth status words", () =>
{
    const cases = [
        ["Booting", "Booting"], ["Authenticating", "Authenticating"], ["SignedOut", "SignedOut"],
        ["Authenticated", "Authenticated"], ["RegistrationRequired", "RegistrationRequired"], ["Offline", "Offline"],
        ["", "Booting"], ["signedout", "Booting"], ["Expired", "Booting"],
    ];
    it.each(cases)("'%s' -> %s", (word, status) =>
    {
        expect(authStatusOf(word)).toBe(status);
    });
});

describe("operating-system notice", () =>
{
    const cases: [string, boolean][] = [
        ["12.0", false], ["11.7.10", true], ["", false], ["abc", false], ["10.15", true], ["14.2.1", false],
        ["9", true], ["12", false], [" 11.0", false], ["11a.0", false],
    ];
    it.each(cases)("'%s' -> %s", (version, notice) =>
    {
        expect(osMajorIsUnsupported(version)).toBe(notice);
    });
});

describe("channel sources", () =>
{
    const cases: [string, boolean][] = [["environment", true], ["manifestUrl", true], ["machine", false], ["baked", false], ["", false]];
    it.each(cases)("%s locked: %s", (source, locked) =>
    {
        expect(channelIsLocked(source)).toBe(locked);
    });
});

describe("policy consent", () =>
{
    const cases: [string, Parameters<typeof needsPolicyConsent>[0], boolean][] = [
        ["no user", null, false],
        ["never accepted (null)", { id: "u", handle: "h", acceptedPoliciesVersion: null }, true],
        ["never accepted (missing)", { id: "u", handle: "h" }, true],
        ["accepted nothing yet (empty)", { id: "u", handle: "h", acceptedPoliciesVersion: "" }, true],
        ["accepted", { id: "u", handle: "h", acceptedPoliciesVersion: "2026-01" }, false],
    ];
    it.each(cases)("%s", (_name, user, prompt) =>
    {
        expect(needsPolicyConsent(user)).toBe(prompt);
    });
});

describe("consent answers not yet shown", () =>
{
    const user = { id: "u", handle: "h", acceptedPoliciesVersion: "2026-01", marketingEmailsOptIn: true, doNotCollectAnalytics: false };
    const cases: [string, Parameters<typeof consentNotYetShown>[0], Parameters<typeof consentNotYetShown>[1], object][] = [
        ["nothing pending", {}, user, {}],
        ["shown answers go", { policies: true, marketing: true, analyticsOptOut: false }, user, {}],
        ["answers the session does not show stay", { marketing: false, analyticsOptOut: true }, user, { marketing: false, analyticsOptOut: true }],
        ["one shown, one not", { marketing: true, analyticsOptOut: true }, user, { analyticsOptOut: true }],
        ["policies not yet accepted", { policies: true }, { ...user, acceptedPoliciesVersion: null }, { policies: true }],
        ["a missing choice reads as off", { marketing: false, analyticsOptOut: false }, { id: "u", handle: "h" }, {}],
        ["a null choice reads as off", { marketing: true }, { ...user, marketingEmailsOptIn: null }, { marketing: true }],
        ["signed out", { marketing: false }, null, {}],
    ];
    it.each(cases)("%s", (_name, pending, sessionUser, left) =>
    {
        expect(consentNotYetShown(pending, sessionUser)).toEqual(left);
    });
});
