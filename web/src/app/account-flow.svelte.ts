import { progressViews } from '../lib/patch';
import type { PageContext } from './context';
import type { PatchFlow } from './patch-flow.svelte';

export interface LoginOutcome {
  ok: boolean;
  message?: string;
}

const READY_TEXT = 'Launcher ready. Sign in completed.';
const LOGIN_REQUIRED_TEXT = 'Login required before starting.';

/** The account: who is signed in and with which launch key. */
export class AccountState {
  signedIn = $state(false);
  accountName = $state('');
  oneTimeKey = $state('');
  /** A session restore or sign-out is running. */
  authBusy = $state(false);

  readonly canLaunch = $derived(this.signedIn && this.accountName !== '' && this.oneTimeKey !== '');
}

/** Session restore, the one-time key, sign-in and sign-out. */
export class AccountFlow {
  constructor(
    private readonly ctx: PageContext,
    readonly state: AccountState,
    private readonly patch: PatchFlow,
  ) {}

  /** Never throws; ends with authBusy false. */
  async restoreSession(): Promise<void> {
    const { state, ctx } = this;
    const { shell, modals } = ctx;
    state.authBusy = true;
    try {
      const session = (await ctx.bridge.invoke('auth_session')) ?? {};
      if (session.errorMessage) modals.showLauncherError(session.errorMessage, session.errorMessage);
      if (session.sessionExpired === true) {
        modals.showLauncherError('Your saved session expired. Please sign in again.', '');
      }
      const user = session.user ?? null;
      const name = typeof user?.username === 'string' ? user.username : '';
      state.accountName = name;
      state.signedIn = user !== null && name !== '';
      if (state.signedIn) {
        const keyed = await this.refreshLaunchKey();
        modals.loginModalOpen = false;
        shell.statusText = keyed ? READY_TEXT : 'Signed in, but unable to refresh the launch key.';
      } else {
        if (user !== null) {
          modals.showLauncherError('Saved launcher login is missing the account login_name. Please sign in again once.', '');
        }
        modals.loginModalOpen = true;
        state.oneTimeKey = '';
        shell.statusText = LOGIN_REQUIRED_TEXT;
      }
    } catch (error) {
      state.signedIn = false;
      state.accountName = '';
      state.oneTimeKey = '';
      modals.loginModalOpen = true;
      shell.statusText = modals.showLauncherError(error, 'Unable to restore the launcher authentication session.');
    } finally {
      state.authBusy = false;
    }
  }

  /** True when a non-empty key was obtained. Never throws. */
  async refreshLaunchKey(): Promise<boolean> {
    const { state, ctx } = this;
    try {
      const answer = await ctx.bridge.invoke('fetch_one_time_key');
      state.oneTimeKey = typeof answer?.oneTimeKey === 'string' ? answer.oneTimeKey : '';
    } catch (error) {
      state.oneTimeKey = '';
      ctx.shell.statusText = ctx.modals.showLauncherError(error, 'Unable to refresh the one-time launch key.');
      return false;
    }
    this.patch.state.progress = progressViews.noUpdates();
    await this.patch.runPatchCheck();
    return state.oneTimeKey !== '';
  }

  async signInWithPassword(username: string, password: string): Promise<LoginOutcome> {
    const { state, ctx } = this;
    const name = username.trim();
    try {
      await ctx.bridge.invoke('login', { username: name, password });
    } catch (error) {
      return { ok: false, message: ctx.modals.showLauncherError(error, 'Unable to sign in.') };
    }
    await this.restoreSession();
    state.accountName = state.accountName || name;
    ctx.modals.loginModalOpen = false;
    ctx.shell.statusText = READY_TEXT;
    return { ok: true };
  }

  async logOut(): Promise<void> {
    const { state, ctx } = this;
    ctx.modals.logoutConfirmOpen = false;
    state.authBusy = true;
    try {
      await ctx.bridge.invoke('logout');
      state.signedIn = false;
      state.accountName = '';
      state.oneTimeKey = '';
      ctx.modals.loginModalOpen = true;
      ctx.shell.statusText = LOGIN_REQUIRED_TEXT;
    } catch (error) {
      ctx.shell.statusText = ctx.modals.showLauncherError(error, 'Unable to log out.');
    } finally {
      state.authBusy = false;
    }
  }

  async openRegister(): Promise<void> {
    const { bridge, env } = this.ctx;
    const url = env.urls.register;
    if (bridge.canOpenUrl) {
      try {
        await bridge.openUrl(url);
        return;
      } catch {
        // Fall through to a browser window.
      }
    }
    env.openWindow(url, '_blank', 'noopener,noreferrer');
  }

  /** The top bar's account button. */
  accountAction(): void {
    const { state, ctx } = this;
    if (state.authBusy) return;
    if (state.signedIn) ctx.modals.logoutConfirmOpen = true;
    else ctx.modals.loginModalOpen = true;
  }

  closeLoginModal(): void {
    if (this.state.signedIn) this.ctx.modals.loginModalOpen = false;
  }

  /** The player keeps the saved login. */
  cancelLogOut(): void {
    this.ctx.modals.logoutConfirmOpen = false;
  }
}
