import { describe, expect, it } from 'vitest';
import { AccountState } from './account-flow.svelte';
import { ModalState } from './modals.svelte';
import { PatchState } from './patch-flow.svelte';
import { ShellState } from './shell.svelte';

// The launch button's rule reads four states: each flag, wherever it lives,
// must hold the button back on its own.
describe('PatchState.launchDisabled', () => {
  function ready() {
    const shell = new ShellState();
    const account = new AccountState();
    const modals = new ModalState();
    const patch = new PatchState({ shell, account, modals });
    account.signedIn = true;
    account.accountName = 'demo';
    account.oneTimeKey = 'key';
    return { shell, account, modals, patch };
  }
  type Page = ReturnType<typeof ready>;

  it('is off when signed in with a key and nothing else runs', () => {
    expect(ready().patch.launchDisabled).toBe(false);
  });

  it.each<[string, (page: Page) => void]>([
    ['the self-update runs', ({ shell }) => (shell.selfUpdateBusy = true)],
    ['a session restore or sign-out runs', ({ account }) => (account.authBusy = true)],
    ['the fatal modal is open', ({ modals }) => (modals.fatalOpen = true)],
    ['the launcher error modal is open', ({ modals }) => (modals.launcherErrorOpen = true)],
    ['the unsupported-client modal is open', ({ modals }) => (modals.unsupportedModalOpen = true)],
    ['no supported client was found', ({ patch }) => (patch.clientSetupRequired = true)],
    ['patch work reports progress', ({ patch }) => (patch.patching = true)],
    ['a launch runs', ({ patch }) => (patch.launching = true)],
    ['a patch check runs', ({ patch }) => (patch.patchCheckRunning = true)],
    ['signed out', ({ account }) => (account.signedIn = false)],
    ['the account name is empty', ({ account }) => (account.accountName = '')],
    ['there is no launch key', ({ account }) => (account.oneTimeKey = '')],
  ])('is on while %s', (_case, block) => {
    const page = ready();
    block(page);
    expect(page.patch.launchDisabled).toBe(true);
  });
});
