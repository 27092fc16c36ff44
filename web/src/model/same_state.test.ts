import { describe, expect, it } from "vitest";
import type { HubState } from "../api/records";
import { sameHubState } from "./same_state";

// Two products, one with a missing plug-in, and a pass that failed: every record holds values to change.
const replyText = JSON.stringify({
    products: [
        { id: "velnik", state: "installed", version: "2.1.0", availableVersion: "2.2.0", sizeBytes: 250000000,
            publishedAt: "2026-01-10T00:00:00Z", missingPlugins: ["Velnik Bridge", "Velnik Audio"] },
        { id: "harnet", state: "notInstalled", version: "", availableVersion: "1.4.2", sizeBytes: 812000000,
            publishedAt: "2026-05-02T00:00:00Z", missingPlugins: [] },
    ],
    operation: { productId: "harnet", phase: "failed", error: "Disk full", errorKind: "diskFull",
        errorHint: "Free some space.", retryable: true },
    hubUpdate: "idle",
    manualUpdate: { required: true, headline: "Update Ostrel", phase: "downloading", error: "" },
});
const reply = (): HubState => JSON.parse(replyText);

describe("same hub state", () =>
{
    it("two parses of one reply are the same, whatever the key order", () =>
    {
        const reordered = reply();
        reordered.products[0] = Object.fromEntries(Object.entries(reordered.products[0]).reverse()) as never;
        expect(sameHubState(reply(), reply())).toBe(true);
        expect(sameHubState(reply(), reordered)).toBe(true);
    });

    const changes: [string, (state: HubState) => void][] = [
        ["product id", (s) => { s.products[1].id = "fendra"; }],
        ["product state", (s) => { s.products[1].state = "installed"; }],
        ["installed version", (s) => { s.products[0].version = "2.2.0"; }],
        ["available version", (s) => { s.products[1].availableVersion = "1.4.3"; }],
        ["size", (s) => { s.products[1].sizeBytes += 1; }],
        ["size as text", (s) => { (s.products[1] as { sizeBytes: unknown }).sizeBytes = "812000000"; }],
        ["publication date", (s) => { s.products[0].publishedAt = "2026-01-11T00:00:00Z"; }],
        ["a missing plug-in renamed", (s) => { s.products[0].missingPlugins[1] = "Velnik Video"; }],
        ["a missing plug-in found", (s) => { s.products[0].missingPlugins.pop(); }],
        ["a plug-in goes missing", (s) => { s.products[1].missingPlugins.push("Harnet Bridge"); }],
        ["a product added", (s) => { s.products.push({ ...s.products[1], id: "jorvi" }); }],
        ["a product removed", (s) => { s.products.pop(); }],
        ["products in another order", (s) => { s.products.reverse(); }],
        ["no products", (s) => { (s as { products: unknown }).products = null; }],
        ["operation product", (s) => { s.operation.productId = "velnik"; }],
        ["operation phase", (s) => { s.operation.phase = "idle"; }],
        ["operation error", (s) => { s.operation.error = "Disk full again"; }],
        ["operation error kind", (s) => { s.operation.errorKind = "filesystem"; }],
        ["operation hint", (s) => { s.operation.errorHint = ""; }],
        ["operation retryable", (s) => { s.operation.retryable = false; }],
        ["no operation", (s) => { (s as { operation: unknown }).operation = null; }],
        ["hub update", (s) => { s.hubUpdate = "checking"; }],
        ["manual update required", (s) => { s.manualUpdate.required = false; }],
        ["manual update headline", (s) => { s.manualUpdate.headline = ""; }],
        ["manual update phase", (s) => { s.manualUpdate.phase = "launching"; }],
        ["manual update error", (s) => { s.manualUpdate.error = "Offline"; }],
    ];
    it.each(changes)("a changed %s is not the same", (_name, change) =>
    {
        const changed = reply();
        change(changed);
        expect(sameHubState(reply(), changed)).toBe(false);
        expect(sameHubState(changed, reply())).toBe(false);
    });

    it("no state yet differs from any state", () =>
    {
        expect(sameHubState(null, reply())).toBe(false);
        expect(sameHubState(reply(), null)).toBe(false);
        expect(sameHubState(null, null)).toBe(true);
    });

    it("keys the page does not read do not count", () =>
    {
        const extended = reply() as HubState & { servedAt?: string };
        extended.servedAt = "2026-12-17T01:00:00Z";
        (extended.products[0] as { rating?: number }).rating = 4;
        expect(sameHubState(reply(), extended)).toBe(true);
    });
});
