import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HubState } from "../api/records";
import { StatePoller } from "./poller";

function hubState(fields: { phase?: string; productId?: string; hubUpdate?: string; manualPhase?: string } = {}): HubState
{
    return {
        products: [],
        operation: { productId: fields.productId ?? "", phase: fields.phase ?? "idle", error: "", errorKind: "unknown", errorHint: "", retryable: false },
        hubUpdate: fields.hubUpdate ?? "idle",
        manualUpdate: { required: false, headline: "", phase: fields.manualPhase ?? "idle", error: "" },
    };
}

// A hub whose answer the test sets, recording when each poll was made.
function scriptedHub()
{
    const hub = { answer: hubState(), times: [] as number[] };
    const fetch = async () => { hub.times.push(Date.now()); return hub.answer; };
    return { hub, fetch };
}

function gaps(times: number[]): number[]
{
    return times.slice(1).map((t, i) => t - times[i]);
}

describe("state polling", () =>
{
    beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(0); });
    afterEach(() => { vi.useRealTimers(); });

    it("polls every 2000 ms while nothing runs", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(6500);
        poller.stop();
        expect(hub.times).toEqual([0, 2000, 4000, 6000]);
    });

    const busyCases = [
        { name: "downloading", state: { productId: "velnik", phase: "downloading" } },
        { name: "verifying", state: { productId: "velnik", phase: "verifying" } },
        { name: "extracting", state: { productId: "velnik", phase: "extracting" } },
        { name: "installer downloading", state: { manualPhase: "downloading" } },
        { name: "installer launching", state: { manualPhase: "launching" } },
    ];
    it.each(busyCases)("polls every 300 ms while $name", async ({ state }) =>
    {
        const { hub, fetch } = scriptedHub();
        hub.answer = hubState(state);
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(1000);
        hub.answer = hubState({ phase: "failed", productId: "velnik" });
        await vi.advanceTimersByTimeAsync(5000);
        poller.stop();
        // 0, 300, 600, 900 fast; the answer at 1200 is failed, so the next comes 2000 ms later.
        expect(hub.times).toEqual([0, 300, 600, 900, 1200, 3200, 5200]);
    });

    it("polls fast after an install request until the pass shows up", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(100);
        poller.installRequested("velnik");
        await vi.advanceTimersByTimeAsync(1000);
        hub.answer = hubState({ productId: "velnik", phase: "failed" });
        await vi.advanceTimersByTimeAsync(4000);
        poller.stop();
        expect(hub.times).toEqual([0, 400, 700, 1000, 1300, 3300]);
    });

    it("stops waiting for an install that never shows up after 10 s", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(0);
        poller.installRequested("velnik");
        await vi.advanceTimersByTimeAsync(14_000);
        poller.stop();
        const waiting = hub.times.filter((t) => t <= 10_200);
        const after = hub.times.filter((t) => t >= 10_200);
        expect(gaps(waiting).every((gap) => gap === 300)).toBe(true);
        expect(waiting.at(-1)).toBe(10_200);
        expect(gaps(after)).toEqual([2000]);
    });

    it("after an update check waits 2500 ms, then polls every 600 ms until the check ends", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(500);
        hub.answer = hubState({ hubUpdate: "checking" });
        await poller.checkForUpdates(async () => {});
        await vi.advanceTimersByTimeAsync(2500 + 600 * 3 - 100);
        hub.answer = hubState({ hubUpdate: "idle" });
        await vi.advanceTimersByTimeAsync(5000);
        poller.stop();
        // First poll at 0; the check's reply at 500; then 3000, 3600, 4200, 4800 (idle), then the usual 2000.
        expect(hub.times).toEqual([0, 3000, 3600, 4200, 4800, 6800, 8800]);
    });

    it("gives up following an update check after 30 s", async () =>
    {
        const { hub, fetch } = scriptedHub();
        hub.answer = hubState({ hubUpdate: "checking" });
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(0);
        await poller.checkForUpdates(async () => {});
        await vi.advanceTimersByTimeAsync(40_000);
        poller.stop();
        const afterPause = hub.times.filter((t) => t >= 2500);
        expect(afterPause[0]).toBe(2500);
        expect(afterPause.filter((t) => t <= 32_500).every((t, i) => t === 2500 + 600 * i)).toBe(true);
        expect(gaps(hub.times.filter((t) => t > 32_500))).toEqual(expect.arrayContaining([2000]));
        expect(gaps(hub.times.filter((t) => t > 32_500)).every((gap) => gap === 2000)).toBe(true);
    });

    it("waits for the check's reply before its pause", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(0);
        let reply: () => void = () => {};
        const check = poller.checkForUpdates(() => new Promise<void>((resolve) => { reply = resolve; }));
        await vi.advanceTimersByTimeAsync(2500);
        reply();
        await check;
        await vi.advanceTimersByTimeAsync(2400);
        expect(hub.times).toEqual([0, 2000]);
        await vi.advanceTimersByTimeAsync(200);
        poller.stop();
        expect(hub.times).toEqual([0, 2000, 5000]);
    });

    it("waits 2500 ms after a catalogue refresh", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(1900);
        await poller.refreshCatalog(async () => {});
        await vi.advanceTimersByTimeAsync(5000);
        poller.stop();
        expect(hub.times).toEqual([0, 4400, 6400]);
    });

    it("keeps polling when a call fails, and never runs two at once", async () =>
    {
        let inFlight = 0;
        let most = 0;
        const times: number[] = [];
        const fetch = () => new Promise<HubState>((resolve, reject) =>
        {
            times.push(Date.now());
            inFlight += 1;
            most = Math.max(most, inFlight);
            setTimeout(() => { inFlight -= 1; times.length % 2 ? reject(new Error("gone")) : resolve(hubState({ phase: "downloading", productId: "a" })); }, 500);
        });
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        poller.installRequested("a");
        await vi.advanceTimersByTimeAsync(6000);
        poller.stop();
        expect(most).toBe(1);
        expect(times.length).toBeGreaterThan(4);
    });

    it("looks once at the fast rate when asked to", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(500);
        poller.pollSoon();
        await vi.advanceTimersByTimeAsync(3000);
        poller.stop();
        expect(hub.times).toEqual([0, 800, 2800]);
    });

    it("calls nothing after stop", async () =>
    {
        const { hub, fetch } = scriptedHub();
        const poller = new StatePoller(fetch, () => {});
        poller.start();
        await vi.advanceTimersByTimeAsync(100);
        poller.stop();
        poller.installRequested("velnik");
        await vi.advanceTimersByTimeAsync(10_000);
        expect(hub.times).toEqual([0]);
    });
});
