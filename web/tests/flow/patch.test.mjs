import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launcherSuite, screenshot, sessionFor, waitStatus } from '../support/harness.mjs';

const suite = await launcherSuite();

const signedIn = { auth_session: [sessionFor('aria')] };
const percent = (l) => l.page.locator('.percent-figure').textContent();
const metrics = (l) => l.page.locator('.metric-value').allTextContents();
const launchButton = (l) => l.page.locator('.launch-button');
const waitReady = (l) => waitStatus(l, 'Launcher ready. Sign in completed.');
const patchesFound = { ok: { clientKey: 'epic-7', clientLabel: 'Epic 7', currentVersion: 3, targetVersion: 5, fileCount: 2, patchAvailable: true } };
const waitText = (l, selector, text) =>
  l.page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

describe('patch check', () => {
  test('patches found are downloaded at once, filling three bands', async () => {
    const l = await suite.open({
      answers: {
        ...signedIn,
        check_game_patches: [{ ok: { clientKey: 'epic-7', clientLabel: 'Epic 7', currentVersion: 3, targetVersion: 5, fileCount: 2, patchAvailable: true } }],
        download_game_patches: [{ hold: true }],
      },
    });
    await l.held('download_game_patches');
    assert.equal(await l.status(), 'Downloading patch 3 -> 5.');
    assert.deepEqual(await metrics(l), ['Patch 3 -> 5', '2 patch files', 'Downloading']);
    const download = (await l.calls()).find((c) => c.cmd === 'download_game_patches');
    assert.deepEqual(download.args, { clientFolder: '', clientVersionKey: 'epic-7' });

    const half = { currentDownloaded: 512, currentTotal: 1024, totalDownloaded: 1024, total: 2048, fileCount: 2 };
    await l.emit('game-patch-progress', { stage: 'downloading', message: 'Downloading data.003', fileKey: 'k1', currentFile: 'data.003', fileIndex: 0, ...half });
    await waitText(l, '.percent-figure', '25');
    assert.equal(await l.status(), 'Downloading data.003');
    assert.deepEqual(await metrics(l), ['512 B / 1.0 KB', 'data.003', 'File 1 / 2']);
    await l.emit('game-patch-progress', { stage: 'applying', message: '', currentFile: 'data.003', fileIndex: 1, ...half });
    await waitText(l, '.percent-figure', '70');
    assert.equal(await l.status(), 'Downloading data.003');
    await l.emit('game-patch-progress', { stage: 'repacking', message: 'Repacking data.004', currentFile: 'data.004', fileIndex: 3, ...half, fileCount: 8 });
    await waitText(l, '.percent-figure', '95');
    assert.equal((await l.page.locator('.metric-label').allTextContents())[0], 'Repack');
    assert.equal(await l.page.getByRole('progressbar', { name: 'Total patch progress' }).getAttribute('aria-valuenow'), '95');
    assert.equal(await l.page.getByRole('progressbar', { name: 'Current file progress' }).getAttribute('aria-valuenow'), '50');
    assert.ok(await launchButton(l).isDisabled());
    assert.equal(await l.page.locator('header').getByRole('button', { name: 'Working...' }).count(), 1);
    await screenshot(l.page, 'signed-in-downloading');

    await l.release('download_game_patches', { ok: { clientKey: 'epic-7', currentVersion: 5, targetVersion: 5, fileCount: 2, patchAvailable: false } });
    await waitReady(l);
    assert.ok((await l.statuses()).includes('Patch applied and client data repacked. Launcher ready.'));
    assert.equal(await percent(l), '100');
    assert.deepEqual(await metrics(l), ['Patch 3 -> 5', 'Patch applied and repacked', 'Ready']);
    assert.ok(await launchButton(l).isEnabled());
    await l.close();
  });

  for (const [fileCount, text] of [[1, '1 patch file'], [0, '0 patch files']]) {
    test(`a download of ${fileCount} announces "${text}"`, async () => {
      const l = await suite.open({
        answers: {
          ...signedIn,
          check_game_patches: [{ ok: { clientKey: 'epic-7', currentVersion: 3, targetVersion: 4, fileCount, patchAvailable: true } }],
          download_game_patches: [{ hold: true }],
        },
      });
      await l.held('download_game_patches');
      assert.deepEqual(await metrics(l), ['Patch 3 -> 4', text, 'Downloading']);
      await l.close();
    });
  }

  test('a total of 100 keeps the current-file bar full', async () => {
    const l = await suite.open({ answers: { ...signedIn, check_game_patches: [patchesFound], download_game_patches: [{ hold: true }] } });
    await l.held('download_game_patches');
    await l.emit('game-patch-progress', { stage: 'repacking', message: '', currentFile: 'data.008', fileIndex: 7, fileCount: 8, currentDownloaded: 0, currentTotal: 0, totalDownloaded: 100, total: 100 });
    await waitText(l, '.percent-figure', '100');
    assert.equal(await l.page.getByRole('progressbar', { name: 'Current file progress' }).getAttribute('aria-valuenow'), '100');
    assert.equal(await l.page.getByRole('progressbar', { name: 'Total patch progress' }).getAttribute('aria-valuenow'), '100');
    await l.close();
  });

  test('a self-update in progress keeps the launch disabled', async () => {
    const l = await suite.open({ answers: signedIn });
    await waitReady(l);
    assert.ok(await launchButton(l).isEnabled());
    await l.emit('self-update-progress', { stage: 'downloading', message: 'x', downloaded: 1, total: 2 });
    await l.page.waitForFunction(() => document.querySelector('.launch-button').disabled);
    await l.emit('self-update-progress', { stage: 'idle', message: '', downloaded: null, total: null });
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await l.close();
  });
});

describe('repack', () => {
  test('Repack runs 0 to 100 in manual mode and reports the bytes written', async () => {
    const l = await suite.open({ answers: { ...signedIn, repack_client: [{ hold: true }] } });
    await waitReady(l);
    await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
    await l.page.locator('#client-folder').fill(' /games/tq');
    await l.page.getByRole('button', { name: 'Repack' }).click();
    await l.held('repack_client');
    assert.ok(await l.page.getByRole('button', { name: 'Repacking...' }).isDisabled());
    assert.equal(await l.status(), 'Repacking client data files.');
    const repack = (await l.calls()).find((c) => c.cmd === 'repack_client');
    assert.deepEqual(repack.args, { clientFolder: ' /games/tq', clientVersionKey: 'epic-7' });
    await l.emit('game-patch-progress', { stage: 'repacking', message: '', currentFile: 'data.002', fileIndex: 1, fileCount: 8, currentDownloaded: 0, currentTotal: 0, totalDownloaded: 50, total: 100 });
    await waitText(l, '.percent-figure', '50');
    await l.release('repack_client', { ok: { fileCount: 8, bytesWritten: 1536 } });
    await waitText(l, '.status-line', 'Client data files repacked.');
    assert.equal(await percent(l), '100');
    assert.deepEqual(await metrics(l), ['1.5 KB', 'Repack complete', 'Ready']);
    assert.ok(await l.page.getByRole('button', { name: 'Repack' }).isEnabled());
    await l.close();
  });
});

describe('launch', () => {
  const cases = [
    {
      name: 'a blank folder sends an empty key and the sentinel is never sent',
      storage: { 'launcher.clientFolder.epic-7': '   ', 'launcher.winePrefix.epic-7': '/path/to/prefix' },
      os: 'linux',
      args: { clientFolder: '   ', clientVersionKey: '', winePrefix: null },
    },
    {
      name: 'a folder sends the profile key and the trimmed prefix on linux',
      storage: { 'launcher.clientFolder.epic-7': '/games/tq', 'launcher.winePrefix.epic-7': ' /home/aria/.wine ' },
      os: 'linux',
      args: { clientFolder: '/games/tq', clientVersionKey: 'epic-7', winePrefix: '/home/aria/.wine' },
    },
    {
      name: 'off linux the prefix is null',
      storage: { 'launcher.clientFolder.epic-7': '/games/tq', 'launcher.winePrefix.epic-7': '/home/aria/.wine' },
      os: 'windows',
      args: { clientFolder: '/games/tq', clientVersionKey: 'epic-7', winePrefix: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const l = await suite.open({
        answers: { ...signedIn, launcher_platform: [{ ok: { os: c.os } }] },
        storage: c.storage,
      });
      await waitReady(l);
      // The switch rule has applied the saved fields once the profile is checked.
      await l.page.waitForFunction(() => window.__bridge.calls.filter((x) => x.cmd === 'check_game_patches').length >= 2);
      await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
      assert.equal(await launchButton(l).textContent(), 'Start Game');
      await launchButton(l).click();
      await waitText(l, '.status-line', 'Game launch requested.');
      const launch = (await l.calls()).find((x) => x.cmd === 'launch_game');
      assert.deepEqual(launch.args, { accountName: 'aria', oneTimeKey: 'otk-1', ...c.args });
      await l.close();
    });
  }

  test('the button keeps "Launching..." for its settle time after the answer', async () => {
    const l = await suite.open({ answers: signedIn });
    await waitReady(l);
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await l.page.evaluate(() => {
      const button = document.querySelector('.launch-button');
      const texts = (window.__launchTexts = []);
      new MutationObserver(() => texts.push({ text: button.textContent, disabled: button.disabled, at: performance.now() })).observe(button, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await launchButton(l).click();
    await waitText(l, '.status-line', 'Game launch requested.');
    // The button's states come from the record: on a busy machine the settle
    // time may be over before a look from here reaches the page.
    await l.page.waitForFunction(() => document.querySelector('.launch-button').textContent === 'Start Game');
    const answered = (await l.page.evaluate(() => window.__bridge.answered)).find((a) => a.cmd === 'launch_game').at;
    const texts = await l.page.evaluate(() => window.__launchTexts);
    const back = texts.find((t) => t.text === 'Start Game');
    assert.equal(texts[0].text, 'Launching...', JSON.stringify(texts));
    assert.ok(texts[0].disabled, JSON.stringify(texts));
    // The settle time is 1100 ms; the timer fires no sooner, and the clock is
    // read to within a few milliseconds.
    assert.ok(back.at - answered >= 1095, `back after ${back.at - answered} ms`);
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await l.close();
  });

  test('a refused launch is reported and the button comes back', async () => {
    const l = await suite.open({
      answers: { ...signedIn, launch_game: [{ err: '' }] },
    });
    await waitReady(l);
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await launchButton(l).click();
    await l.page.getByRole('alertdialog').getByText('Failed to launch the game.').waitFor();
    await l.page.getByRole('button', { name: 'OK' }).click();
    await l.page.waitForFunction(() => document.querySelector('.launch-button').textContent === 'Start Game');
    await l.page.waitForFunction(() => !document.querySelector('.launch-button').disabled);
    await l.close();
  });
});
