// In-app messages: which of them the page can draw, and the content each surface needs. Content is remote
// text; it is checked here and drawn only as text.
import type { MarketingMessage } from "../api/records";

const maxTextBytes = 512;
const encoder = new TextEncoder();

type Json = unknown;

function isObject(value: Json): value is Record<string, Json>
{
    return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isShortText(value: Json): value is string
{
    return typeof value === "string" && encoder.encode(value).length <= maxTextBytes;
}

export interface CallToAction { label: string; action: "dismiss" | "openUrl"; url: string }

function callToActionOf(value: Json): CallToAction | null
{
    if (!isObject(value) || !isShortText(value.label))
        return null;
    if (value.action === "dismiss")
        return { label: value.label, action: "dismiss", url: "" };
    if (value.action !== "openUrl" || !isShortText(value.url))
        return null;
    const url = value.url;
    const allowed = (url.startsWith("https://") && url.length >= 9) || (url.startsWith("ostrel://") && url.length >= 10);
    return allowed ? { label: value.label, action: "openUrl", url } : null;
}

export type MessageContent =
    | { surface: "Overlay"; title: string; copy: string; cta: CallToAction }
    | { surface: "PermaBanner"; message: string }
    | { surface: "ToastBanner"; message: string; cta: CallToAction };

const templates: Record<string, string> = {
    "test-overlay": "Overlay",
    "test-banner": "PermaBanner",
    "test-toast-banner": "ToastBanner",
};

// The content the message's template asks for, or null when the message cannot be drawn: an unknown
// template, a template of another surface, or content that fails the template's check.
export function contentOf(message: MarketingMessage): MessageContent | null
{
    const surface = templates[message.meta.templateName];
    if (surface === undefined || surface !== message.meta.type)
        return null;
    let content: Json;
    try {
        content = JSON.parse(message.content);
    } catch {
        return null;
    }
    if (!isObject(content))
        return null;
    if (surface === "Overlay") {
        const cta = callToActionOf(content.cta);
        if (!isShortText(content.title) || !isShortText(content.copy) || cta === null)
            return null;
        return { surface, title: content.title, copy: content.copy, cta };
    }
    if (!isShortText(content.message))
        return null;
    if (surface === "PermaBanner")
        return { surface, message: content.message };
    const cta = callToActionOf(content.cta);
    return cta === null ? null : { surface: "ToastBanner", message: content.message, cta };
}

// The key under which a shown message counts as opened: the same message with new content opens again.
export function openedKey(message: MarketingMessage): string
{
    return `${message.meta.id}\u0000${message.content}`;
}
