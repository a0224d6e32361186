import { progressViews } from '../lib/patch';
import type { PageContext } from './context';
import type { PatchFlow } from './patch-flow';

export interface LoginOutcome {
  ok: boolean;
  message?: string;
}

const READY_TEXT = 'Launcher ready. Sign in completed.';
const LOGIN_REQUIRED_TEXT = 'Login required before starting.';

/** Session restore, the one-time key, sign-in and sign-out. */
export class AccountFlow {
  constructor(
    private readonly ctx: PageContext,
    private readonly patch: PatchFlow,
  ) {}

  private get state() {
    return this.ctx.state;
  }

  /** Never throws; ends with authBusy false. */
  async restoreSession(): Promise<void> {
    const state = this.state;
    state.authBusy = true;
    try {
      const session = (await this.ctx.bridge.invoke('auth_session')) ?? {};
      if (session.errorMessage) this.ctx.showLauncherError(session.errorMessage, session.errorMessage);
      if (session.sessionExpired === true) {
        this.ctx.showLauncherError('Your saved session expired. Please sign in again.', '');
      }
      const user = session.user ?? null;
      const name = typeof user?.username === 'string' ? user.username : '';
      state.accountName = name;
      state.signedIn = user !== null && name !== '';
      if (state.signedIn) {
        const keyed = await this.refreshLaunchKey();
        state.loginModalOpen = false;
        state.statusText = keyed ? READY_TEXT : 'Signed in, but unable to refresh the launch key.';
      } else {
        if (user !== null) {
          this.ctx.showLauncherError('Saved launcher login is missing the account login_name. Please sign in again once.', '');
        }
        state.loginModalOpen = true;
        state.oneTimeKey = '';
        state.statusText = LOGIN_REQUIRED_TEXT;
      }
    } catch (error) {
      state.signedIn = false;
      state.accountName = '';
      state.oneTimeKey = '';
      state.loginModalOpen = true;
      state.statusText = this.ctx.showLauncherError(error, 'Unable to restore the launcher authentication session.');
    } finally {
      state.authBusy = false;
    }
  }

  /** True when a non-empty key was obtained. Never throws. */
  async refreshLaunchKey(): Promise<boolean> {
    const state = this.state;
    try {
      const answer = await this.ctx.bridge.invoke('fetch_one_time_key');
      state.oneTimeKey = typeof answer?.oneTimeKey === 'string' ? answer.oneTimeKey : '';
    } catch (error) {
      state.oneTimeKey = '';
      state.statusText = this.ctx.showLauncherError(error, 'Unable to refresh the one-time launch key.');
      return false;
    }
    state.setProgress(progressViews.noUpdates());
    await this.patch.runPatchCheck();
    return state.oneTimeKey !== '';
  }

  async signInWithPassword(username: string, password: string): Promise<LoginOutcome> {
    const state = this.state;
    const name = username.trim();
    try {
      await this.ctx.bridge.invoke('login', { username: name, password });
    } catch (error) {
      return { ok: false, message: this.ctx.showLauncherError(error, 'Unable to sign in.') };
    }
    await this.restoreSession();
    state.accountName = state.accountName || name;
    state.loginModalOpen = false;
    state.statusText = READY_TEXT;
    return { ok: true };
  }

  async logOut(): Promise<void> {
    const state = this.state;
    state.logoutConfirmOpen = false;
    state.authBusy = true;
    try {
      await this.ctx.bridge.invoke('logout');
      state.signedIn = false;
      state.accountName = '';
      state.oneTimeKey = '';
      state.loginModalOpen = true;
      state.statusText = LOGIN_REQUIRED_TEXT;
    } catch (error) {
      state.statusText = this.ctx.showLauncherError(error, 'Unable to log out.');
    } finally {
      state.authBusy = false;
    }
  }

  async openRegister(): Promise<void> {
    const url = this.ctx.env.urls.register;
    if (this.ctx.bridge.canOpenUrl) {
      try {
        await this.ctx.bridge.openUrl(url);
        return;
      } catch {
        // Fall through to a browser window.
      }
    }
    this.ctx.env.openWindow(url, '_blank', 'noopener,noreferrer');
  }

  /** The top bar's account button. */
  accountAction(): void {
    const state = this.state;
    if (state.authBusy) return;
    if (state.signedIn) state.logoutConfirmOpen = true;
    else state.loginModalOpen = true;
  }

  closeLoginModal(): void {
    if (this.state.signedIn) this.state.loginModalOpen = false;
  }
}
