import { AccountFlow } from './account-flow';
import { PageContext, type PageEnvironment } from './context';
import { PatchFlow } from './patch-flow';
import { ProfileFlow } from './profile-flow';
import { StartupFlow } from './startup-flow';
import { PageState } from './state.svelte';

/** The page's state and its flows, wired together once. */
export function createLauncher(env: PageEnvironment) {
  const state = new PageState();
  const ctx = new PageContext(state, env);
  const patch = new PatchFlow(ctx);
  const account = new AccountFlow(ctx, patch);
  const profiles = new ProfileFlow(ctx, patch);
  const startup = new StartupFlow(ctx, account, profiles, patch);
  return { state, ctx, patch, account, profiles, startup };
}

export type Launcher = ReturnType<typeof createLauncher>;
