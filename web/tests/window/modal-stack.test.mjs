// Every modal is drawn sharp once nothing covers it, whatever lay over it
// before: in the real launcher window (WebKitGTK under a private Xvfb
// display), where a modal that another covers is drawn blurred. Each modal's
// dialog is shot when it is shown with nothing over it, and again once the
// modals that came over it are gone; the two must match. The stand-in site
// holds the page's requests until the test lets them go, so the modals come
// in the orders the page's stacking allows: the launcher error over the
// settings over the login modal, the error over the login modal, the error
// over the fatal over the login modal.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { MAX_DIFF_PIXELS, PIXEL_THRESHOLD } from '../support/reference-images.mjs';
import { Driver } from '../support/window-driver.mjs';

const program = process.env.LAUNCHER_PROGRAM;
const driverProgram = process.env.LAUNCHER_PAGE_DRIVER;
const artifacts = resolve(process.env.LAUNCHER_TEST_ARTIFACTS || 'test-results');
const skip = !program || !driverProgram;

/** Requests of one kind, held until the test answers them; once it has, later ones are answered at once. */
class Gate {
  held = [];
  answer = null;
  take(reply, drop) {
    if (this.answer) reply(this.answer);
    else this.held.push({ reply, drop });
  }
  /** Answers the first `count` held requests (all when not given) and, without a count, every later one. */
  open(answer, count = Infinity) {
    if (count === Infinity) this.answer = answer;
    for (const { reply } of this.held.splice(0, count)) reply(answer);
  }
  reset() {
    this.answer = null;
    for (const { drop } of this.held.splice(0)) drop();
  }
}

// The update manifest, the account session and the tunnels of the page's own
// requests to the built-in site (news, client builds) through the proxy.
const gates = { update: new Gate(), session: new Gate(), tunnel: new Gate() };
const manifest = (version) => ({ status: 200, body: { version, url: `${origin}/launcher.zip`, sha256: '0'.repeat(64), notes: null } });
const broken = { status: 500, body: { message: 'broken' } };
const signedOut = { status: 200, body: { status: 200, message: 'ok', data: { logout_url: '', registration_type: 'open', user: null } } };
const refused = 'HTTP/1.1 403 Forbidden\r\n\r\n';

let site;
let origin;
before(async () => {
  site = createServer((req, res) => {
    const send = ({ status, body }) => {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(JSON.stringify(body));
    };
    const drop = () => res.destroy();
    if (req.url.endsWith('/version.json')) return gates.update.take(send, drop);
    if (req.url.startsWith('/api/auth/session')) return gates.session.take(send, drop);
    send({ status: 404, body: { status: 404, message: 'Not found', data: null } });
  });
  site.on('connect', (req, socket) => gates.tunnel.take((answer) => socket.end(answer), () => socket.destroy()));
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${site.address().port}`;
  mkdirSync(artifacts, { recursive: true });
});
after(() => new Promise((ok) => site.close(ok)));
beforeEach(() => Object.values(gates).forEach((gate) => gate.reset()));

const until = async (what, condition, seconds = 60) => {
  const end = Date.now() + seconds * 1000;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
};

/**
 * Runs `body` with a launcher started against the site (the caret and
 * transitions off, the pointer out of the way), and closes the launcher
 * whatever happens, also when its start fails part way.
 */
async function withLauncher(body) {
  const driver = new Driver(program, {
    https_proxy: origin,
    HTTPS_PROXY: origin,
    no_proxy: '127.0.0.1',
    NO_PROXY: '127.0.0.1',
    VQ_LAUNCHER_UPDATE_URL: `${origin}/launcher/linux/version.json`,
    VQ_LAUNCHER_AUTH_BASE_URL: origin,
  });
  try {
    await driver.next();
    await driver.eval(
      "(() => { const s = document.createElement('style'); s.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }'; document.head.append(s); return true; })()",
    );
    try {
      execFileSync('xdotool', ['mousemove', '0', '0']);
    } catch {
      // Without xdotool the pointer stays where the display put it, the same for every shot.
    }
    await body(driver);
  } finally {
    await closeLauncher(driver);
  }
}

const click = (driver, selector) => driver.eval(`(document.querySelector(${JSON.stringify(selector)}).click(), true)`);
const clickTopBar = (driver, text) =>
  driver.eval(`([...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)}).click(), true)`);
const shown = (titleId) => `document.getElementById(${JSON.stringify(titleId)}) !== null`;
const gone = (titleId) => `document.getElementById(${JSON.stringify(titleId)}) === null`;
const okOnError = '[aria-labelledby=launcher-error-modal-title] .modal-primary';
const statusChecking = "document.querySelector('.status-line')?.textContent === 'Checking for launcher updates before sign in.'";

/**
 * The dialog labelled by `titleId`, in window pixels; with `aboveMessage`
 * only its part above the message text (kicker and heading), which is the
 * same whatever the message says.
 */
const dialogRect = (driver, titleId, aboveMessage = false) =>
  driver.eval(`(() => {
    const dialog = document.querySelector('[aria-labelledby=${titleId}]').getBoundingClientRect();
    const bottom = ${aboveMessage} ? document.querySelector('[aria-labelledby=${titleId}] .modal-message-text').getBoundingClientRect().top : dialog.bottom;
    return { x: Math.ceil(dialog.left), y: Math.ceil(dialog.top), width: Math.floor(dialog.width), height: Math.floor(bottom - dialog.top) };
  })()`.replace(/\n\s*/g, ' '));

/** A whole-window shot for the artifacts, once the page has painted twice since. */
async function windowShot(driver, name) {
  await driver.eval('new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true))))');
  await shot(driver, { x: 0, y: 0, width: 1224, height: 731 }, name);
}

async function shot(driver, rect, name) {
  const path = join(artifacts, `modal-stack-${name}.png`);
  await driver.screenshot(path);
  const whole = PNG.sync.read(readFileSync(path));
  const part = new PNG({ width: rect.width, height: rect.height });
  PNG.bitblt(whole, part, rect.x, rect.y, rect.width, rect.height, 0, 0);
  return part;
}

/** How many pixels of two images of one size differ, and the diff image. */
function difference(a, b) {
  const diff = new PNG({ width: a.width, height: a.height });
  const pixels = pixelmatch(a.data, b.data, diff.data, a.width, a.height, { threshold: PIXEL_THRESHOLD });
  return { pixels, diff };
}
const same = (a, b) => a.width === b.width && a.height === b.height && difference(a, b).pixels <= MAX_DIFF_PIXELS;

/** The dialog as the window shows it once two shots in a row agree (its paint may trail the page). */
async function settledDialog(driver, titleId, name, aboveMessage = false) {
  const rect = await dialogRect(driver, titleId, aboveMessage);
  let last = await shot(driver, rect, name);
  await until(`a steady shot of ${name}`, async () => {
    const next = await shot(driver, rect, name);
    const steady = same(last, next);
    last = next;
    return steady;
  });
  return last;
}

/**
 * The dialog labelled by `titleId` matches `expected` (taken when nothing
 * covered it). The window may show the page's last change a moment late, so
 * a shot that differs is taken again for up to a minute; the last one and
 * its difference are left in the artifacts.
 */
async function expectSharp(driver, titleId, expected, name, aboveMessage = false) {
  const rect = await dialogRect(driver, titleId, aboveMessage);
  assert.deepEqual([rect.width, rect.height], [expected.width, expected.height], `${name}: the dialog's size`);
  let actual;
  try {
    await until(`${name} to match`, async () => same((actual = await shot(driver, rect, name)), expected));
  } catch {
    const stem = join(artifacts, `modal-stack-${name}`);
    writeFileSync(`${stem}.actual.png`, PNG.sync.write(actual));
    writeFileSync(`${stem}.expected.png`, PNG.sync.write(expected));
    const { pixels, diff } = difference(actual, expected);
    writeFileSync(`${stem}.diff.png`, PNG.sync.write(diff));
    assert.fail(`${name}: the dialog differs in ${pixels} pixels from how it looked with nothing over it; diff image ${stem}.diff.png`);
  }
}

async function closeLauncher(driver) {
  await driver.eval("window.__LAUNCHER__.core.invoke('close_window')").catch(() => {});
  await driver.close();
}

// What each dialog looks like with nothing over it.
const alone = {};

test('the fatal modal alone, from a failed installation', { skip }, async () => {
  gates.update.open(manifest('9.9.9'));
  await withLauncher(async (driver) => {
    await driver.wait(shown('fatal-modal-title'));
    assert.equal(await driver.eval("document.querySelectorAll('.modal-backdrop').length"), 1);
    alone.fatal = await settledDialog(driver, 'fatal-modal-title', 'fatal-alone', true);
  });
});

test('the error over the settings over the login modal: each is sharp once the one above goes', { skip }, async () => {
  await withLauncher(async (driver) => {
    await driver.wait(statusChecking);
    await clickTopBar(driver, 'Config');
    await driver.wait(shown('settings-title'));
    alone.settings = await settledDialog(driver, 'settings-title', 'settings-alone');
    // The session restore opens the login modal, below the settings.
    gates.update.open(manifest('0.1.9'));
    gates.session.open(signedOut);
    await driver.wait(shown('login-modal-title'));
    await expectSharp(driver, 'settings-title', alone.settings, 'settings-over-login');
    // The news request fails: the error over both.
    await until('the news request', () => gates.tunnel.held.length > 0);
    gates.tunnel.open(refused, 1);
    await driver.wait(shown('launcher-error-modal-title'));
    await windowShot(driver, 'error-over-settings-over-login');
    await click(driver, okOnError);
    await driver.wait(gone('launcher-error-modal-title'));
    await expectSharp(driver, 'settings-title', alone.settings, 'settings-after-error');
    await click(driver, "[aria-label='Close settings']");
    await driver.wait(gone('settings-title'));
    alone.loginAfterSettings = await settledDialog(driver, 'login-modal-title', 'login-after-settings');
  });
});

test('the error over the login modal, then the error over the fatal over the login modal', { skip }, async () => {
  await withLauncher(async (driver) => {
    await driver.wait(statusChecking);
    await clickTopBar(driver, 'Login');
    await driver.wait("document.activeElement?.id === 'login-username'");
    alone.login = await settledDialog(driver, 'login-modal-title', 'login-alone');
    if (alone.loginAfterSettings)
      assert.ok(same(alone.loginAfterSettings, alone.login), 'the login modal, once the settings over it went, looks as when it opened alone');

    await until('the news request', () => gates.tunnel.held.length > 0);
    gates.tunnel.open(refused, 1);
    await driver.wait(shown('launcher-error-modal-title'));
    await windowShot(driver, 'error-over-login');
    await click(driver, okOnError);
    await driver.wait(gone('launcher-error-modal-title'));
    await expectSharp(driver, 'login-modal-title', alone.login, 'login-after-error');

    // The update check fails: the error over the fatal over the login modal.
    gates.update.open(broken);
    await driver.wait(`${shown('fatal-modal-title')} && ${shown('launcher-error-modal-title')}`);
    await windowShot(driver, 'error-over-fatal-over-login');
    await click(driver, okOnError);
    await driver.wait(gone('launcher-error-modal-title'));
    assert.ok(alone.fatal, 'the fatal modal alone was shot');
    await expectSharp(driver, 'fatal-modal-title', alone.fatal, 'fatal-over-login-after-error', true);
  });
});
