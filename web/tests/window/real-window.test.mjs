// The page in the real launcher window (WebKitGTK under a private Xvfb
// display), driven through the launcher's page driver. Run by CTest with
// LAUNCHER_PROGRAM and LAUNCHER_PAGE_DRIVER set, inside a private desktop
// session; the site is a stand-in on loopback.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { Driver } from '../support/window-driver.mjs';

const program = process.env.LAUNCHER_PROGRAM;
const driverProgram = process.env.LAUNCHER_PAGE_DRIVER;
const artifacts = resolve(process.env.LAUNCHER_TEST_ARTIFACTS || 'test-results');

// The stand-in site: a current launcher, no saved session.
let site;
let origin;
const tunnels = [];
const offline = () => ({ https_proxy: origin, HTTPS_PROXY: origin, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' });
before(async () => {
  site = createServer((req, res) => {
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(JSON.stringify(body));
    };
    if (req.url.endsWith('/version.json')) return send(200, { version: '0.1.9', url: `${origin}/launcher.zip`, sha256: '0'.repeat(64), notes: null });
    if (req.url.startsWith('/api/auth/session'))
      return send(200, { status: 200, message: 'ok', data: { logout_url: '', registration_type: 'open', user: null } });
    send(404, { status: 404, message: 'Not found', data: null });
  });
  // The page's own requests go to the built-in site; the webview is given
  // this server as its HTTPS proxy, which refuses every tunnel, so nothing
  // leaves the machine.
  site.on('connect', (req, socket) => {
    tunnels.push(req.url);
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  });
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${site.address().port}`;
  mkdirSync(artifacts, { recursive: true });
});
after(() => new Promise((ok) => site.close(ok)));

const statusIs = (text) => `document.querySelector('.status-line')?.textContent === ${JSON.stringify(text)}`;

test('signed out with the login modal, in the real window', { skip: !program || !driverProgram }, async () => {
  const driver = new Driver(program, { ...offline(), VQ_LAUNCHER_UPDATE_URL: `${origin}/launcher/linux/version.json`, VQ_LAUNCHER_AUTH_BASE_URL: origin });
  try {
    await driver.next();
    await driver.wait(statusIs('Login required before starting.'));
    assert.equal(await driver.eval("document.querySelector('#login-modal-title').textContent"), 'Login to Tolvar Quenn');
    // Fonts and images are the page's own, served by the launcher.
    await driver.wait("document.fonts.check('13px \"Noto Sans\"') && document.querySelector('.hero-logo').complete");
    assert.equal(await driver.eval("document.querySelector('.hero-logo').naturalWidth"), 1171);
    // The page's own requests for news and client builds went to the
    // built-in site through the refusing proxy; its error modal is dismissed.
    // The error modal, on top, has the focus on its OK; once it is gone the
    // login modal's user name has it.
    await driver.wait("document.getElementById('launcher-error-modal-title') !== null");
    assert.ok(tunnels.some((t) => t.endsWith(':443')));
    await driver.wait("document.activeElement?.matches('[aria-labelledby=launcher-error-modal-title] .modal-primary')");
    await driver.eval("document.querySelector('[aria-labelledby=launcher-error-modal-title] .modal-primary').click()");
    await driver.wait("document.querySelectorAll('[role=alertdialog]').length === 0");
    await driver.wait("document.activeElement?.id === 'login-username'");
    await driver.screenshot(join(artifacts, 'real-window-signed-out.png'));
    // The window may be gone before the answer comes back.
    await driver.eval("window.__LAUNCHER__.core.invoke('close_window')").catch(() => {});
    assert.equal((await driver.request('exit-status')).value, 0);
  } finally {
    await driver.close();
  }
});

test('a failing update check shows the error over the fatal modal, in the real window', { skip: !program || !driverProgram }, async () => {
  // The manifest address names a server that hangs up on every request
  // unanswered. (A port found free and closed again could be anyone's by the
  // time the launcher asks.)
  const hangUp = createServer();
  hangUp.on('connection', (socket) => socket.destroy());
  await new Promise((ok) => hangUp.listen(0, '127.0.0.1', ok));
  const port = hangUp.address().port;
  const driver = new Driver(program, { ...offline(), VQ_LAUNCHER_UPDATE_URL: `http://127.0.0.1:${port}/version.json`, VQ_LAUNCHER_AUTH_BASE_URL: origin });
  try {
    await driver.next();
    await driver.wait("document.querySelectorAll('[role=alertdialog]').length === 2");
    // The error modal comes later in the document, so it is the one on top.
    const kickers = await driver.eval("[...document.querySelectorAll('[role=alertdialog] .modal-kicker')].map((e) => e.textContent)");
    assert.deepEqual(kickers, ['Launcher update failed', 'Launcher error']);
    const fatal = await driver.eval("document.querySelector('[aria-labelledby=fatal-modal-title] .modal-message-text').textContent");
    assert.match(fatal, /^Failed to fetch update manifest: .*127\.0\.0\.1/);
    await driver.screenshot(join(artifacts, 'real-window-error-over-fatal.png'));
  } finally {
    await driver.close();
    await new Promise((ok) => hangUp.close(ok));
  }
});
