// Benchmarks of the built page in Chromium with the scripted hub stand-in:
//  - page start to the first painted catalogue, against the same page with layout and paint turned off
//    (the root element hidden), so the figure is what drawing the catalogue adds (goal: at most 1.5 times);
//  - the page's script time for an unchanged appHub.getState reply with 50 products, against JSON.parse
//    and a deep compare of the same record in the same page (goal: at most 3 times);
//  - the script and the stylesheet gzipped (goal: at most 120 KB).
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { preview } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = process.env.OSTREL_WEB_PAGE_DIR;
const stubPath = join(here, "../testing/bridge-stub.js");
const loads = Number(process.env.OSTREL_WEB_BENCH_LOADS ?? 15);
const polls = Number(process.env.OSTREL_WEB_BENCH_POLLS ?? 100);

function median(values)
{
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

function products(count)
{
    const list = [];
    for (let i = 0; i < count; i += 1) {
        list.push({
            id: `app-${i}`, state: i % 3 === 0 ? "installed" : "notInstalled", version: `1.${i}.0`, availableVersion: `1.${i}.${i % 2}`,
            sizeBytes: 100_000_000 + i * 1_000_000, publishedAt: `2026-0${1 + (i % 9)}-1${i % 10}T00:00:00Z`,
            missingPlugins: i % 7 === 0 ? [`Plug-in ${i}`] : [],
        });
    }
    return list;
}

const serve = (headers) => preview({
    root: join(here, ".."), configFile: false, logLevel: "silent", build: { outDir: pageDir },
    preview: { host: "127.0.0.1", port: 0, strictPort: true, open: false, headers },
});
const server = await serve({});
const baseUrl = `http://127.0.0.1:${server.httpServer.address().port}/`;
// The polls are timed on a cross-origin isolated page, whose clock steps 5 us instead of 100 us.
const isolatedServer = await serve({ "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp" });
const isolatedUrl = `http://127.0.0.1:${isolatedServer.httpServer.address().port}/`;
const profile = mkdtempSync(join(tmpdir(), "ostrel-web-bench-"));
const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, viewport: { width: 1088, height: 688 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
context.setDefaultTimeout(60_000);

// Marks the first frame after the first catalogue card exists, in milliseconds since navigation.
const markFirstCatalogue = `
    new MutationObserver((records, observer) => {
        if (!document.querySelector(".card")) return;
        observer.disconnect();
        requestAnimationFrame(() => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => { window.__firstCatalogue = performance.now(); };
            channel.port2.postMessage(null);
        });
    }).observe(document, { childList: true, subtree: true });`;
const hideRoot = `
    new MutationObserver((records, observer) => {
        if (!document.documentElement) return;
        observer.disconnect();
        document.documentElement.style.display = "none";
    }).observe(document, { childList: true });`;

// One tab per variant, loaded again and again, so the figures hold no process start-up.
async function variantPage(renderingOff)
{
    const page = await context.newPage();
    await page.addInitScript(`window.__hubStubOptions = ${JSON.stringify({ products: products(12), script: { latencyMs: 0 } })};`);
    await page.addInitScript({ path: stubPath });
    await page.addInitScript(markFirstCatalogue);
    if (renderingOff)
        await page.addInitScript(hideRoot);
    return page;
}

async function firstCatalogue(page)
{
    await page.goto(baseUrl);
    await page.waitForFunction(() => window.__firstCatalogue !== undefined);
    return page.evaluate(() => window.__firstCatalogue);
}

try {
    // Warm the browser's caches once for both variants, then alternate them.
    const drawnPage = await variantPage(false);
    const hiddenPage = await variantPage(true);
    await firstCatalogue(drawnPage);
    await firstCatalogue(hiddenPage);
    const drawn = [];
    const hidden = [];
    for (let i = 0; i < loads; i += 1) {
        drawn.push(await firstCatalogue(drawnPage));
        hidden.push(await firstCatalogue(hiddenPage));
    }
    await drawnPage.close();
    await hiddenPage.close();
    const drawnMs = median(drawn);
    const hiddenMs = median(hidden);
    console.log(`page start to first catalogue paint     median ${drawnMs.toFixed(1)} ms over ${loads} loads`);
    console.log(`  same page, layout and paint off       median ${hiddenMs.toFixed(1)} ms`);
    console.log(`  ratio                                 ${(drawnMs / hiddenMs).toFixed(2)}x (goal <= 1.5x)`);

    const page = await context.newPage();
    const busy = { productId: "app-1", phase: "downloading", error: "", errorKind: "unknown", errorHint: "", retryable: false };
    await page.addInitScript(`window.__hubStubOptions = ${JSON.stringify({ products: products(50), measurePolls: true, script: { latencyMs: 0 } })};`);
    await page.addInitScript({ path: stubPath });
    await page.goto(isolatedUrl);
    // A pass that stays in one phase keeps the page polling fast while the record does not change.
    await page.evaluate((operation) => { window.__stub.state.operation = operation; }, busy);
    // What the measuring itself costs: the same hand-over from a timer task to the next task, with nothing
    // in between, sampled between the polls (a period prime to theirs) so both see the same load.
    await page.evaluate(() =>
    {
        const channel = new MessageChannel();
        const times = [];
        let startedAt = 0;
        channel.port1.onmessage = () => times.push(performance.now() - startedAt);
        const sample = () =>
        {
            setTimeout(sample, 277);
            startedAt = performance.now();
            channel.port2.postMessage(null);
        };
        setTimeout(sample, 277);
        window.__handOverTimes = times;
    });
    await page.waitForFunction((count) => window.__stub.pollTimes.length >= count, polls + 5, { timeout: 300_000 });
    const pollTimes = (await page.evaluate(() => window.__stub.pollTimes)).slice(5);
    const handOverTimes = (await page.evaluate(() => window.__handOverTimes)).slice(5);
    const baseline = await page.evaluate(() =>
    {
        const same = (a, b) =>
        {
            if (a === b) return true;
            if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
            if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((v, i) => same(v, b[i]));
            const keys = Object.keys(a);
            return keys.length === Object.keys(b).length && keys.every((k) => k in b && same(a[k], b[k]));
        };
        const text = window.__stub.lastReplyText();
        let previous = JSON.parse(text);
        // Twenty blocks of a hundred rounds: a block another process preempted is one of twenty.
        const blocks = [];
        let equal = 0;
        for (let block = 0; block < 20; block += 1) {
            const started = performance.now();
            for (let i = 0; i < 100; i += 1) {
                const parsed = JSON.parse(text);
                equal += same(parsed, previous) ? 1 : 0;
                previous = parsed;
            }
            blocks.push((performance.now() - started) / 100);
        }
        return { blocks, equal, bytes: text.length };
    });
    await page.close();
    // Medians: on a shared machine a poll now and then waits for another process, and a few such waits
    // move a mean by more than the page's own work.
    const us = (ms) => (ms * 1000).toFixed(0);
    const overheadMs = median(handOverTimes);
    const pollMs = Math.max(median(pollTimes) - overheadMs, 0);
    const baselineMs = median(baseline.blocks);
    console.log(`unchanged getState poll, 50 products   median ${us(pollMs)} us over ${pollTimes.length} polls (${baseline.bytes} bytes; ${us(overheadMs)} us of measuring taken off; mean ${us(Math.max(mean(pollTimes) - mean(handOverTimes), 0))} us)`);
    console.log(`  JSON.parse and deep compare           median ${us(baselineMs)} us (mean ${us(mean(baseline.blocks))} us)`);
    console.log(`  ratio                                 ${(pollMs / baselineMs).toFixed(2)}x (goal <= 3x)`);

    const script = gzipSync(readFileSync(join(pageDir, "assets/index.js"))).length;
    const styles = gzipSync(readFileSync(join(pageDir, "assets/index.css"))).length;
    console.log(`script and styles gzipped               ${((script + styles) / 1024).toFixed(1)} KB (script ${(script / 1024).toFixed(1)} KB, styles ${(styles / 1024).toFixed(1)} KB; goal <= 120 KB)`);
} finally {
    await context.close();
    await server.close();
    await isolatedServer.close();
    rmSync(profile, { recursive: true, force: true });
}
