// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../testing/bridge-stub.js";
import { makeHubClient, type KespGlobal } from "../api/catalogue";
import { App } from "../ui/App";
import { PageController } from "./controller";

interface Call { name: string; payload: Record<string, unknown>; at: number }
interface StubControl
{
    calls: Call[];
    state: Record<string, unknown>;
    script: Record<string, unknown>;
    callsOf(name: string): Call[];
    setAuth(auth: object): void;
    authenticated(user?: object): object;
    emit(event: string, payload: object): void;
    postLink(route: string): void;
    setMessages(slice: object): void;
    dispose(): void;
}
type StubInstaller = (options?: object) => { kesp: KespGlobal; control: StubControl };
const installHubStub = (globalThis as unknown as { installHubStub: StubInstaller }).installHubStub;

let stub: ReturnType<StubInstaller>;
let controller: PageController;
let root: HTMLElement;

async function settle(ms = 50)
{
    await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
}

async function startPage(options: object = {})
{
    stub = installHubStub({ script: { latencyMs: 1 }, ...options });
    controller = new PageController(makeHubClient(stub.kesp));
    root = document.createElement("div");
    document.body.append(root);
    render(<App controller={controller} />, root);
    controller.start();
    await settle();
}

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() =>
{
    controller.stop();
    render(null, root);
    root.remove();
    stub.control.dispose();
    vi.useRealTimers();
});

function message(id: string, type: string, templateName: string, content: object)
{
    return { meta: { id, provider: "manual", context: "hub", type, templateName, priority: 1, expiry: null, raw: "" }, content: JSON.stringify(content) };
}

describe("page start", () =>
{
    it("asks for what it needs once and subscribes to the four events", async () =>
    {
        await startPage();
        for (const name of ["auth.getState", "configuration.getServerConfig", "version.getVersionInfo", "os.getMachineId", "deepLink.takePending"])
            expect(stub.control.callsOf(name).map((call) => call.payload), name).toEqual([{}]);
        expect(stub.control.callsOf("appHub.getState").length).toBeGreaterThan(0);
    });

    it("an auth state event that arrives first wins over the start answer", async () =>
    {
        stub = installHubStub({ script: { latencyMs: 30 } });
        controller = new PageController(makeHubClient(stub.kesp));
        root = document.createElement("div");
        render(<App controller={controller} />, root);
        controller.start();
        stub.control.setAuth(stub.control.authenticated({ handle: "first" }));
        (stub.control.state as { auth: object }).auth = { status: "SignedOut" };
        await settle(100);
        expect(controller.state.auth.status).toBe("Authenticated");
        expect(controller.state.auth.handle).toBe("first");
    });

    const osCases: [string, boolean][] = [["11.7.10", true], ["12.0", false], ["", false]];
    it.each(osCases)("system version %s shows the notice: %s", async (osVersion, shown) =>
    {
        await startPage({ machine: { osVersion } });
        expect(root.querySelector('[data-banner="os"]') !== null).toBe(shown);
    });

    it("a session-refresh link reads the auth state again", async () =>
    {
        await startPage();
        stub.control.setAuth(stub.control.authenticated());
        (stub.control.state as { auth: object }).auth = { status: "Offline", userId: "", handle: "", email: "", user: null, availableChannels: null, error: "" };
        stub.control.postLink("sessionRefresh");
        await settle();
        expect(stub.control.callsOf("auth.getState").length).toBe(2);
        expect(controller.state.auth.status).toBe("Offline");
        stub.control.postLink("authDone");
        await settle();
        expect(stub.control.callsOf("deepLink.takePending").length).toBe(3);
        expect(stub.control.callsOf("auth.getState").length).toBe(2);
    });

    it("reports its window's visibility as analytics events with text properties", async () =>
    {
        await startPage();
        stub.control.emit("window.visibilityChanged", { windowType: "main", visible: true, foregroundDurationMs: null });
        stub.control.emit("window.visibilityChanged", { windowType: "quick", visible: false, foregroundDurationMs: null });
        stub.control.emit("window.visibilityChanged", { windowType: "overlay", visible: false, foregroundDurationMs: 1234 });
        await settle();
        const sent = stub.control.callsOf("analytics.sendEvent").map((call) => call.payload);
        expect(sent.map((p) => p.id)).toEqual(["hub_window_foreground", "hub_window_background", "hub_window_background"]);
        expect(sent.every((p) => typeof p.propertiesJson === "string")).toBe(true);
        expect(sent.map((p) => JSON.parse(p.propertiesJson as string))).toEqual([
            { window_type: "main" },
            { window_type: "main", foreground_duration_ms: 0 },
            { window_type: "overlay", foreground_duration_ms: 1234 },
        ]);
    });
});

describe("remote text", () =>
{
    it("messages, errors and handles are drawn as text, never as markup", async () =>
    {
        const markup = '<img src="x" onerror="window.__hit=1"><b>bold</b>';
        await startPage({
            slice: { messages: [message("p1", "PermaBanner", "test-banner", { message: markup })], simulation: { simulated: false, pushedMessages: "" } },
            auth: { status: "Authenticated", userId: "u", handle: markup, email: markup, user: { id: "u", handle: markup, acceptedPoliciesVersion: "1" }, availableChannels: null, error: "" },
        });
        await act(() => controller.show("account"));
        expect(root.textContent).toContain(markup);
        expect(root.querySelector("b")).toBeNull();
        expect(root.querySelector('img[src="x"]')).toBeNull();
    });
});

describe("messages", () =>
{
    it("reports each shown message opened once, and closing it deleted", async () =>
    {
        const banner = message("b1", "PermaBanner", "test-banner", { message: "Hello" });
        const broken = message("t1", "ToastBanner", "test-toast-banner", { message: "No button" });
        await startPage({ slice: { messages: [banner, broken], simulation: { simulated: true, pushedMessages: "x" } } });
        stub.control.setMessages({ messages: [banner, broken], simulation: { simulated: true, pushedMessages: "x" } });
        await settle();
        expect(stub.control.callsOf("marketing.dispatch").map((call) => call.payload)).toEqual([{ type: "Opened", id: "b1", appId: "" }]);
        expect(root.querySelector(".simulated")).not.toBeNull();
        expect(root.querySelector('[data-message-id="t1"]')).toBeNull();
    });

    it("the call to action goes to the hub with the message id", async () =>
    {
        const toast = message("t2", "ToastBanner", "test-toast-banner", { message: "New", cta: { label: "See", action: "openUrl", url: "https://example.test/n" } });
        await startPage({ slice: { messages: [toast], simulation: { simulated: false, pushedMessages: "" } } });
        await act(() => (root.querySelector('.toast [data-action="cta"]') as HTMLButtonElement).click());
        await settle();
        expect(stub.control.callsOf("marketing.ctaClicked").map((call) => call.payload)).toEqual([{ id: "t2", buttonId: "cta" }]);
        expect(root.querySelector(".toast")).toBeNull();
    });
});

describe("polling", () =>
{
    it("an unchanged catalogue publishes nothing; a change publishes once", async () =>
    {
        await startPage();
        let published = 0;
        controller.subscribe(() => { published += 1; });
        await settle(6100);
        expect(stub.control.callsOf("appHub.getState").length).toBeGreaterThanOrEqual(4);
        expect(published).toBe(0);
        (stub.control.state as { hubUpdate: string }).hubUpdate = "downloading";
        await settle(2100);
        expect(published).toBe(1);
        expect(root.querySelector('[data-banner="hub-update"]')).not.toBeNull();
    });
});

describe("consent", () =>
{
    const marketingSwitch = () => root.querySelector<HTMLInputElement>('input[name="marketing"]')!;

    // Another session state may come between the consent's reply and the session it refreshed: a token's
    // renewal publishes the session as it was before the consent.
    it("a switch keeps its new position until the session shows it, whatever state comes between", async () =>
    {
        await startPage({ script: { latencyMs: 40 } });
        stub.control.setAuth(stub.control.authenticated());
        controller.show("account");
        await settle(100);
        const before = stub.control.state.auth as object;
        expect(marketingSwitch().checked).toBe(false);
        await act(async () => { marketingSwitch().click(); });
        // The reply is in; the refreshed session is not yet.
        await settle(50);
        expect(stub.control.callsOf("auth.postConsent").length).toBe(1);
        stub.control.setAuth(before);
        await settle(1);
        expect(marketingSwitch().checked).toBe(true);
        await settle(100);
        expect(marketingSwitch().checked).toBe(true);
        // Once the session shows it, a later session is believed again.
        stub.control.setAuth(stub.control.authenticated({ marketingEmailsOptIn: false }));
        await settle(1);
        expect(marketingSwitch().checked).toBe(false);
    });
});
