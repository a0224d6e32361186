/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createLogger, defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readEndpointsDocument } from './endpoints-document.mjs';

const require = createRequire(import.meta.url);

// The page's copy of the site settings is the launcher's endpoints document,
// with the build's site origin (endpoints-document.mjs).
const endpoints = readEndpointsDocument();
const outDir = process.env.LAUNCHER_DIST_DIR || '../dist';
// Each build tree keeps its own cache (and with it Vite's build lock), so
// builds of several trees can run at once.
const cacheDir = process.env.LAUNCHER_VITE_CACHE_DIR || undefined;

// The page's fonts, taken from the @fontsource packages and written under the
// file names the stylesheet asks for.
const fonts: Record<string, string> = {
  'fonts/noto-sans-v42-latin-regular.woff2': '@fontsource/noto-sans/files/noto-sans-latin-400-normal.woff2',
  'fonts/noto-sans-v42-latin-500.woff2': '@fontsource/noto-sans/files/noto-sans-latin-500-normal.woff2',
  'fonts/noto-sans-v42-latin-700.woff2': '@fontsource/noto-sans/files/noto-sans-latin-700-normal.woff2',
  'fonts/forum-v19-latin-regular.woff2': '@fontsource/forum/files/forum-latin-400-normal.woff2',
};

function pageFonts(): Plugin {
  return {
    name: 'launcher-page-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? '').replace(/^\//, '').split('?')[0];
        const source = fonts[name];
        if (!source) return next();
        res.setHeader('Content-Type', 'font/woff2');
        res.end(readFileSync(require.resolve(source)));
      });
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(fonts)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(require.resolve(source)) });
      }
    },
  };
}

// The stylesheet names the fonts by their final paths, which only exist once
// the bundle is written; the logger need not warn about each of them.
const logger = createLogger();
const warnOnce = logger.warnOnce.bind(logger);
logger.warnOnce = (message, options) => {
  if (message.includes('/fonts/') && message.includes("didn't resolve at build time")) return;
  warnOnce(message, options);
};

export default defineConfig({
  base: '/',
  cacheDir,
  customLogger: logger,
  plugins: [svelte(), pageFonts()],
  define: {
    __ENDPOINTS__: JSON.stringify(endpoints),
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rolldownOptions: {
      input: 'launcher.html',
      output: {
        entryFileNames: 'assets/launcher-[hash].js',
        chunkFileNames: 'assets/launcher-[hash].js',
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/launcher-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.spec.ts'],
    environment: 'node',
  },
});
