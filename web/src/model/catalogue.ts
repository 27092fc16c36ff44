// What a catalogue card offers and shows, from the product's entry and the hub's running operation.
import type { HubOperation, HubProduct } from "../api/records";

export type CardAction = "install" | "update" | "open" | "repair" | "unavailable";

const runningPhases = ["downloading", "verifying", "extracting"];

export function isRunningPhase(phase: string): boolean
{
    return runningPhases.includes(phase);
}

export function cardActionFor(product: HubProduct): CardAction
{
    if (product.state !== "installed")
        return product.availableVersion === "" ? "unavailable" : "install";
    if (product.missingPlugins.length > 0)
        return "repair";
    if (product.availableVersion !== "" && product.availableVersion !== product.version)
        return "update";
    return "open";
}

// A refresh of the catalogue can help only when the product was not found or not allowed.
export type FailureAction = "checkForUpdates" | "retry";

export function failureActionFor(errorKind: string): FailureAction
{
    return errorKind === "notFound" || errorKind === "accessDenied" ? "checkForUpdates" : "retry";
}

export type CardActivity =
    | { kind: "none" }
    | { kind: "busy"; phase: string; label: string }
    | { kind: "failed"; error: string; hint: string; action: FailureAction };

const phaseLabels: Record<string, string> = {
    downloading: "Downloading…",
    verifying: "Verifying…",
    extracting: "Installing…",
};

export function cardActivityFor(product: HubProduct, operation: HubOperation): CardActivity
{
    if (operation.productId !== product.id)
        return { kind: "none" };
    if (isRunningPhase(operation.phase))
        return { kind: "busy", phase: operation.phase, label: phaseLabels[operation.phase] };
    if (operation.phase === "failed")
        return { kind: "failed", error: operation.error, hint: operation.errorHint, action: failureActionFor(operation.errorKind) };
    return { kind: "none" };
}

// Hero previews exist for these applications only; the hub looks the file up by this name.
const heroVideoWords = ["velnik", "harnet", "fendra", "jorvi", "zeltra"];

export function heroVideoFor(productId: string): string
{
    const word = productId.toLowerCase();
    return heroVideoWords.includes(word) ? `${word}.mp4` : "";
}

export function displayNameFor(productId: string): string
{
    return productId
        .split(/[-_ ]+/)
        .filter((part) => part !== "")
        .map((part) => part[0].toUpperCase() + part.slice(1))
        .join(" ");
}

export function formatSize(bytes: number): string
{
    if (!(bytes > 0))
        return "";
    const units = ["B", "KB", "MB", "GB", "TB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
        value /= 1000;
        unit += 1;
    }
    return `${value >= 100 || unit === 0 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`;
}

// The catalogue gives the date as text; a date it does not parse is shown as given.
export function formatDate(text: string): string
{
    const time = Date.parse(text);
    if (text === "" || Number.isNaN(time))
        return text;
    return new Date(time).toLocaleDateString("en-US", { year: "numeric", month: "short", day: "numeric", timeZone: "UTC" });
}

export type SortOrder = "name" | "recent";

export function sortProducts(products: HubProduct[], order: SortOrder): HubProduct[]
{
    const sorted = [...products];
    if (order === "name")
        sorted.sort((a, b) => displayNameFor(a.id).localeCompare(displayNameFor(b.id)));
    else
        sorted.sort((a, b) => (Date.parse(b.publishedAt) || 0) - (Date.parse(a.publishedAt) || 0));
    return sorted;
}
