// The built page in Chromium, served by `vite preview` on a free loopback port, with the scripted hub
// stand-in behind window.kesp. Each test opens its own page; the stand-in records every call and its time.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { preview } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = process.env.OSTREL_WEB_PAGE_DIR;
const screenshotDir = process.env.OSTREL_WEB_SCREENSHOT_DIR;
const stubPath = join(here, "bridge-stub.js");
// A loaded CI machine runs several browsers at once; every wait is for a condition, with room to spare.
const waitMs = 60_000;

let server;
let context;
let profile;
let baseUrl;

before(async () =>
{
    server = await preview({
        root: join(here, ".."), configFile: false, logLevel: "silent",
        build: { outDir: pageDir },
        preview: { host: "127.0.0.1", port: 0, strictPort: true, open: false },
    });
    baseUrl = `http://127.0.0.1:${server.httpServer.address().port}/`;
    profile = mkdtempSync(join(tmpdir(), "ostrel-web-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
        executablePath: "/usr/bin/chromium",
        headless: true,
        viewport: { width: 1088, height: 688 },
        timeout: waitMs,
        args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    context.setDefaultTimeout(waitMs);
});

after(async () =>
{
    await context?.close();
    await server?.close();
    if (profile)
        rmSync(profile, { recursive: true, force: true });
});

async function openPage(options = {})
{
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    // The browser asks for a favicon the page does not have; any other missing file is a fault.
    page.on("console", (message) =>
    {
        if (message.type() === "error" && !message.text().startsWith("Failed to load resource"))
            problems.push(message.text());
    });
    page.on("response", (response) =>
    {
        if (response.status() >= 400 && !response.url().endsWith("/favicon.ico"))
            problems.push(`${response.status()} ${response.url()}`);
    });
    await page.addInitScript(`window.__hubStubOptions = ${JSON.stringify(options)};`);
    await page.addInitScript({ path: stubPath });
    await page.goto(baseUrl);
    await page.locator(".cards, .placeholder").first().waitFor();
    page.problems = problems;
    return page;
}

const calls = (page, name) => page.evaluate((n) => window.__stub.callsOf(n), name);
const allCalls = (page) => page.evaluate(() => window.__stub.calls);

async function waitForCalls(page, name, count = 1)
{
    await page.waitForFunction(([n, c]) => window.__stub.callsOf(n).length >= c, [name, count]);
    return calls(page, name);
}

async function shoot(page, name)
{
    if (!screenshotDir)
        return;
    mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

function card(page, id)
{
    return page.locator(`.card[data-product="${id}"]`);
}

function gaps(times)
{
    return times.slice(1).map((t, i) => t - times[i]);
}

function median(values)
{
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

describe("catalogue", () =>
{
    test("install, progress, installed, then Open with ripple and hero video", async () =>
    {
        const page = await openPage({ script: { phaseMs: 700 } });
        await shoot(page, "catalogue");
        const harnet = card(page, "harnet");
        await harnet.locator('[data-action="install"]').click();
        await harnet.locator(".progress").waitFor();
        await shoot(page, "busy");
        await harnet.locator('[data-action="open"]').waitFor();
        assert.deepEqual((await calls(page, "appHub.installProduct")).map((c) => c.payload), [{ id: "harnet" }]);

        // While the pass ran the page polled fast; before it, slowly.
        const install = (await calls(page, "appHub.installProduct"))[0].at;
        const polls = (await calls(page, "appHub.getState")).map((c) => c.at);
        const during = gaps(polls.filter((t) => t >= install));
        assert.ok(during.length >= 4, `polled ${during.length + 1} times during the pass`);
        assert.ok(during.every((gap) => gap >= 290), `no poll closer than 300 ms: ${during}`);
        assert.ok(median(during) < 1000, `fast polling while the pass runs: ${during}`);
        const before = gaps(polls.filter((t) => t < install));
        assert.ok(before.every((gap) => gap >= 1990), `slow polling while idle: ${before}`);

        await harnet.hover();
        const videos = await waitForCalls(page, "launcher.setHeroVideo");
        assert.deepEqual(videos.at(-1).payload, { video: "harnet.mp4" });
        await page.mouse.move(1080, 680);
        await page.waitForFunction(() => window.__stub.callsOf("launcher.setHeroVideo").at(-1).payload.video === "");

        const icon = await harnet.locator(".icon").boundingBox();
        await harnet.locator('[data-action="open"]').click();
        const [ripple] = await waitForCalls(page, "launcher.ripple");
        assert.ok(Math.abs(ripple.payload.x - (icon.x + icon.width / 2) / 1088) < 1e-6, JSON.stringify(ripple.payload));
        assert.ok(Math.abs(ripple.payload.y - (icon.y + icon.height / 2) / 688) < 1e-6, JSON.stringify(ripple.payload));
        const [open] = await waitForCalls(page, "appHub.openProduct");
        assert.deepEqual(open.payload, { id: "harnet" });
        const names = (await allCalls(page)).map((c) => c.name);
        assert.ok(names.indexOf("launcher.ripple") < names.indexOf("appHub.openProduct"));
        assert.deepEqual(page.problems, []);
        await page.close();
    });

    const failures = [
        { kind: "offline", button: "retry", command: "appHub.installProduct" },
        { kind: "accessDenied", button: "refresh", command: "appHub.refreshCatalog" },
    ];
    for (const failure of failures) {
        test(`a failed install (${failure.kind}) shows its hint and offers ${failure.button}`, async () =>
        {
            const page = await openPage({
                script: {
                    phaseMs: 200,
                    installFailures: { harnet: { error: "The download stopped", errorKind: failure.kind, errorHint: "Check your connection, then retry.", retryable: true } },
                },
            });
            const harnet = card(page, "harnet");
            await harnet.locator('[data-action="install"]').click();
            await harnet.locator(".failure-error", { hasText: "The download stopped" }).waitFor();
            await harnet.locator(".failure-hint", { hasText: "Check your connection, then retry." }).waitFor();
            await shoot(page, `failed-${failure.kind}`);
            const before = (await calls(page, failure.command)).length;
            await harnet.locator(`[data-action="${failure.button}"]`).click();
            const after = await waitForCalls(page, failure.command, before + 1);
            if (failure.command === "appHub.refreshCatalog") {
                // The hub needs its pause after a refresh before it is asked again.
                await page.waitForFunction((t) => window.__stub.callsOf("appHub.getState").some((c) => c.at > t), after.at(-1).at);
                const next = (await calls(page, "appHub.getState")).find((c) => c.at > after.at(-1).at);
                assert.ok(next.at - after.at(-1).at >= 2490, `next poll ${next.at - after.at(-1).at} ms after the refresh`);
            }
            await page.close();
        });
    }

    test("Check for updates waits for the reply and the pause, then follows the check", async () =>
    {
        const page = await openPage({ script: { updateCheckMs: 4000 } });
        await page.locator("button", { hasText: "Check for updates" }).click();
        await page.locator('[data-banner="hub-update"]').waitFor();
        await page.locator('[data-banner="hub-update"]').waitFor({ state: "detached" });
        const [check] = await calls(page, "appHub.checkForUpdates");
        const after = (await calls(page, "appHub.getState")).map((c) => c.at).filter((t) => t > check.at);
        assert.ok(after[0] - check.at >= 2500, `first poll ${after[0] - check.at} ms after the check`);
        const following = gaps(after.filter((t) => t <= check.at + 4000 + 1000));
        assert.ok(following.every((gap) => gap >= 590), `${following}`);
        await page.close();
    });

    test("the manual update runs, shows its phases and its error", async () =>
    {
        const page = await openPage({ script: { phaseMs: 600, installerUpdateError: "The downloaded installer failed verification" } });
        await page.evaluate(() => window.__stub.setManualUpdate({ required: true, headline: "Ostrel 3 is here", phase: "idle" }));
        const banner = page.locator('[data-banner="manual-update"]');
        await banner.locator("strong", { hasText: "Ostrel 3 is here" }).waitFor();
        await banner.locator("button", { hasText: "Install update" }).click();
        await banner.locator("span", { hasText: "Downloading the installer…" }).waitFor();
        await banner.locator(".error-text", { hasText: "The downloaded installer failed verification" }).waitFor();
        await banner.locator("button", { hasText: "Try again" }).waitFor();
        assert.equal((await calls(page, "appHub.runInstallerUpdate")).length, 1);
        await page.close();
    });
});

describe("account", () =>
{
    test("sign in, cancel, registration with the handle check, consent and sign out", async () =>
    {
        const page = await openPage();
        await page.locator(".tab", { hasText: "Account" }).click();
        await page.locator("button", { hasText: "Sign in" }).click();
        await page.locator("text=Continue in your browser").waitFor();
        assert.deepEqual((await calls(page, "auth.start")).map((c) => c.payload), [{ appOrigin: "https://api.example.test" }]);
        await page.locator("button", { hasText: "Cancel" }).click();
        await waitForCalls(page, "auth.cancel");
        await page.locator("button", { hasText: "Sign in" }).waitFor();

        await page.evaluate(() => window.__stub.setAuth({ status: "RegistrationRequired", email: "new@example.test" }));
        const handle = page.locator('input[name="handle"]');
        await handle.fill("taken");
        await page.locator('[data-check="taken"]').waitFor();
        await handle.fill("mira2");
        await page.locator('[data-check="available"]').waitFor();
        const checked = (await calls(page, "auth.checkHandle")).map((c) => c.payload.handle);
        assert.equal(checked.at(-1), "mira2");
        await page.locator("button", { hasText: "Create account" }).click();
        assert.deepEqual((await waitForCalls(page, "auth.registerAccount")).map((c) => c.payload), [{ handle: "mira2" }]);

        await page.locator('[data-panel="policies"]').waitFor();
        await page.locator('[data-panel="policies"] button', { hasText: "Accept" }).click();
        const [policies] = await waitForCalls(page, "auth.postConsent");
        assert.deepEqual(policies.payload.updates, { policies: true });
        assert.equal(typeof policies.payload.uiSurface, "string");
        assert.equal(typeof policies.payload.uiElement, "string");
        await page.locator('[data-panel="consent"]').waitFor();
        await page.locator('input[name="marketing"]').check();
        const consent = await waitForCalls(page, "auth.postConsent", 2);
        assert.deepEqual(consent[1].payload.updates, { marketing: true });
        await page.locator('[data-field="handle"]', { hasText: "mira2" }).waitFor();
        await shoot(page, "signed-in");

        await page.locator("button", { hasText: "Sign out" }).click();
        await waitForCalls(page, "auth.signOut");
        await page.locator("button", { hasText: "Sign in" }).waitFor();
        await page.close();
    });

    test("a handle typed at 20 ms a key keeps every key while checks answer late and polls run", async () =>
    {
        const cases = [
            { name: "checks answer late", script: { handleCheckMs: 700 } },
            { name: "checks answer between keys", script: { handleCheckMs: 10 } },
            { name: "everything answers late", script: { handleCheckMs: 900, latencyMs: 300 } },
        ];
        for (const c of cases) {
            const page = await openPage({ script: c.script, auth: { status: "RegistrationRequired", userId: "u1", handle: "",
                email: "new@example.test", user: null, availableChannels: null, error: "" } });
            await page.locator(".tab", { hasText: "Account" }).click();
            const handle = page.locator('input[name="handle"]');
            await handle.click();
            // A pause lets a check start; the keys after it are typed while that check is out.
            await handle.pressSequentially("newcomer", { delay: 20 });
            await page.waitForTimeout(300);
            await handle.pressSequentially("4-abcdefghijkl", { delay: 20 });
            await page.waitForTimeout(300);
            await handle.pressSequentially("mno", { delay: 20 });
            assert.equal(await handle.inputValue(), "newcomer4-abcdefghijklmno", c.name);
            await page.locator('[data-check="available"]').waitFor();
            assert.equal(await handle.inputValue(), "newcomer4-abcdefghijklmno", c.name);
            const checked = (await calls(page, "auth.checkHandle")).map((call) => call.payload.handle);
            assert.equal(checked.at(-1), "newcomer4-abcdefghijklmno", c.name);
            assert.deepEqual(page.problems, [], c.name);
            await page.close();
        }
    });

    test("a sign-in the hub cannot start shows its error", async () =>
    {
        const page = await openPage({ script: { authStartError: "Failed to bind callback server" } });
        await page.locator(".tab", { hasText: "Account" }).click();
        await page.locator("button", { hasText: "Sign in" }).click();
        await page.locator(".error-text", { hasText: "Failed to bind callback server" }).waitFor();
        await page.close();
    });

    test("a session-refresh link makes the page read the sign-in state again", async () =>
    {
        const page = await openPage();
        await page.evaluate(() => { window.__stub.state.auth = window.__stub.authenticated({ handle: "linked" }); });
        await page.evaluate(() => window.__stub.postLink("sessionRefresh"));
        await page.locator(".tab", { hasText: "linked" }).waitFor();
        assert.equal((await calls(page, "auth.getState")).length, 2);
        assert.equal((await calls(page, "deepLink.takePending")).length, 2);
        await page.close();
    });

    test("a channel change refused, then accepted", async () =>
    {
        const refusal = "Ostrel is updating. Switch channels once it restarts.";
        const page = await openPage({ script: { channelRefusal: refusal } });
        await page.locator(".tab", { hasText: "Account" }).click();
        const select = page.locator('select[name="channel"]');
        await select.selectOption("beta");
        await page.locator('[data-note="channel-error"]', { hasText: refusal }).waitFor();
        assert.equal(await select.inputValue(), "stable");
        await page.evaluate(() => { window.__stub.script.channelRefusal = ""; });
        await select.selectOption("beta");
        await page.locator('[data-note="channel-restarting"]', { hasText: "Restarting…" }).waitFor();
        assert.deepEqual((await calls(page, "appHub.setChannel")).map((c) => c.payload), [{ channel: "beta" }, { channel: "beta" }]);
        await page.close();
    });

    test("a channel fixed by the environment cannot be changed", async () =>
    {
        const page = await openPage({ channel: { channel: "nightly", source: "environment", options: ["stable", "beta", "nightly"] } });
        await page.locator(".tab", { hasText: "Account" }).click();
        await page.locator('[data-note="channel-locked"]').waitFor();
        assert.equal(await page.locator('select[name="channel"]').isDisabled(), true);
        await page.close();
    });
});

function message(id, type, templateName, content)
{
    return { meta: { id, provider: "manual", context: "hub", type, templateName, priority: 1, expiry: null, raw: "" }, content: JSON.stringify(content) };
}

describe("messages", () =>
{
    test("overlay, banner and toast: opened once each, call to action, close", async () =>
    {
        const page = await openPage();
        const cta = { label: "Read more", action: "openUrl", url: "https://example.test/news" };
        await page.evaluate((messages) => window.__stub.setMessages({ messages, simulation: { simulated: true, pushedMessages: "all" } }), [
            message("o1", "Overlay", "test-overlay", { title: "Meet Zeltra", copy: "A new way to <b>paint</b>.", cta }),
            message("b1", "PermaBanner", "test-banner", { message: "Maintenance tonight" }),
            message("t1", "ToastBanner", "test-toast-banner", { message: "Velnik 2.1 is out", cta }),
        ]);
        await page.locator(".modal h2", { hasText: "Meet Zeltra" }).waitFor();
        await page.locator(".modal p", { hasText: "A new way to <b>paint</b>." }).waitFor();
        await page.locator('[data-banner="message"]', { hasText: "Maintenance tonight" }).waitFor();
        await page.locator(".toast", { hasText: "Velnik 2.1 is out" }).waitFor();
        await page.locator(".simulated").first().waitFor();
        await shoot(page, "message");
        const opened = (await waitForCalls(page, "marketing.dispatch", 3)).map((c) => c.payload);
        assert.deepEqual(opened.sort((a, b) => a.id.localeCompare(b.id)), [
            { type: "Opened", id: "b1", appId: "" }, { type: "Opened", id: "o1", appId: "" }, { type: "Opened", id: "t1", appId: "" },
        ]);

        await page.locator('.modal [data-action="cta"]').click();
        assert.deepEqual((await waitForCalls(page, "marketing.ctaClicked")).map((c) => c.payload), [{ id: "o1", buttonId: "cta" }]);
        await page.locator(".modal").waitFor({ state: "detached" });
        await page.locator(".toast .close").click();
        const dispatched = await waitForCalls(page, "marketing.dispatch", 4);
        assert.deepEqual(dispatched[3].payload, { type: "Deleted", id: "t1", appId: "" });

        // A new revision with the same messages reports nothing again.
        await page.evaluate(() => window.__stub.setMessages(window.__stub.state.slice));
        await waitForCalls(page, "marketing.getMessages", 3);
        assert.equal((await calls(page, "marketing.dispatch")).length, 4);
        assert.deepEqual(page.problems, []);
        await page.close();
    });
});

describe("preferences", () =>
{
    test("the sort order lasts through a reload by the hub's storage, and a refused write lasts the session", async () =>
    {
        const page = await openPage({ persistStorage: true });
        const first = () => page.locator(".card").first().getAttribute("data-product");
        assert.equal(await first(), "fendra");
        await page.locator(".sort select").selectOption("recent");
        assert.deepEqual((await waitForCalls(page, "storage.set")).map((c) => c.payload), [{ key: "catalogue.sortOrder", value: "recent" }]);
        assert.equal(await first(), "harnet");

        await page.reload();
        await page.locator(".cards").waitFor();
        await page.waitForFunction(() => document.querySelector(".card")?.getAttribute("data-product") === "harnet");
        assert.equal(await page.evaluate(() => localStorage.length), 0);

        await page.evaluate(() => { window.__stub.script.storageRefuses = true; });
        await page.locator(".sort select").selectOption("name");
        await page.locator('[data-note="sort"]').waitFor();
        assert.equal(await first(), "fendra");
        await page.reload();
        await page.locator(".cards").waitFor();
        await page.waitForFunction(() => document.querySelector(".card")?.getAttribute("data-product") === "harnet");
        await page.close();
    });
});

describe("contract", () =>
{
    test("the page sends only objects, reads its start answers once and calls nothing it must not", async () =>
    {
        const page = await openPage({ script: { phaseMs: 150 } });
        await card(page, "harnet").locator('[data-action="install"]').click();
        await card(page, "harnet").locator('[data-action="open"]').waitFor();
        await page.evaluate(() => window.__stub.emit("window.visibilityChanged", { windowType: "main", visible: false, foregroundDurationMs: 5000 }));
        const [event] = await waitForCalls(page, "analytics.sendEvent");
        assert.equal(typeof event.payload.propertiesJson, "string");
        assert.deepEqual(JSON.parse(event.payload.propertiesJson), { window_type: "main", foreground_duration_ms: 5000 });

        const used = new Set([
            "analytics.sendEvent", "appHub.getState", "appHub.installProduct", "appHub.openProduct", "appHub.checkForUpdates",
            "appHub.refreshCatalog", "appHub.runInstallerUpdate", "appHub.getChannel", "appHub.setChannel", "auth.start",
            "auth.cancel", "auth.getState", "auth.refreshSession", "auth.signOut", "auth.checkHandle", "auth.registerAccount",
            "auth.postConsent", "browser.openExternalUrl", "configuration.getServerConfig", "deepLink.takePending",
            "launcher.setHeroVideo", "launcher.ripple", "marketing.getMessages", "marketing.dispatch", "marketing.ctaClicked",
            "os.getMachineId", "version.getVersionInfo", "storage.get", "storage.set",
        ]);
        const recorded = await allCalls(page);
        for (const call of recorded) {
            assert.ok(used.has(call.name), `${call.name} is not for the page`);
            assert.equal(typeof call.payload, "object", call.name);
            assert.notEqual(call.payload, null, call.name);
            assert.ok(!Array.isArray(call.payload), call.name);
        }
        for (const once of ["version.getVersionInfo", "os.getMachineId", "configuration.getServerConfig", "auth.getState"])
            assert.equal(recorded.filter((c) => c.name === once).length, 1, once);
        for (const bare of ["appHub.getState", "auth.getState", "version.getVersionInfo", "os.getMachineId", "deepLink.takePending", "marketing.getMessages"])
            assert.ok(recorded.filter((c) => c.name === bare).every((c) => Object.keys(c.payload).length === 0), bare);

        await page.locator("button", { hasText: "Help" }).click();
        const [link] = await waitForCalls(page, "browser.openExternalUrl");
        assert.match(link.payload.url, /^https:\/\//);
        assert.deepEqual(page.problems, []);
        await page.close();
    });

    test("the top strip is the drag region, its controls are not, and it follows the maximised state", async () =>
    {
        const page = await openPage();
        const region = (selector) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).getPropertyValue("--kesp-app-region").trim(), selector);
        assert.equal(await region(".top-strip"), "drag");
        assert.equal(await region(".top-strip .brand"), "drag");
        assert.equal(await region(".top-strip button"), "no-drag");
        const strip = page.locator(".top-strip");
        const padding = () => strip.evaluate((e) => parseFloat(getComputedStyle(e).paddingLeft));
        assert.ok(await padding() >= 70, "the host's window buttons keep the top left");
        const height = () => strip.evaluate((e) => e.getBoundingClientRect().height);
        const normal = await height();
        await page.evaluate(() => document.documentElement.setAttribute("data-kesp-maximized", ""));
        assert.ok(await height() < normal);
        assert.equal(await page.locator(".top-strip [data-kesp-window-button], .top-strip .caption").count(), 0);
        await page.close();
    });
});
