import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launcherSuite, screenshot, sessionFor, waitStatus } from '../support/harness.mjs';

const suite = await launcherSuite();

const signedIn = { auth_session: [sessionFor('aria')] };
const settingsDialog = (l) => l.page.getByRole('dialog', { name: 'Configuration' });
const waitReady = (l) => waitStatus(l, 'Launcher ready. Sign in completed.');

async function openSettings(l) {
  await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
  await settingsDialog(l).waitFor();
}

describe('profiles', () => {
  test('first run: empty folder, the prefix sentinel and no version picker', async () => {
    const l = await suite.open({ answers: signedIn });
    await waitReady(l);
    await openSettings(l);
    assert.equal(await l.page.locator('#client-folder').inputValue(), '');
    assert.equal(await l.page.locator('#wine-prefix').inputValue(), '/path/to/prefix');
    assert.equal(await l.page.locator('#launcher-version-select').count(), 0);
    // Two profiles: the version select is there and has the focus.
    assert.equal(await l.page.evaluate(() => document.activeElement?.id), 'launcher-epic-profile');
    assert.match(await settingsDialog(l).textContent(), /Choose the client folder used for Epic 7 and set the Wine prefix\./);
    assert.equal((await l.storage())['launcher.activeEpicProfile'], 'epic-7');
    await screenshot(l.page, 'settings-modal');
    await l.close();
  });

  test('a stored key the site no longer offers falls back to the default profile', async () => {
    const l = await suite.open({
      answers: signedIn,
      storage: { 'launcher.activeEpicProfile': 'retired', 'launcher.clientFolder.classic': '/games/classic' },
    });
    await waitReady(l);
    assert.equal((await l.storage())['launcher.activeEpicProfile'], 'epic-7');
    // A configured profile and more than one on offer: the footer picker shows.
    const picker = l.page.locator('#launcher-version-select');
    await picker.waitFor();
    assert.equal(await picker.inputValue(), 'epic-7');
    assert.deepEqual(await picker.locator('option').allTextContents(), ['Epic 7 (Default)', 'Classic']);
    await l.close();
  });

  test('picking another version applies its saved fields and checks it', async () => {
    const l = await suite.open({
      answers: signedIn,
      storage: { 'launcher.clientFolder.classic': '/games/classic', 'launcher.winePrefix.classic': '/pfx/classic' },
    });
    await waitReady(l);
    await openSettings(l);
    await l.page.locator('#client-folder').fill('/typed/but/unsaved');
    await l.page.locator('#launcher-epic-profile').selectOption('classic');
    assert.equal(await l.page.locator('#client-folder').inputValue(), '/games/classic');
    assert.equal(await l.page.locator('#wine-prefix').inputValue(), '/pfx/classic');
    await l.page.waitForFunction(() =>
      window.__bridge.calls.some((c) => c.cmd === 'check_game_patches' && c.args.clientVersionKey === 'classic'),
    );
    assert.equal((await l.storage())['launcher.activeEpicProfile'], 'classic');
    await l.close();
  });

  test('Browse saves the picked folder at once; Cancel drops typed edits', async () => {
    const l = await suite.open({
      answers: { ...signedIn, pick_folder: [{ ok: '/home/aria/Games/Tolvar Quenn' }] },
    });
    await waitReady(l);
    await openSettings(l);
    await settingsDialog(l).getByRole('button', { name: 'Browse' }).click();
    await l.page.waitForFunction(() => document.querySelector('#client-folder').value.endsWith('Tolvar Quenn'));
    assert.equal((await l.storage())['launcher.clientFolder.epic-7'], '/home/aria/Games/Tolvar Quenn');
    await l.page.locator('#wine-prefix').fill('/not/saved');
    await settingsDialog(l).getByRole('button', { name: 'Cancel' }).click();
    await settingsDialog(l).waitFor({ state: 'detached' });
    await openSettings(l);
    assert.equal(await l.page.locator('#client-folder').inputValue(), '/home/aria/Games/Tolvar Quenn');
    assert.equal(await l.page.locator('#wine-prefix').inputValue(), '/path/to/prefix');
    await l.close();
  });

  const pickerCases = [
    { name: 'a refused folder picker is reported and changes nothing', answer: { err: 'No folder chooser on this desktop.' }, error: 'No folder chooser on this desktop.' },
    { name: 'a cancelled folder picker changes nothing', answer: { ok: null }, error: null },
  ];
  for (const c of pickerCases) {
    test(c.name, async () => {
      const l = await suite.open({ answers: { ...signedIn, pick_folder: [c.answer] }, storage: { 'launcher.clientFolder.epic-7': '/games/tq' } });
      await waitReady(l);
      await openSettings(l);
      const checks = (await l.commands()).filter((x) => x === 'check_game_patches').length;
      await settingsDialog(l).getByRole('button', { name: 'Browse' }).click();
      await l.answered('pick_folder');
      await l.idle();
      assert.equal(await l.page.locator('#client-folder').inputValue(), '/games/tq');
      assert.equal((await l.storage())['launcher.clientFolder.epic-7'], '/games/tq');
      assert.equal((await l.commands()).filter((x) => x === 'check_game_patches').length, checks);
      const errors = l.page.getByRole('alertdialog').filter({ hasText: 'Launcher error' });
      if (c.error) {
        assert.equal(await errors.locator('.modal-message-text').textContent(), c.error);
        assert.equal(await l.status(), 'Unable to open the client folder picker.');
      } else {
        assert.equal(await errors.count(), 0);
        assert.equal(await l.status(), 'Launcher ready. Sign in completed.');
      }
      await l.close();
    });
  }

  test('a newer scheduled check replaces one that has not started', async () => {
    const l = await suite.open({ answers: signedIn });
    await waitReady(l);
    await openSettings(l);
    const before = (await l.calls()).filter((c) => c.cmd === 'check_game_patches').length;
    // Two switches before the timer queue comes round: each schedules a
    // check, and only the newer one runs.
    await l.page.evaluate(async () => {
      const select = document.querySelector('#launcher-epic-profile');
      for (const key of ['classic', 'epic-7']) {
        select.value = key;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        for (let i = 0; i < 100 && localStorage.getItem('launcher.activeEpicProfile') !== key; i++) await Promise.resolve();
        if (localStorage.getItem('launcher.activeEpicProfile') !== key) throw new Error(`the switch to ${key} did not apply`);
      }
    });
    // The older timer was due first, so once the newer check has gone out the older one had its turn.
    await l.page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.cmd === 'check_game_patches').length > n, before);
    await l.idle();
    const checks = (await l.calls()).filter((c) => c.cmd === 'check_game_patches').slice(before);
    assert.deepEqual(checks.map((c) => c.args.clientVersionKey), ['epic-7']);
    await l.close();
  });

  test('Save stores the fields as typed and checks again', async () => {
    const l = await suite.open({ answers: signedIn });
    await waitReady(l);
    await openSettings(l);
    await l.page.locator('#client-folder').fill(' /games/tq ');
    await l.page.locator('#wine-prefix').fill('   ');
    const before = (await l.commands()).filter((c) => c === 'check_game_patches').length;
    await settingsDialog(l).getByRole('button', { name: 'Save' }).click();
    await settingsDialog(l).waitFor({ state: 'detached' });
    await l.page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.cmd === 'check_game_patches').length > n, before);
    const storage = await l.storage();
    assert.equal(storage['launcher.clientFolder.epic-7'], ' /games/tq ');
    assert.equal(storage['launcher.winePrefix.epic-7'], '   ');
    await l.close();
  });

  test('a failed client list falls back to the default profile and says so', async () => {
    const l = await suite.open({
      answers: signedIn,
      site: { '/api/launcher/clients': { status: 503, body: { status: 503, message: 'maintenance' } } },
    });
    await l.page.getByRole('alertdialog').getByText('Error: Launcher clients request failed with 503', { exact: true }).waitFor();
    assert.equal((await l.storage())['launcher.activeEpicProfile'], 'default');
    await l.close();
  });
});

describe('unsupported client', () => {
  const missing = { err: 'Client executable /games/none/SFrame.exe was not found.' };

  test('Open Config, Browse and a quiet check on Save', async () => {
    const l = await suite.open({
      answers: {
        ...signedIn,
        check_game_patches: [
          missing,
          {
            match: { clientFolder: '/games/classic' },
            ok: { clientKey: 'classic', clientLabel: 'Classic', currentVersion: 3, targetVersion: 5, fileCount: 2, patchAvailable: true },
          },
        ],
        pick_folder: [{ ok: '/games/classic' }],
      },
    });
    const unsupported = l.page.getByRole('alertdialog', { name: 'No Supported Client Found' });
    await unsupported.waitFor();
    assert.equal(await l.status(), 'No supported client found. Please set them up or put launcher in client folder.');
    // The backdrop does not close it.
    await l.page.mouse.click(10, 10);
    assert.ok(await unsupported.isVisible());
    await unsupported.getByRole('button', { name: 'Open Config' }).click();
    await settingsDialog(l).waitFor();
    await settingsDialog(l).getByRole('button', { name: 'Browse' }).click();
    await l.page.waitForFunction(() => document.querySelector('#client-folder').value === '/games/classic');
    // Browse in this flow only fills the field.
    assert.equal((await l.storage())['launcher.clientFolder.epic-7'], undefined);
    const checksBefore = (await l.commands()).filter((c) => c === 'check_game_patches').length;
    await settingsDialog(l).getByRole('button', { name: 'Save' }).click();
    await settingsDialog(l).waitFor({ state: 'detached' });
    const calls = await l.calls();
    const checks = calls.filter((c) => c.cmd === 'check_game_patches');
    assert.equal(checks.length, checksBefore + 1);
    assert.deepEqual(checks.at(-1).args, { clientFolder: '/games/classic', clientVersionKey: 'epic-7' });
    assert.ok(!calls.some((c) => c.cmd === 'download_game_patches'));
    assert.equal(await l.status(), 'Patch 3 -> 5 is ready to download.');
    // The native side recognised another version: it is adopted with the folder.
    const storage = await l.storage();
    assert.equal(storage['launcher.activeEpicProfile'], 'classic');
    assert.equal(storage['launcher.clientFolder.classic'], '/games/classic');
    await l.close();
  });

  test('Cancel in the unsupported flow closes the launcher', async () => {
    const l = await suite.open({ answers: { ...signedIn, check_game_patches: [missing] } });
    const unsupported = l.page.getByRole('alertdialog', { name: 'No Supported Client Found' });
    await unsupported.getByRole('button', { name: 'Open Config' }).click();
    await settingsDialog(l).getByRole('button', { name: 'Cancel' }).click();
    await l.page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'close_window'));
    assert.ok(await settingsDialog(l).isVisible());
    await l.close();
  });

  const leaveCases = [
    { name: '"X" in the unsupported flow closes the launcher', leave: (l) => settingsDialog(l).getByRole('button', { name: 'Close settings' }).click(), close: { ok: null }, windowCloses: 0 },
    { name: 'a backdrop click in the unsupported flow closes the launcher', leave: (l) => l.page.mouse.click(10, 10), close: { ok: null }, windowCloses: 0 },
    { name: 'a refused close_window leaves it to the page window', leave: (l) => settingsDialog(l).getByRole('button', { name: 'Cancel' }).click(), close: { err: 'refused' }, windowCloses: 1 },
  ];
  for (const c of leaveCases) {
    test(c.name, async () => {
      const l = await suite.open({ answers: { ...signedIn, check_game_patches: [missing], close_window: [c.close] } });
      await l.page.getByRole('alertdialog', { name: 'No Supported Client Found' }).getByRole('button', { name: 'Open Config' }).click();
      await settingsDialog(l).waitFor();
      await c.leave(l);
      await l.answered('close_window');
      await l.idle();
      assert.equal(await l.page.evaluate(() => window.__bridge.windowCloses), c.windowCloses);
      assert.ok(await settingsDialog(l).isVisible());
      await l.close();
    });
  }

  test('another failure reports the error instead of the setup modal', async () => {
    const l = await suite.open({
      answers: { ...signedIn, check_game_patches: [{ err: 'Unable to determine launcher directory.' }] },
    });
    await l.page.getByRole('alertdialog').filter({ hasText: 'Launcher error' }).getByText('Unable to determine launcher directory.').waitFor();
    assert.equal(await l.page.getByRole('alertdialog', { name: 'No Supported Client Found' }).count(), 0);
    await l.close();
  });
});
