import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launcherSuite, screenshot, sessionFor, waitStatus } from '../support/harness.mjs';

const suite = await launcherSuite();

describe('start-up', () => {
  test('without the bridge the page still runs and asks for a login', async () => {
    suite.server.requests.length = 0;
    const l = await suite.open({ bridge: false });
    const modal = l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' });
    await modal.waitFor();
    assert.equal(await l.status(), 'Login required before starting.');
    assert.deepEqual(await l.statuses(), [
      'Checking for launcher updates before sign in.',
      'Launcher is current. Sign in to continue.',
      'Login required before starting.',
    ]);
    // No "X" while signed out, and a backdrop click does not close it.
    assert.equal(await modal.getByRole('button', { name: 'Close login modal' }).count(), 0);
    await l.page.mouse.click(10, 10);
    assert.ok(await modal.isVisible());
    // News and client builds come from the page's own origin.
    await l.page.getByText('Winter event begins').waitFor();
    assert.ok(suite.server.requests.includes('/api/news?page=1&page_size=3'));
    assert.ok(suite.server.requests.includes('/api/launcher/clients'));
    assert.equal(await l.page.title(), 'Launcher');
    await screenshot(l.page, 'signed-out-login-modal');
    await l.close();
  });

  test('the featured panel turns to the next slide: its link and what is read out follow it', async () => {
    const l = await suite.open({ answers: { auth_session: [sessionFor('aria')] } });
    await waitStatus(l, 'Launcher ready. Sign in completed.');
    const panel = (title) => l.page.getByRole('link', { name: new RegExp(`^${title}`) });
    assert.equal(await panel('Support the Project').getAttribute('href'), 'https://tolvarquenn.com/donate');
    // How the slide that was shown is drawn in the first frame after the
    // next change.
    const leaving = (index) =>
      l.page.evaluate(
        (index) =>
          new Promise((resolve) => {
            const slide = document.querySelectorAll('.featured-content')[index];
            new MutationObserver((_, observer) => {
              observer.disconnect();
              requestAnimationFrame(() => {
                const style = getComputedStyle(slide);
                resolve({ visibility: style.visibility, opacity: Number(style.opacity) });
              });
            }).observe(slide, { attributes: true, attributeFilter: ['class'] });
          }),
        index,
      );
    // On the main screen the slide before is still drawn in the first frame
    // after the change: it fades out rather than going at once.
    const first = leaving(0);
    // The slide rotation's own 7 s.
    await panel('What is being improved').waitFor({ timeout: 20000 });
    assert.equal((await first).visibility, 'visible');
    assert.ok((await first).opacity > 0, `the slide before is drawn at opacity ${(await first).opacity}`);
    assert.equal(await panel('What is being improved').getAttribute('href'), 'https://tolvarquenn.com/changelog');
    assert.equal(await panel('Support the Project').count(), 0);
    // Once faded out, the slide before is not drawn at all.
    await l.page.waitForFunction(() => {
      const [first, second] = document.querySelectorAll('.featured-content');
      return getComputedStyle(first).visibility === 'hidden' && getComputedStyle(second).visibility === 'visible';
    });
    // Under a modal, where the screen is drawn blurred, the next slide comes at once.
    await l.page.getByRole('button', { name: 'Config' }).click();
    await l.page.getByRole('dialog', { name: 'Configuration' }).waitFor();
    const second = leaving(1);
    await l.page.locator('.featured-content.shown', { hasText: 'Support the Project' }).waitFor({ state: 'attached', timeout: 20000 });
    assert.equal((await second).visibility, 'hidden');
    await l.close();
  });

  test('the first calls leave in order and news rows link to the site', async () => {
    const l = await suite.open();
    await l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' }).waitFor();
    const commands = await l.commands();
    assert.deepEqual(commands.slice(0, 2), ['check_self_update', 'launcher_platform']);
    assert.deepEqual(commands.slice(2, 4), ['auth_storage_self_check', 'auth_session']);
    assert.deepEqual(l.siteRequests.slice(0, 2), ['/api/news?page=1&page_size=3', '/api/launcher/clients']);
    const row = l.page.getByRole('link', { name: /Winter event begins/ });
    assert.equal(await row.getAttribute('href'), 'https://tolvarquenn.com/news/winter-event');
    assert.equal(await row.getAttribute('target'), '_blank');
    assert.match(await row.textContent(), /by Admin \/ 2 days ago/);
    // One item came: one row with text, the other rows gone.
    assert.equal(await l.page.locator('.news-row').count(), 1);
    await l.close();
  });

  test('an available update is installed at once and the session is not restored', async () => {
    const l = await suite.open({
      answers: {
        check_self_update: [{ ok: { updateAvailable: true, currentVersion: '0.1.8', latestVersion: '0.1.9' } }],
        install_self_update: [{ ok: false }],
      },
    });
    // Once its answer is in and the page has come round once, the gate has ended.
    await l.answered('install_self_update');
    await l.idle();
    const commands = await l.commands();
    assert.ok(!commands.includes('auth_session'));
    assert.equal(await l.status(), 'Launcher update required. Downloading mandatory update.');
    assert.equal((await l.statuses())[0], 'Checking for launcher updates before sign in.');
    await l.close();
  });

  test('a failing update check leaves the error modal over the fatal modal', async () => {
    const l = await suite.open({
      answers: { check_self_update: [{ err: 'Failed to fetch update manifest: 503 Service Unavailable' }] },
    });
    const error = l.page.getByRole('alertdialog', { name: 'Unable to Continue' }).filter({ hasText: 'Launcher error' });
    const fatal = l.page.getByRole('alertdialog', { name: 'Unable to Continue' }).filter({ hasText: 'Launcher update failed' });
    await error.waitFor();
    await fatal.waitFor();
    assert.equal(await l.status(), 'Failed to fetch update manifest: 503 Service Unavailable');
    // The error modal is the one on top in the middle of the window.
    const onTop = await l.page.evaluate(() => document.elementFromPoint(612, 365)?.closest('[role=alertdialog]')?.textContent ?? '');
    assert.match(onTop, /Launcher error/);
    await screenshot(l.page, 'error-over-fatal');
    await error.getByRole('button', { name: 'OK' }).click();
    await error.waitFor({ state: 'detached' });
    assert.ok(await fatal.isVisible());
    assert.ok(!(await l.commands()).includes('auth_session'));
    assert.ok(await l.page.getByRole('button', { name: 'Launch', exact: true }).isDisabled());
    await fatal.click();
    await l.page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'close_window'));
    await l.close();
  });

  test('a failed installation shows only the fatal modal', async () => {
    const l = await suite.open({
      answers: {
        check_self_update: [{ ok: { updateAvailable: true } }],
        install_self_update: [{ err: '' }],
      },
    });
    await l.page.getByRole('alertdialog').filter({ hasText: 'Launcher update failed' }).waitFor();
    assert.equal(await l.page.getByRole('alertdialog').count(), 1);
    assert.equal(await l.status(), 'Launcher update failed.');
    await l.close();
  });

  test('window controls: drag from the bar but not from its links, close, no context menu', async () => {
    const l = await suite.open();
    await l.page.getByRole('dialog').waitFor();
    await l.page.evaluate(() => {
      const bar = document.querySelector('header');
      const link = bar.querySelector('a');
      for (const target of [bar, link]) target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
    });
    // The bar's handler asks at once, within the dispatch.
    assert.equal((await l.commands()).filter((c) => c === 'start_window_drag').length, 1);
    const prevented = await l.page.evaluate(() => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('.news').dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    // Nothing outside the inputs can be selected.
    assert.equal(await l.page.evaluate(() => getComputedStyle(document.querySelector('.status-line')).userSelect), 'none');
    assert.notEqual(await l.page.evaluate(() => getComputedStyle(document.querySelector('#login-username')).userSelect), 'none');
    await l.page.evaluate(() => document.querySelector('[aria-label="Close launcher"]').click());
    await l.page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'close_window'));
    await l.close();
  });

  test('a refused listener registration ends the start-up before any command', async () => {
    const l = await suite.open({ listen: 'reject' });
    // The mount runs with the page's first task; its rejection is handled
    // before the queue comes round.
    await l.idle();
    assert.ok(l.console.some((m) => m.startsWith('warning: Failed to register launcher progress listeners.')), l.console.join('\n'));
    assert.deepEqual(await l.commands(), []);
    assert.equal(await l.status(), 'Checking for launcher updates before sign in.');
    assert.equal(await l.page.getByRole('dialog').count(), 0);
    await l.close();
  });

  test('without the bridge the platform stays unknown: no Wine prefix field', async () => {
    const l = await suite.open({ bridge: false });
    // A login without the bridge answers nothing and closes the modal.
    const login = l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' });
    await l.page.locator('#login-username').fill('aria');
    await l.page.locator('#login-password').fill('pw');
    await login.getByRole('button', { name: 'Login' }).click();
    await login.waitFor({ state: 'detached' });
    await l.page.locator('header').getByRole('button', { name: 'Config' }).click();
    const settings = l.page.getByRole('dialog', { name: 'Configuration' });
    await settings.waitFor();
    assert.equal(await l.page.locator('#client-folder').count(), 1);
    assert.equal(await l.page.locator('#wine-prefix').count(), 0);
    assert.doesNotMatch(await settings.textContent(), /Wine prefix/);
    await l.close();
  });

  test('a refused news request shows its status code alone', async () => {
    const l = await suite.open({ site: { '/api/news?page=1&page_size=3': { status: 503, body: { status: 503, message: 'maintenance' } } } });
    await l.page.getByRole('alertdialog').getByText('Error: News request failed with 503', { exact: true }).waitFor();
    await l.close();
  });

  test('a failed storage check and platform query are reported and the start-up goes on', async () => {
    const l = await suite.open({
      answers: {
        auth_storage_self_check: [{ err: 'Secret Service unavailable' }],
        launcher_platform: [{ err: 'nope' }],
      },
      site: { '/api/news?page=1&page_size=3': { status: 500, body: { status: 500, message: 'down' } } },
    });
    await l.page.getByRole('dialog', { name: 'Login to Tolvar Quenn' }).waitFor();
    assert.ok((await l.statuses()).includes('Secret Service unavailable'));
    assert.equal(await l.status(), 'Login required before starting.');
    assert.ok(await l.page.getByRole('alertdialog').isVisible());
    // The news placeholders stay.
    assert.ok(await l.page.getByText('Loading latest news...').isVisible());
    await l.close();
  });
});
