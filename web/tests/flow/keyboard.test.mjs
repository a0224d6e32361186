import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launcherSuite, sessionFor, waitStatus } from '../support/harness.mjs';

const suite = await launcherSuite();
const signedIn = { auth_session: [sessionFor('aria')] };

// What has the focus: an element's id, else its text.
const focused = (l) =>
  l.page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent?.trim() || document.activeElement?.tagName);

// Whether the focus is inside the dialog that `selector` finds.
const focusInside = (l, selector) => l.page.evaluate((s) => !!document.activeElement?.closest(s), selector);

async function waitFocus(l, name) {
  await l.page.waitForFunction(
    (n) => (document.activeElement?.id || document.activeElement?.textContent?.trim()) === n,
    name,
  );
}

/**
 * Walks Tab once round the dialog and one step further, then Shift+Tab the
 * same way: the focus never leaves it and comes back to where it started.
 */
async function assertTabStaysInside(l, selector) {
  const count = await l.page.evaluate(
    (s) =>
      document
        .querySelector(s)
        .querySelectorAll('button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href]').length,
    selector,
  );
  const start = await focused(l);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < count; i++) {
      await l.page.keyboard.press(key);
      assert.ok(await focusInside(l, selector), `${key} number ${i + 1} left ${selector} (focus on ${await focused(l)})`);
    }
    assert.equal(await focused(l), start, `${key} did not come round to the start`);
  }
}

const waitMain = async (l) => {
  await l.page.getByText('Logged in as').waitFor();
  await waitStatus(l, 'Launcher ready. Sign in completed.');
};

// Each modal as a keyboard player meets it: how it is opened (by keyboard,
// from the element that then has the focus), what takes the focus, how it is
// closed (`closer`: the button one Shift+Tab reaches from there, pressed with
// Enter; else `close`) and where the focus goes back to.
const cases = [
  {
    name: 'settings modal',
    answers: signedIn,
    opener: 'Config',
    dialog: '.settings-modal',
    takes: 'launcher-epic-profile',
    closer: 'X',
  },
  {
    name: 'logout confirmation',
    answers: signedIn,
    opener: 'Logout',
    dialog: '[aria-labelledby="logout-confirm-title"]',
    takes: 'Log Out',
    closer: 'Cancel',
  },
  {
    name: 'launcher error over the settings modal',
    answers: { ...signedIn, pick_folder: [{ err: 'No folder chooser on this desktop.' }] },
    opener: 'Config',
    then: async (l) => {
      // Browse, by keyboard: Tab from the version select and the folder field.
      await waitFocus(l, 'launcher-epic-profile');
      await l.page.keyboard.press('Tab');
      await l.page.keyboard.press('Tab');
      assert.equal(await focused(l), 'Browse');
      await l.page.keyboard.press('Enter');
    },
    dialog: '[aria-labelledby="launcher-error-modal-title"]',
    takes: 'OK',
    close: (l) => l.page.keyboard.press('Enter'),
    back: 'Browse',
  },
];

describe('keyboard', () => {
  for (const c of cases) {
    test(`${c.name}: takes the focus, keeps Tab inside and gives the focus back`, async () => {
      const l = await suite.open({ answers: c.answers, still: true });
      await waitMain(l);
      const opener = l.page.locator('header').getByRole('button', { name: c.opener });
      await opener.focus();
      await l.page.keyboard.press('Enter');
      await c.then?.(l);
      await l.page.locator(c.dialog).waitFor();
      await waitFocus(l, c.takes);
      await assertTabStaysInside(l, c.dialog);
      if (c.closer) {
        await l.page.keyboard.press('Shift+Tab');
        assert.equal(await focused(l), c.closer);
        await l.page.keyboard.press('Enter');
      } else {
        await c.close(l);
      }
      await l.page.locator(c.dialog).waitFor({ state: 'detached' });
      await waitFocus(l, c.back ?? c.opener);
      await l.close();
    });
  }

  test('a mistyped password and then the right one, by keyboard alone', async () => {
    const l = await suite.open({
      answers: {
        auth_session: [{ ok: { user: null } }, sessionFor('aria')],
        login: [{ err: 'Invalid username or password.' }, { ok: { displayName: 'aria' } }],
      },
      still: true,
    });
    await waitFocus(l, 'login-username');
    await l.page.keyboard.type('aria');
    await l.page.keyboard.press('Tab');
    await l.page.keyboard.type('wrong');
    await l.page.keyboard.press('Enter');
    // The error modal over the login modal has the focus on its OK...
    const error = '[aria-labelledby="launcher-error-modal-title"]';
    await l.page.locator(error).getByText('Invalid username or password.').waitFor();
    await waitFocus(l, 'OK');
    await assertTabStaysInside(l, error);
    await l.page.keyboard.press('Enter');
    await l.page.locator(error).waitFor({ state: 'detached' });
    // ...and gives it back to the password field.
    await waitFocus(l, 'login-password');
    await l.page.keyboard.press('ControlOrMeta+A');
    await l.page.keyboard.type('right');
    await l.page.keyboard.press('Enter');
    await waitMain(l);
    assert.equal(await l.page.locator('.modal-backdrop').count(), 0);
    assert.ok(await l.page.getByRole('button', { name: 'Start Game' }).isEnabled());
    const logins = (await l.calls()).filter((c) => c.cmd === 'login').map((c) => c.args.password);
    assert.deepEqual(logins, ['wrong', 'right']);
    await l.close();
  });

  test('a failing update check: the error modal, then the fatal modal, take the focus in turn', async () => {
    const l = await suite.open({ answers: { check_self_update: [{ err: 'Failed to fetch update manifest: 503' }] } });
    const error = '[aria-labelledby="launcher-error-modal-title"]';
    const fatal = '[aria-labelledby="fatal-modal-title"]';
    await l.page.locator(fatal).waitFor();
    await waitFocus(l, 'OK');
    await assertTabStaysInside(l, error);
    await l.page.keyboard.press('Enter');
    await l.page.locator(error).waitFor({ state: 'detached' });
    await waitFocus(l, 'Close Launcher');
    await assertTabStaysInside(l, fatal);
    await l.page.keyboard.press('Enter');
    await l.page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'close_window'));
    await l.close();
  });

  test('the unsupported-client and logout modals close on no key', async () => {
    const l = await suite.open({
      answers: { ...signedIn, check_game_patches: [{ err: 'Client executable /games/none/SFrame.exe was not found.' }] },
      still: true,
    });
    const unsupported = '[aria-labelledby="unsupported-client-modal-title"]';
    await l.page.locator(unsupported).waitFor();
    await waitFocus(l, 'Open Config');
    await assertTabStaysInside(l, unsupported);
    for (const key of ['Escape', 'Backspace', 'q']) await l.page.keyboard.press(key);
    await l.idle();
    assert.ok(await l.page.locator(unsupported).isVisible());
    // Open Config by keyboard: the settings modal takes the focus from it.
    await l.page.keyboard.press('Enter');
    await waitFocus(l, 'launcher-epic-profile');
    await l.close();

    const m = await suite.open({ answers: signedIn, still: true });
    await waitMain(m);
    await m.page.locator('header').getByRole('button', { name: 'Logout' }).focus();
    await m.page.keyboard.press('Enter');
    const confirm = '[aria-labelledby="logout-confirm-title"]';
    await waitFocus(m, 'Log Out');
    await m.page.keyboard.press('Escape');
    await m.idle();
    assert.ok(await m.page.locator(confirm).isVisible());
    assert.ok(!(await m.commands()).includes('logout'));
    await m.close();
  });
});
