import { describe, expect, it } from "vitest";
import type { HubOperation, HubProduct } from "../api/records";
import { cardActionFor, cardActivityFor, failureActionFor, formatSize, heroVideoFor } from "./catalogue";

function product(fields: Partial<HubProduct>): HubProduct
{
    return { id: "velnik", state: "notInstalled", version: "1.0", availableVersion: "1.0", sizeBytes: 0, publishedAt: "", missingPlugins: [], ...fields };
}

function operation(fields: Partial<HubOperation>): HubOperation
{
    return { productId: "", phase: "idle", error: "", errorKind: "unknown", errorHint: "", retryable: false, ...fields };
}

describe("card action", () =>
{
    const cases: { name: string; product: Partial<HubProduct>; action: string }[] = [
        { name: "not installed", product: {}, action: "install" },
        { name: "not installed, no variant for this machine", product: { version: "", availableVersion: "" }, action: "unavailable" },
        { name: "installed, same version", product: { state: "installed" }, action: "open" },
        { name: "installed, newer version", product: { state: "installed", version: "1.0", availableVersion: "1.1" }, action: "update" },
        { name: "installed, no variant any more", product: { state: "installed", availableVersion: "" }, action: "open" },
        { name: "installed, plug-in missing", product: { state: "installed", missingPlugins: ["Bridge"] }, action: "repair" },
        { name: "plug-in missing wins over an update", product: { state: "installed", availableVersion: "2.0", missingPlugins: ["Bridge"] }, action: "repair" },
        { name: "a state word the page does not know", product: { state: "Installed" }, action: "install" },
    ];
    it.each(cases)("$name", ({ product: fields, action }) =>
    {
        expect(cardActionFor(product(fields))).toBe(action);
    });
});

describe("failure action", () =>
{
    const cases = [
        ["notFound", "checkForUpdates"], ["accessDenied", "checkForUpdates"], ["offline", "retry"],
        ["networkTransient", "retry"], ["timeout", "retry"], ["serverError", "retry"], ["tlsError", "retry"],
        ["diskFull", "retry"], ["filesystem", "retry"], ["cancelled", "retry"], ["unknown", "retry"], ["stalled", "retry"],
        ["NotFound", "retry"],
    ];
    it.each(cases)("%s -> %s", (kind, action) =>
    {
        expect(failureActionFor(kind)).toBe(action);
    });
});

describe("card activity", () =>
{
    it.each(["downloading", "verifying", "extracting"])("%s shows as progress on its own card only", (phase) =>
    {
        const op = operation({ productId: "velnik", phase });
        expect(cardActivityFor(product({}), op)).toMatchObject({ kind: "busy", phase });
        expect(cardActivityFor(product({ id: "harnet" }), op)).toEqual({ kind: "none" });
    });

    it("a failure carries its headline, hint and action", () =>
    {
        const op = operation({ productId: "velnik", phase: "failed", error: "Download failed", errorKind: "accessDenied", errorHint: "Sign in again." });
        expect(cardActivityFor(product({}), op)).toEqual({ kind: "failed", error: "Download failed", hint: "Sign in again.", action: "checkForUpdates" });
    });

    it("an idle operation or an unknown phase shows nothing", () =>
    {
        expect(cardActivityFor(product({}), operation({ productId: "velnik" }))).toEqual({ kind: "none" });
        expect(cardActivityFor(product({}), operation({ productId: "velnik", phase: "paused" }))).toEqual({ kind: "none" });
    });
});

describe("hero video", () =>
{
    const cases = [["velnik", "velnik.mp4"], ["Zeltra", "zeltra.mp4"], ["quell-farrow", ""], ["", ""], ["velnik.mp4", ""]];
    it.each(cases)("%s -> '%s'", (id, video) =>
    {
        expect(heroVideoFor(id)).toBe(video);
    });
});

describe("size", () =>
{
    const cases: [number, string][] = [[0, ""], [-5, ""], [999, "999 B"], [1500, "1.5 KB"], [250_000_000, "250 MB"], [1_234_000_000, "1.2 GB"]];
    it.each(cases)("%d bytes -> '%s'", (bytes, text) =>
    {
        expect(formatSize(bytes)).toBe(text);
    });
});
