import { errorText } from '../lib/errors';
import { newsItemsFrom } from '../lib/news';
import type { AccountFlow } from './account-flow';
import type { PageContext } from './context';
import type { PatchFlow } from './patch-flow';
import type { ProfileFlow } from './profile-flow';
import { supportSlides } from './slides';

/** Time each support slide stays up. */
export const SLIDE_INTERVAL_MS = 7000;

/** What runs when the main screen mounts: listeners, update gate, queries, slides. */
export class StartupFlow {
  private slideTimer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly ctx: PageContext,
    private readonly account: AccountFlow,
    private readonly profiles: ProfileFlow,
    private readonly patch: PatchFlow,
  ) {}

  private get state() {
    return this.ctx.state;
  }

  async mount(): Promise<void> {
    const bridge = this.ctx.bridge;
    if (bridge.canListen) {
      try {
        await bridge.listen('self-update-progress', (p) => this.patch.onSelfUpdateProgress(p));
        await bridge.listen('game-patch-progress', (p) => this.patch.onGamePatchProgress(p));
      } catch (error) {
        console.warn('Failed to register launcher progress listeners.', error);
        return;
      }
    }
    // Each starts up to its first wait before the next one, so the native
    // calls leave in this order.
    void this.runSelfUpdateGate();
    void this.queryPlatform();
    void this.loadNews();
    void this.profiles.loadProfiles();
    this.startSlideRotation();
  }

  async runSelfUpdateGate(): Promise<void> {
    const state = this.state;
    state.selfUpdateBusy = true;
    state.statusText = 'Checking for launcher updates before sign in.';
    let updateAvailable = false;
    try {
      const status = await this.ctx.bridge.invoke('check_self_update');
      updateAvailable = status?.updateAvailable === true;
      state.statusText = updateAvailable ? 'Launcher update required. Updating now.' : 'Launcher is current. Sign in to continue.';
    } catch (error) {
      const text = this.ctx.showLauncherError(error, 'Launcher updater check failed.');
      state.statusText = text;
      state.selfUpdateBusy = false;
      state.fatalText = text;
      state.fatalOpen = true;
      return;
    }
    state.selfUpdateBusy = false;

    if (updateAvailable) {
      state.selfUpdateBusy = true;
      state.statusText = 'Launcher update required. Downloading mandatory update.';
      try {
        // The launcher exits by itself once the updater runs; whatever the
        // answer, the start-up goes no further.
        await this.ctx.bridge.invoke('install_self_update');
      } catch (error) {
        const text = errorText(error) || 'Launcher update failed.';
        state.selfUpdateBusy = false;
        state.statusText = text;
        state.fatalText = text;
        state.fatalOpen = true;
      }
      return;
    }

    await this.storageSelfCheck();
    await this.account.restoreSession();
  }

  async storageSelfCheck(): Promise<void> {
    try {
      await this.ctx.bridge.invoke('auth_storage_self_check');
    } catch (error) {
      this.state.statusText = this.ctx.showLauncherError(
        error,
        'Secure storage is unavailable. Persistent login may not work on this machine.',
      );
    }
  }

  async queryPlatform(): Promise<void> {
    try {
      const info = await this.ctx.bridge.invoke('launcher_platform');
      this.state.platform = typeof info?.os === 'string' && info.os ? info.os : 'unknown';
    } catch (error) {
      this.state.platform = 'unknown';
      this.ctx.showLauncherError(error, 'Unable to determine launcher platform.');
    }
  }

  async loadNews(): Promise<void> {
    try {
      const response = await this.ctx.env.fetch(this.ctx.env.urls.news);
      if (!response.ok) throw new Error(`News request failed with ${response.status}`);
      const items = newsItemsFrom(await response.json());
      if (items.length) this.state.newsItems = items;
    } catch (error) {
      console.warn('Failed to load news, using fallback items.', error);
      this.ctx.showLauncherError(error, 'Failed to load latest news.');
    }
  }

  startSlideRotation(): void {
    if (this.slideTimer !== undefined) clearInterval(this.slideTimer);
    this.slideTimer = setInterval(() => {
      if (supportSlides.length > 1) this.state.slideIndex = (this.state.slideIndex + 1) % supportSlides.length;
    }, SLIDE_INTERVAL_MS);
  }
}
