// Shared pieces of the page's browser tests (the flows and the looks): the
// built page served on loopback, Debian's chromium driven by playwright-core,
// and a recording stand-in for the launcher's native bridge.
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readEndpointsDocument } from '../../endpoints-document.mjs';
import { bridgeDefaults } from './bridge-defaults.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(process.env.LAUNCHER_DIST_DIR || join(here, '../../../dist'));
// The origin the page is built with.
export const siteOrigin = readEndpointsDocument().siteOrigin;
export const artifactsDir = resolve(process.env.LAUNCHER_TEST_ARTIFACTS || join(here, '../../test-results'));
export const BRIDGE_GLOBAL = '__LAUNCHER__';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

/**
 * Serves the built page. `api` maps a path (with its query) to a JSON reply
 * for the page's own-origin requests, made when the page runs without the
 * bridge; every request is recorded.
 */
export async function startPageServer() {
  const requests = [];
  const api = new Map();
  const server = createServer((req, res) => {
    requests.push(req.url);
    const reply = api.get(req.url);
    if (reply) {
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply.body));
      return;
    }
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(distDir, path);
    try {
      if (!file.startsWith(distDir) || !statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"status":404,"message":"Not Found"}');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    api,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

// playwright-core gives every launch a fresh, temporary user-data-dir of its
// own and removes it on close.
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--lang=en-US',
      '--force-device-scale-factor=1',
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// Runs in the page before any of its scripts: the stand-in bridge. Answers
// come from `config.answers`, else from `defaults` (bridge-defaults.mjs):
// per command a list used in order (the last one repeats); each is
// {ok: value}, {err: text} or {hold: true} (answered later with
// window.__bridge.release); an entry with `match` answers only the calls
// whose arguments hold those values. `listen` and `openUrl` set to 'reject'
// make those functions reject. Every call, each answer's time, opened URL,
// window.open and window.close, and status-line text is recorded.
function installBridge({ name, config, defaults }) {
  const rec = { calls: [], answered: [], opened: [], windows: [], windowCloses: 0, statuses: [], listeners: {}, held: {} };
  window.__bridge = rec;
  window.open = (...args) => void rec.windows.push(args);
  window.close = () => void rec.windowCloses++;
  const used = {};
  const answerFor = (cmd, args) => {
    const all = config.answers?.[cmd];
    if (!all) return defaults[cmd] ?? { ok: null };
    // Entries with `match` answer the calls whose arguments hold those values.
    const matched = all.find((e) => e.match && Object.entries(e.match).every(([k, v]) => args?.[k] === v));
    if (matched) return matched;
    const list = all.filter((e) => !e.match);
    const i = Math.min(used[cmd] ?? 0, list.length - 1);
    used[cmd] = (used[cmd] ?? 0) + 1;
    return list[i];
  };
  const settle = (entry) => ('err' in entry ? Promise.reject(entry.err) : Promise.resolve(entry.ok));
  rec.release = (cmd, entry) => {
    const waiting = rec.held[cmd]?.shift();
    if (waiting) waiting(entry);
    return !!waiting;
  };
  rec.emit = (event, payload) => {
    for (const handler of rec.listeners[event] ?? []) handler({ event, payload });
  };
  if (config.present !== false) {
    window[name] = {
      core: {
        invoke(cmd, args) {
          rec.calls.push(args === undefined ? { cmd } : { cmd, args: JSON.parse(JSON.stringify(args)) });
          const entry = answerFor(cmd, args);
          const answer = entry.hold ? new Promise((ok) => (rec.held[cmd] ??= []).push(ok)).then(settle) : settle(entry);
          // Recorded before the page's own continuation runs.
          answer.then(
            () => rec.answered.push({ cmd, at: performance.now() }),
            () => rec.answered.push({ cmd, at: performance.now() }),
          );
          return answer;
        },
      },
      event: {
        async listen(event, handler) {
          if (config.listen === 'reject') throw new Error('listener registration refused');
          (rec.listeners[event] ??= []).push(handler);
          return () => {};
        },
      },
      opener: {
        async openUrl(url) {
          if (config.openUrl === 'reject') throw new Error('opener refused');
          rec.opened.push(url);
        },
      },
    };
  }
  for (const [key, value] of Object.entries(config.storage ?? {})) localStorage.setItem(key, value);
  // The status line's texts, in order. Texts can follow each other within
  // one task, so the records' old values are kept too.
  const note = (text) => {
    if (text !== null && rec.statuses[rec.statuses.length - 1] !== text) rec.statuses.push(text);
  };
  const inLine = (node) => !!node?.parentElement?.closest('.status-line');
  new MutationObserver((records) => {
    for (const r of records) if (r.type === 'characterData' && inLine(r.target)) note(r.oldValue);
    const line = document.querySelector('.status-line');
    if (line) note(line.textContent);
  }).observe(document, { characterData: true, characterDataOldValue: true, childList: true, subtree: true });
}

// For screenshots: the featured panel keeps its first slide. The slide
// rotation is the page's only repeating timer (7 s), so no interval starts.
function holdSlides() {
  window.setInterval = () => 0;
}

const clientsReply = {
  status: 200,
  message: 'ok',
  data: {
    clients: [
      { key: 'epic-7', label: 'Epic 7', slug: 'epic-7', default: true },
      { key: 'classic', label: 'Classic', slug: 'classic', default: false },
    ],
  },
};
const newsReply = {
  status: 200,
  message: 'ok',
  data: { items: [{ slug: 'winter-event', title: 'Winter event begins', author: 'Admin', age: '2 days ago' }] },
};

/**
 * Opens the page in a fresh context. Options: bridge (false for none),
 * answers (per command), storage (local storage before the page runs), site
 * (path -> {status, body} for the site's API; defaults for news and clients),
 * still (true: no slide rotation, for screenshots), listen and openUrl
 * ('reject' to refuse those bridge functions).
 */
const openContexts = new Set();

/** Closes what a test left open, also when it failed half-way. */
export async function closeOpenContexts() {
  for (const context of openContexts) await context.close().catch(() => {});
  openContexts.clear();
}

export async function openLauncher(browser, server, options = {}) {
  // The page's language and clock as the tests expect them, whatever the
  // machine's (its fonts come from the session: tests/harness/desktop-session.sh).
  const context = await browser.newContext({ viewport: { width: 1224, height: 731 }, deviceScaleFactor: 1, locale: 'en-US', timezoneId: 'UTC' });
  openContexts.add(context);
  const site = { '/api/news?page=1&page_size=3': { body: newsReply }, '/api/launcher/clients': { body: clientsReply }, ...(options.site ?? {}) };
  for (const [path, reply] of Object.entries(site)) server.api.set(path, reply);
  const siteRequests = [];
  // Nothing leaves the machine: the site is answered here, everything else
  // but the page server is refused.
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === server.origin) return route.continue();
    if (url.origin === siteOrigin) {
      siteRequests.push(url.pathname + url.search);
      const reply = site[url.pathname + url.search];
      if (reply) {
        return route.fulfill({
          status: reply.status ?? 200,
          contentType: 'application/json',
          headers: { 'Access-Control-Allow-Origin': '*' },
          body: JSON.stringify(reply.body),
        });
      }
    }
    return route.abort();
  });
  if (options.still) await context.addInitScript(holdSlides);
  await context.addInitScript(installBridge, {
    name: BRIDGE_GLOBAL,
    defaults: bridgeDefaults,
    config: {
      present: options.bridge !== false,
      answers: options.answers ?? {},
      storage: options.storage ?? {},
      listen: options.listen,
      openUrl: options.openUrl,
    },
  });
  const page = await context.newPage();
  const console = [];
  page.on('console', (m) => console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => console.push(`pageerror: ${e.message}`));
  await page.goto(`${server.origin}/launcher.html${options.query ?? ''}`);
  return {
    page,
    context,
    console,
    siteRequests,
    calls: () => page.evaluate(() => window.__bridge.calls),
    commands: async () => (await page.evaluate(() => window.__bridge.calls)).map((c) => c.cmd),
    statuses: () => page.evaluate(() => window.__bridge.statuses),
    storage: () => page.evaluate(() => Object.fromEntries(Object.entries(localStorage))),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]),
    release: (cmd, entry) => page.evaluate(([c, e]) => window.__bridge.release(c, e), [cmd, entry]),
    /**
     * Waits until the page's task queue has come round once: whatever the
     * page was due to do after the answers it has had (their continuations
     * and 0 ms timers) has happened by then.
     */
    idle: () => page.evaluate(() => new Promise((ok) => setTimeout(ok, 0))),
    /** Waits until the command has been answered `count` times. */
    answered: (cmd, count = 1) =>
      page.waitForFunction(([c, n]) => window.__bridge.answered.filter((a) => a.cmd === c).length >= n, [cmd, count]),
    /** Waits until a held call of the command is pending. */
    held: (cmd) => page.waitForFunction((c) => (window.__bridge.held[c] ?? []).length > 0, cmd),
    status: () => page.locator('.status-line').textContent(),
    close: () => (openContexts.delete(context), context.close()),
  };
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/** The signed-in session answer for a user. */
export function sessionFor(username) {
  return {
    ok: {
      user: { username, email: null, playpoints: 0, provider: 'local' },
      logoutUrl: '',
      registrationType: 'open',
      errorMessage: null,
      sessionExpired: false,
    },
  };
}

/**
 * Registers the hooks of a test file: one page server and one browser for
 * the file, every page context closed after its test. `open(options)` opens
 * the page as openLauncher does.
 */
export async function launcherSuite() {
  const { after, afterEach, before } = await import('node:test');
  const env = {};
  before(async () => {
    env.server = await startPageServer();
    env.chrome = await startBrowser();
  });
  afterEach(closeOpenContexts);
  after(async () => {
    await env.chrome?.close();
    await env.server?.close();
  });
  return {
    open: (options) => openLauncher(env.chrome.browser, env.server, options),
    get server() {
      return env.server;
    },
  };
}

/** Waits until the status line shows the text. */
export function waitStatus(l, text) {
  return l.page.waitForFunction((t) => document.querySelector('.status-line')?.textContent === t, text);
}
