import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The program embeds every file of dist/ and answers unknown paths with
// /index.html, so the build must yield exactly the page, one script, one
// stylesheet and the images, all addressed from the root ("/onboarding/"
// must not resolve the script under "/onboarding/assets/").
export default defineConfig({
  base: "/",
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 5181, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    manifest: false,
    cssCodeSplit: false,
    // Keep small images as files instead of data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      onwarn(warning, warn) {
        // Radix marks its modules "use client"; that directive means nothing in this page.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // ctest runs these beside the C++ suites on a shared machine: allow slow
    // starts, and leave cores to the other tests.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    maxWorkers: 4,
    reporters: ["default"],
  },
});
