import { describe, expect, it } from "vitest";
import type { MarketingMessage } from "../api/records";
import { contentOf, openedKey } from "./messages";

function message(type: string, templateName: string, content: unknown): MarketingMessage
{
    return {
        meta: { id: "m1", provider: "manual", context: "hub", type, templateName, priority: 1, expiry: null, raw: "" },
        content: typeof content === "string" ? content : JSON.stringify(content),
    };
}

const cta = { label: "Learn more", action: "openUrl", url: "https://example.test/x" };
const long = "x".repeat(513);

describe("template checks", () =>
{
    const cases: { name: string; message: MarketingMessage; drawn: boolean }[] = [
        { name: "overlay", message: message("Overlay", "test-overlay", { title: "T", copy: "C", cta }), drawn: true },
        { name: "overlay without cta", message: message("Overlay", "test-overlay", { title: "T", copy: "C" }), drawn: false },
        { name: "overlay with a cta string", message: message("Overlay", "test-overlay", { title: "T", copy: "C", cta: "go" }), drawn: false },
        { name: "overlay title too long", message: message("Overlay", "test-overlay", { title: long, copy: "C", cta }), drawn: false },
        { name: "overlay with empty texts", message: message("Overlay", "test-overlay", { title: "", copy: "", cta }), drawn: true },
        { name: "banner", message: message("PermaBanner", "test-banner", { message: "M", extra: 1 }), drawn: true },
        { name: "banner message a number", message: message("PermaBanner", "test-banner", { message: 5 }), drawn: false },
        { name: "toast", message: message("ToastBanner", "test-toast-banner", { message: "M", cta }), drawn: true },
        { name: "toast with dismiss", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { label: "OK", action: "dismiss" } }), drawn: true },
        { name: "toast with unknown action", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { label: "OK", action: "close" } }), drawn: false },
        { name: "url exactly the https prefix", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "https://" } }), drawn: false },
        { name: "url one past the https prefix", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "https://a" } }), drawn: true },
        { name: "url exactly the ostrel prefix", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "ostrel://" } }), drawn: false },
        { name: "url one past the ostrel prefix", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "ostrel://a" } }), drawn: true },
        { name: "plain http url", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "http://example.test" } }), drawn: false },
        { name: "upper-case https url", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "HTTPS://example.test" } }), drawn: false },
        { name: "javascript url", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, url: "javascript:alert(1)" } }), drawn: false },
        { name: "label of 513 bytes", message: message("ToastBanner", "test-toast-banner", { message: "M", cta: { ...cta, label: long } }), drawn: false },
        { name: "512 bytes of multi-byte text", message: message("PermaBanner", "test-banner", { message: "é".repeat(256) }), drawn: true },
        { name: "513 bytes of multi-byte text", message: message("PermaBanner", "test-banner", { message: "é".repeat(256) + "x" }), drawn: false },
        { name: "content not JSON", message: message("PermaBanner", "test-banner", "{message:"), drawn: false },
        { name: "content an array", message: message("PermaBanner", "test-banner", "[]"), drawn: false },
        { name: "template of another surface", message: message("ToastBanner", "test-banner", { message: "M", cta }), drawn: false },
        { name: "unknown template", message: message("PermaBanner", "promo", { message: "M" }), drawn: false },
    ];
    it.each(cases)("$name", ({ message: m, drawn }) =>
    {
        expect(contentOf(m) !== null).toBe(drawn);
    });

    it("keeps remote text as it came", () =>
    {
        const text = "<img src=x onerror=alert(1)> & more";
        expect(contentOf(message("PermaBanner", "test-banner", { message: text }))).toEqual({ surface: "PermaBanner", message: text });
    });

    it("a message counts as new again when its content changes", () =>
    {
        const first = message("PermaBanner", "test-banner", { message: "A" });
        const second = message("PermaBanner", "test-banner", { message: "B" });
        expect(openedKey(first)).not.toBe(openedKey(second));
        expect(openedKey(first)).toBe(openedKey({ ...first }));
    });
});
