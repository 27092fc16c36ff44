// The built page as the hub embeds it: exactly its files under fixed names, an index.html that loads
// them and allows nothing inline, real fonts and images, and hero videos the native player accepts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const pageDir = process.env.OSTREL_WEB_PAGE_DIR;
const videoDir = process.env.OSTREL_WEB_VIDEO_DIR;
const hasAtlas = process.env.OSTREL_WEB_HAS_ATLAS === "ON";

function filesUnder(dir)
{
    const found = [];
    const pending = [dir];
    while (pending.length > 0) {
        const current = pending.pop();
        for (const name of readdirSync(current)) {
            const path = join(current, name);
            if (statSync(path).isDirectory())
                pending.push(path);
            else
                found.push(relative(dir, path));
        }
    }
    return found.sort();
}

test("the page is exactly its listed files", () =>
{
    const expected = [
        "index.html", "assets/index.js", "assets/index.css",
        "assets/ABCDiatype-Regular.woff2", "assets/ABCDiatypeMono-Bold.woff2",
        "assets/ABCDiatypeMono-Medium.woff2", "assets/ABCDiatypeMono-Regular.woff2",
        "assets/warning.png", "assets/error.png", "assets/offline.png", "assets/globe.png",
        "assets/badge-new.png", "assets/badge-update.png", "assets/badge-installed.png",
        "assets/badge-repair.png", "assets/badge-simulated.png",
    ];
    if (hasAtlas)
        expected.push("ostrel-glyphs-sdf.png");
    assert.deepEqual(filesUnder(pageDir), expected.sort());
});

test("index.html loads the script and the stylesheet and allows nothing inline", () =>
{
    const html = readFileSync(join(pageDir, "index.html"), "utf8");
    assert.match(html, /<title>Ostrel<\/title>/);
    assert.equal(html.match(/id="app"/g)?.length, 1);
    assert.match(html, /<script type="module"[^>]* src="\.\/assets\/index\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet"[^>]* href="\.\/assets\/index\.css">/);
    const policy = html.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)?.[1] ?? "";
    assert.match(policy, /script-src 'self'(;|$)/);
    assert.match(policy, /style-src 'self'(;|$)/);
    assert.doesNotMatch(policy, /unsafe/);
    assert.doesNotMatch(html, /<script(?![^>]*src=)[^>]*>/, "no inline script");
    assert.doesNotMatch(html, /<style/, "no inline style");
    assert.doesNotMatch(html, / on[a-z]+=/, "no inline handler");
});

test("the stylesheet finds its fonts beside it", () =>
{
    const css = readFileSync(join(pageDir, "assets/index.css"), "utf8");
    for (const match of css.matchAll(/url\(([^)]*)\)/g)) {
        const target = join(pageDir, "assets", match[1].replace(/["']/g, ""));
        assert.ok(statSync(target).isFile(), `${match[1]} resolves from assets/`);
    }
    assert.match(css, /ABCDiatypeMono-Bold\.woff2/);
});

test("fonts are WOFF2 and images are PNG", () =>
{
    for (const file of filesUnder(pageDir)) {
        const head = readFileSync(join(pageDir, file)).subarray(0, 8);
        if (file.endsWith(".woff2"))
            assert.equal(head.subarray(0, 4).toString("latin1"), "wOF2", file);
        if (file.endsWith(".png"))
            assert.deepEqual([...head], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], file);
    }
});

test("the page's own code never builds markup or code from text", () =>
{
    const sources = filesUnder(new URL("../src", import.meta.url).pathname)
        .filter((file) => /\.tsx?$/.test(file) && !/\.test\.tsx?$/.test(file));
    assert.ok(sources.length > 0);
    for (const file of sources) {
        const text = readFileSync(new URL(`../src/${file}`, import.meta.url), "utf8");
        assert.doesNotMatch(text, /dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\.write/, file);
        assert.doesNotMatch(text, /\beval\(|new Function\(|setTimeout\(\s*["'`]/, file);
    }
    const script = readFileSync(join(pageDir, "assets/index.js"), "utf8");
    assert.doesNotMatch(script, /\beval\(|new Function\(/);
});

test("a hub that names no server leaves the page on the build's own API base", () =>
{
    const base = process.env.OSTREL_API_PRODUCTION_BASE;
    assert.ok(base);
    const script = readFileSync(join(pageDir, "assets/index.js"), "utf8");
    assert.ok(script.includes(JSON.stringify(base)), `no ${base} in the page`);
    assert.ok(!script.includes("api.ostrel.app"));
});

test("hero videos are short H.264 loops in BT.709", () =>
{
    const names = readdirSync(videoDir).sort();
    assert.deepEqual(names, ["fendra.mp4", "harnet.mp4", "jorvi.mp4", "velnik.mp4", "zeltra.mp4"]);
    for (const name of names) {
        const path = join(videoDir, name);
        assert.ok(statSync(path).size <= 1.5 * 1024 * 1024, `${name} fits 1.5 MB`);
        const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0",
            "-show_entries", "stream=codec_name,pix_fmt,color_space,color_primaries,color_transfer:format=duration",
            "-of", "json", path], { encoding: "utf8" }));
        const stream = probe.streams[0];
        assert.equal(stream.codec_name, "h264", name);
        assert.equal(stream.pix_fmt, "yuv420p", name);
        assert.equal(stream.color_space, "bt709", name);
        assert.equal(stream.color_primaries, "bt709", name);
        assert.equal(stream.color_transfer, "bt709", name);
        assert.ok(Number(probe.format.duration) <= 6, `${name} lasts at most 6 s`);
    }
});

// Luma in the video's own range (16 black, 235 white), read per frame by ffmpeg's signalstats.
test("hero videos are dark and calm, so the page reads over them", () =>
{
    for (const name of readdirSync(videoDir)) {
        const rows = execFileSync("ffprobe", ["-v", "error", "-f", "lavfi", `movie=${join(videoDir, name)},signalstats`,
            "-show_entries", "frame_tags=lavfi.signalstats.YAVG,lavfi.signalstats.YLOW,lavfi.signalstats.YHIGH",
            "-of", "json"], { encoding: "utf8", maxBuffer: 16 << 20 });
        const frames = JSON.parse(rows).frames.map((frame) => frame.tags);
        assert.ok(frames.length >= 60, name);
        const mean = frames.reduce((sum, tags) => sum + Number(tags["lavfi.signalstats.YAVG"]), 0) / frames.length;
        const spread = Math.max(...frames.map((tags) =>
            Number(tags["lavfi.signalstats.YHIGH"]) - Number(tags["lavfi.signalstats.YLOW"])));
        assert.ok(mean <= 80, `${name}: mean luma ${mean} is too bright`);
        assert.ok(spread <= 60, `${name}: luma spread ${spread} is too contrasty`);
    }
});

test("the atlas copy equals the loader's", { skip: !hasAtlas }, () =>
{
    assert.deepEqual(readFileSync(join(pageDir, "ostrel-glyphs-sdf.png")), readFileSync(process.env.OSTREL_WEB_ATLAS));
});
