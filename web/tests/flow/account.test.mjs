import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launcherSuite, screenshot, sessionFor, waitStatus } from '../support/harness.mjs';

const suite = await launcherSuite();

const loginDialog = (l) => l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' });
const errorModal = (l) => l.page.getByRole('alertdialog').filter({ hasText: 'Launcher error' });

describe('session restore', () => {
  test('a saved session signs in, fetches the key and checks the client', async () => {
    const l = await suite.open({ answers: { auth_session: [sessionFor('aria')] } });
    await l.page.getByText('Logged in as').waitFor();
    await waitStatus(l, 'Launcher ready. Sign in completed.');
    assert.equal(await l.page.locator('.account-name').textContent(), 'aria');
    const commands = await l.commands();
    assert.ok(commands.indexOf('fetch_one_time_key') > commands.indexOf('auth_session'));
    assert.ok(commands.includes('check_game_patches'));
    assert.equal(await loginDialog(l).count(), 0);
    assert.ok(await l.page.getByRole('button', { name: 'Start Game' }).isEnabled());
    await l.close();
  });

  test('a user without a login name is told to sign in again', async () => {
    const session = sessionFor(null);
    const l = await suite.open({ answers: { auth_session: [session] } });
    await loginDialog(l).waitFor();
    await errorModal(l).getByText('Saved launcher login is missing the account login_name. Please sign in again once.').waitFor();
    assert.equal(await l.status(), 'Login required before starting.');
    assert.ok(!(await l.commands()).includes('fetch_one_time_key'));
    await l.close();
  });

  test('an expired session shows the expiry text over the site message', async () => {
    const l = await suite.open({
      answers: { auth_session: [{ ok: { user: null, errorMessage: 'Session store unreadable', sessionExpired: true } }] },
    });
    await errorModal(l).getByText('Your saved session expired. Please sign in again.').waitFor();
    await loginDialog(l).waitFor();
    await l.close();
  });

  test('a key that cannot be fetched leaves the page signed in without a launch', async () => {
    const l = await suite.open({
      answers: { auth_session: [sessionFor('aria')], fetch_one_time_key: [{ err: 'One-time key request failed: 500 Internal Server Error' }] },
    });
    await errorModal(l).getByText('One-time key request failed: 500 Internal Server Error').waitFor();
    await l.page.waitForFunction(() => window.__bridge.statuses.includes('Signed in, but unable to refresh the launch key.'));
    assert.ok(await l.page.getByRole('button', { name: 'Launch', exact: true }).isDisabled());
    await l.close();
  });
});

describe('login modal', () => {
  test('signs in with the trimmed name and the password as typed', async () => {
    const l = await suite.open({
      answers: { auth_session: [{ ok: { user: null } }, sessionFor('aria')] },
    });
    const dialog = loginDialog(l);
    await dialog.waitFor();
    await l.page.waitForFunction(() => document.activeElement?.id === 'login-username');
    await l.page.locator('#login-username').fill('  aria  ');
    await l.page.locator('#login-password').fill(' secret ');
    await l.page.locator('#login-password').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const login = (await l.calls()).find((c) => c.cmd === 'login');
    assert.deepEqual(login.args, { username: 'aria', password: ' secret ' });
    assert.equal(await l.status(), 'Launcher ready. Sign in completed.');
    assert.equal(await l.page.locator('.account-name').textContent(), 'aria');
    // The form never went to its action address.
    assert.ok(!suite.server.requests.some((r) => r.startsWith('/api/auth/login')));
    await l.close();
  });

  test('a refused login keeps the modal open with the message', async () => {
    const l = await suite.open({ answers: { login: [{ err: 'Invalid username or password.' }] } });
    const dialog = loginDialog(l);
    await dialog.waitFor();
    await l.page.locator('#login-username').fill('aria');
    await l.page.locator('#login-password').fill('wrong');
    await dialog.getByRole('button', { name: 'Login' }).click();
    await dialog.getByRole('alert').getByText('Invalid username or password.').waitFor();
    await errorModal(l).getByText('Invalid username or password.').waitFor();
    assert.equal(await l.page.locator('#login-username').inputValue(), 'aria');
    assert.equal((await l.commands()).filter((c) => c === 'auth_session').length, 1);
    await l.close();
  });

  test('a login whose restore finds no session still closes the modal', async () => {
    const l = await suite.open();
    await loginDialog(l).waitFor();
    await l.page.locator('#login-username').fill('aria');
    await l.page.locator('#login-password').fill('pw');
    await l.page.locator('#login-password').press('Enter');
    await loginDialog(l).waitFor({ state: 'detached' });
    assert.equal(await l.status(), 'Launcher ready. Sign in completed.');
    assert.equal(await l.page.locator('header').getByRole('button', { name: 'Login' }).count(), 1);
    assert.ok(await l.page.getByRole('button', { name: 'Launch', exact: true }).isDisabled());
    await l.close();
  });

  test('Tab and Shift+Tab stay inside the dialog', async () => {
    const l = await suite.open();
    await loginDialog(l).waitFor();
    await l.page.waitForFunction(() => document.activeElement?.id === 'login-username');
    const focused = () => l.page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent?.trim());
    await l.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Login');
    await l.page.keyboard.press('Tab');
    assert.equal(await focused(), 'login-username');
    await l.page.keyboard.press('Tab');
    assert.equal(await focused(), 'login-password');
    await l.page.keyboard.press('Tab');
    assert.equal(await focused(), 'Create Account');
    await l.close();
  });

  test('Create Account opens a browser window when the opener refuses', async () => {
    const l = await suite.open({ openUrl: 'reject' });
    await loginDialog(l).waitFor();
    await loginDialog(l).getByRole('button', { name: 'Create Account' }).click();
    await l.page.waitForFunction(() => window.__bridge.windows.length === 1);
    assert.deepEqual(await l.page.evaluate(() => window.__bridge.windows), [
      ['https://tolvarquenn.com/register', '_blank', 'noopener,noreferrer'],
    ]);
    assert.deepEqual(await l.page.evaluate(() => window.__bridge.opened), []);
    await l.close();
  });

  test('Create Account opens the register page through the opener', async () => {
    const l = await suite.open();
    await loginDialog(l).waitFor();
    await loginDialog(l).getByRole('button', { name: 'Create Account' }).click();
    await l.page.waitForFunction(() => window.__bridge.opened.length === 1);
    assert.deepEqual(await l.page.evaluate(() => window.__bridge.opened), ['https://tolvarquenn.com/register']);
    await l.close();
  });
});

describe('logout', () => {
  test('Cancel keeps the session; Log Out ends it', async () => {
    const l = await suite.open({ answers: { auth_session: [sessionFor('aria')] } });
    await l.page.getByText('Logged in as').waitFor();
    await l.page.waitForFunction(() => !document.querySelector('header').textContent.includes('Working...'));
    const bar = l.page.locator('header');
    await bar.getByRole('button', { name: 'Logout' }).click();
    const confirm = l.page.getByRole('alertdialog', { name: 'Remove Saved Login?' });
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.ok(!(await l.commands()).includes('logout'));
    await bar.getByRole('button', { name: 'Logout' }).click();
    await confirm.getByRole('button', { name: 'Log Out' }).click();
    await loginDialog(l).waitFor();
    assert.ok((await l.commands()).includes('logout'));
    assert.equal(await l.status(), 'Login required before starting.');
    assert.equal(await bar.getByRole('button', { name: 'Login' }).count(), 1);
    await l.close();
  });

  test('the account button does nothing while the session restore runs', async () => {
    const l = await suite.open({ answers: { auth_session: [sessionFor('aria')], fetch_one_time_key: [{ hold: true }] } });
    await l.held('fetch_one_time_key');
    const bar = l.page.locator('header');
    // Signed in already, but the restore still holds the button.
    await bar.getByRole('button', { name: 'Working...' }).click();
    await l.idle();
    assert.equal(await l.page.getByRole('alertdialog').count(), 0);
    await l.release('fetch_one_time_key', { ok: { oneTimeKey: 'otk-1', createdAt: '', expiresAt: '' } });
    await waitStatus(l, 'Launcher ready. Sign in completed.');
    await bar.getByRole('button', { name: 'Logout' }).waitFor();
    assert.equal(await l.page.getByRole('alertdialog').count(), 0);
    assert.ok(!(await l.commands()).includes('logout'));
    await l.close();
  });

  test('a refused logout stays signed in', async () => {
    const l = await suite.open({
      answers: { auth_session: [sessionFor('aria')], logout: [{ err: '' }] },
    });
    await l.page.getByText('Logged in as').waitFor();
    await l.page.waitForFunction(() => !document.querySelector('header').textContent.includes('Working...'));
    await l.page.locator('header').getByRole('button', { name: 'Logout' }).click();
    await l.page.getByRole('button', { name: 'Log Out' }).click();
    await errorModal(l).getByText('Unable to log out.').waitFor();
    assert.equal(await l.page.locator('.account-name').textContent(), 'aria');
    await screenshot(l.page, 'signed-in-logout-failed');
    await l.close();
  });
});
