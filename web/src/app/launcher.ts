import { AccountFlow, AccountState } from './account-flow.svelte';
import { PageContext, type PageEnvironment } from './context';
import { ModalState } from './modals.svelte';
import { PatchFlow, PatchState } from './patch-flow.svelte';
import { ProfileFlow, ProfileState } from './profile-flow.svelte';
import { ShellState } from './shell.svelte';
import { StartupFlow } from './startup-flow.svelte';

/**
 * The page's flows, each with its own state, wired together once. The states
 * come first: the patch flow reads the account and the profiles, and the
 * account and profile flows start patch checks.
 */
export function createLauncher(env: PageEnvironment) {
  const ctx = new PageContext(env, new ShellState(), new ModalState());
  const accountState = new AccountState();
  const profileState = new ProfileState();
  const patchState = new PatchState({ shell: ctx.shell, account: accountState, modals: ctx.modals });
  const patch = new PatchFlow(ctx, patchState, accountState, profileState);
  const account = new AccountFlow(ctx, accountState, patch);
  const profiles = new ProfileFlow(ctx, profileState, accountState, patch);
  const startup = new StartupFlow(ctx, account, profiles, patch);
  return { ctx, account, profiles, patch, startup };
}
