// The page as a player sees it, in Debian's chromium: each main state is
// compared with its reference image and checked with axe-core. The page is
// held still for the shots: fixed news, the first slide, fonts and images
// loaded, the pointer off every control, animations and the caret off.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { artifactsDir, launcherSuite, sessionFor, waitStatus } from '../support/harness.mjs';
import { seriousViolations } from '../support/accessibility.mjs';
import { compareWithReference } from '../support/reference-images.mjs';

const suite = await launcherSuite();
const artifacts = join(artifactsDir, 'looks');

const news = {
  status: 200,
  message: 'ok',
  data: {
    items: [
      { slug: 'winter-event', title: 'Winter event begins', author: 'Admin', age: '2 days ago' },
      { slug: 'patch-notes', title: 'Patch notes: new effects and a longer winter event script for the harbour', author: 'Ilsa', age: '5 days ago' },
      { slug: 'maintenance', title: 'Server maintenance on Tuesday', author: 'Admin', age: '1 week ago' },
    ],
  },
};
const signedIn = { auth_session: [sessionFor('aria')] };
const patchesFound = { ok: { clientKey: 'epic-7', clientLabel: 'Epic 7', currentVersion: 3, targetVersion: 5, fileCount: 2, patchAvailable: true } };
const half = { currentDownloaded: 512, currentTotal: 1024, totalDownloaded: 1024, total: 2048, fileCount: 2 };

const open = (options = {}) => suite.open({ still: true, site: { '/api/news?page=1&page_size=3': { body: news } }, ...options });
const waitReady = (l) => waitStatus(l, 'Launcher ready. Sign in completed.');
const loginDialog = (l) => l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' });
const errorModal = (l) => l.page.getByRole('alertdialog').filter({ hasText: 'Launcher error' });

/** Fonts, images and the news in place, and the pointer resting where nothing reacts to it. */
async function settle(l, { pointer = [2, 300] } = {}) {
  await l.page.locator('.news-row').nth(2).waitFor();
  await l.page.evaluate(async () => {
    await document.fonts.ready;
    const faces = ['400 13px "Noto Sans"', '500 13px "Noto Sans"', '700 13px "Noto Sans"', '400 13px Forum'];
    await Promise.all(faces.map((f) => document.fonts.load(f)));
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
  });
  // The backdrop drawn from its filtered pixels, not by the CSS filter.
  await l.page.locator('.backdrop-image.prefiltered').waitFor({ state: 'attached' });
  if (pointer) await l.page.mouse.move(...pointer);
}

/**
 * Shoots the page (or one element of it) and compares it with its reference;
 * then runs axe-core on the whole page. Both failures are reported together.
 */
async function look(l, name, { element, pointer } = {}) {
  await settle(l, { pointer });
  const target = element ? l.page.locator(element) : l.page;
  const png = await target.screenshot({ animations: 'disabled', caret: 'hide' });
  const failures = [compareWithReference(png, { engine: 'chromium', name, artifactsDir: artifacts })];
  const violations = await seriousViolations(l.page);
  if (violations) failures.push(`Accessibility of ${name}:\n${violations}`);
  const found = failures.filter(Boolean);
  if (found.length) assert.fail(found.join('\n'));
}

describe('main states', () => {
  test('signed out: the login modal over the main screen', async () => {
    const l = await open();
    await loginDialog(l).waitFor();
    await waitStatus(l, 'Login required before starting.');
    await l.page.waitForFunction(() => document.activeElement?.id === 'login-username');
    await look(l, 'signed-out');
  });

  test('the login modal filled in', async () => {
    const l = await open();
    await loginDialog(l).waitFor();
    await l.page.locator('#login-username').fill('aria');
    await l.page.locator('#login-password').fill('secret');
    await look(l, 'login-modal', { element: '.login-modal' });
  });

  test('a refused login: the message in the modal and the error modal over it', async () => {
    const l = await open({ answers: { login: [{ err: 'Invalid username or password.' }] } });
    await loginDialog(l).waitFor();
    await l.page.locator('#login-username').fill('aria');
    await l.page.locator('#login-password').fill('wrong');
    await loginDialog(l).getByRole('button', { name: 'Login' }).click();
    await loginDialog(l).getByRole('alert').getByText('Invalid username or password.').waitFor();
    await errorModal(l).waitFor();
    await look(l, 'login-error');
  });

  test('signed in and ready, and the launch button hovered and launching', async () => {
    const l = await open({ answers: { ...signedIn, launch_game: [{ hold: true }] } });
    await waitReady(l);
    const button = l.page.locator('.launch-button');
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await look(l, 'signed-in-ready');
    const box = await button.boundingBox();
    await look(l, 'launch-button-hover', { element: '.progress-right', pointer: [box.x + box.width / 2, box.y + box.height / 2] });
    await button.click();
    await l.held('launch_game');
    assert.equal(await button.textContent(), 'Launching...');
    await look(l, 'launch-button-launching', { element: '.progress-right' });
  });

  test('downloading, then repacking, with both bars part way', async () => {
    const l = await open({ answers: { ...signedIn, check_game_patches: [patchesFound], download_game_patches: [{ hold: true }] } });
    await l.held('download_game_patches');
    await l.emit('game-patch-progress', { stage: 'downloading', message: 'Downloading data.003', fileKey: 'k1', currentFile: 'data.003', fileIndex: 0, ...half });
    await l.page.waitForFunction(() => document.querySelector('.percent-figure').textContent === '25');
    await look(l, 'downloading');
    await l.emit('game-patch-progress', { stage: 'repacking', message: 'Repacking data.004', currentFile: 'data.004', fileIndex: 3, ...half, fileCount: 8 });
    await l.page.waitForFunction(() => document.querySelector('.percent-figure').textContent === '95');
    await look(l, 'repacking');
  });

  test('the settings modal', async () => {
    const l = await open({ answers: signedIn, storage: { 'launcher.clientFolder.epic-7': '/home/aria/Games/Tolvar Quenn' } });
    await waitReady(l);
    await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
    await l.page.getByRole('dialog', { name: 'Configuration' }).waitFor();
    await l.page.waitForFunction(() => document.activeElement?.id === 'launcher-epic-profile');
    await look(l, 'settings-modal');
  });

  test('no supported client', async () => {
    const l = await open({ answers: { ...signedIn, check_game_patches: [{ err: 'Client executable /games/none/SFrame.exe was not found.' }] } });
    await l.page.getByRole('alertdialog', { name: 'No Supported Client Found' }).waitFor();
    await look(l, 'unsupported-client');
  });

  test('the logout confirmation', async () => {
    const l = await open({ answers: signedIn });
    await waitReady(l);
    await l.page.locator('header').getByRole('button', { name: 'Logout' }).click();
    await l.page.getByRole('alertdialog', { name: 'Remove Saved Login?' }).waitFor();
    await look(l, 'logout-confirmation');
  });

  test('the error modal over the fatal modal', async () => {
    const l = await open({ answers: { check_self_update: [{ err: 'Failed to fetch update manifest: 503 Service Unavailable' }] } });
    await l.page.getByRole('alertdialog').filter({ hasText: 'Launcher update failed' }).waitFor();
    await errorModal(l).waitFor();
    await look(l, 'error-over-fatal');
  });
});

describe('footer layout', () => {
  test('a long status text stays on one line, cut with an ellipsis, and the footer keeps its height', async () => {
    const long = `Unable to check game patches: ${'the site answered with something the launcher did not expect, '.repeat(4)}end.`;
    const l = await open({ answers: { ...signedIn, check_game_patches: [{ match: { clientFolder: '/games/long' }, err: long }, { ok: { patchAvailable: false } }] } });
    await waitReady(l);
    const footer = l.page.locator('footer');
    const statusLine = l.page.locator('.status-line');
    const before = { footer: await footer.boundingBox(), line: await statusLine.boundingBox() };
    await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
    await l.page.locator('#client-folder').fill('/games/long');
    await l.page.getByRole('dialog', { name: 'Configuration' }).getByRole('button', { name: 'Save' }).click();
    await waitStatus(l, long);
    const line = await statusLine.evaluate((e) => ({ title: e.title, cut: e.scrollWidth > e.clientWidth, overflow: getComputedStyle(e).textOverflow }));
    assert.deepEqual(line, { title: long, cut: true, overflow: 'ellipsis' });
    assert.deepEqual({ footer: await footer.boundingBox(), line: await statusLine.boundingBox() }, before);
  });
});

describe('buttons', () => {
  const looks = (l, selector) =>
    l.page.locator(selector).evaluate((b) => {
      const s = getComputedStyle(b);
      return {
        border: s.borderTopWidth,
        background: s.backgroundImage.startsWith('linear-gradient(rgb(201, 108, 62) 0%, rgb(162, 78, 44) 68%, rgb(120, 54, 30) 100%)'),
        color: s.color,
        transform: s.textTransform,
        fontSize: s.fontSize,
        fontWeight: s.fontWeight,
        cursor: s.cursor,
        opacity: s.opacity,
      };
    });
  const launch = { border: '0px', background: true, color: 'rgb(236, 219, 184)', transform: 'uppercase', fontSize: '16px', fontWeight: '600' };

  test('the launch button: enabled, hovered and disabled', async () => {
    const l = await open({ answers: signedIn });
    await waitReady(l);
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    assert.deepEqual(await looks(l, '.launch-button'), { ...launch, cursor: 'pointer', opacity: '1' });
    await l.page.locator('.launch-button').hover();
    assert.deepEqual(await looks(l, '.launch-button'), { ...launch, cursor: 'pointer', opacity: '1' });
    await l.page.locator('.launch-button').evaluate((b) => (b.disabled = true));
    assert.deepEqual(await looks(l, '.launch-button'), { ...launch, cursor: 'default', opacity: '0.72' });
  });

  test('the settings modal buttons have no border', async () => {
    const l = await open({ answers: signedIn });
    await waitReady(l);
    await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
    const modal = { ...launch, fontSize: '11px', fontWeight: '400', cursor: 'pointer', opacity: '1' };
    for (const selector of ['.settings-modal .modal-primary', '.settings-modal .modal-secondary >> nth=0', '.settings-modal .browse']) {
      assert.deepEqual(await looks(l, selector), modal, selector);
    }
  });
});
