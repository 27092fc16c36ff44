/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The hub embeds the output under fixed names and serves it from its own scheme, so names carry no
// hashes, paths are relative and everything the page needs sits in one script and one stylesheet.
// The build tree passes where generated fonts and images are and where the page goes.
const env = process.env;

export default defineConfig({
    base: "./",
    plugins: [preact()],
    publicDir: env.OSTREL_WEB_PUBLIC_DIR ?? false,
    cacheDir: env.OSTREL_WEB_CACHE_DIR ?? "node_modules/.vite",
    logLevel: "warn",
    // The build tree names the production API base; a bare checkout (the page's own tests) has the default.
    define: { __OSTREL_API_BASE__: JSON.stringify(env.OSTREL_API_PRODUCTION_BASE ?? "https://api.ostrel.example") },
    build: {
        outDir: env.OSTREL_WEB_OUT_DIR ?? "dist",
        emptyOutDir: true,
        target: "es2020",
        assetsInlineLimit: 0,
        cssCodeSplit: false,
        modulePreload: { polyfill: false },
        reportCompressedSize: false,
        rollupOptions: {
            output: {
                entryFileNames: "assets/index.js",
                // The one stylesheet is named after the page, whatever Vite calls it.
                assetFileNames: (asset) =>
                    asset.names.some((name) => name.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
                inlineDynamicImports: true,
            },
        },
    },
    test: {
        environment: "node",
        include: ["src/**/*.test.{ts,tsx}"],
        cache: false,
    },
});
