import type { Bridge } from '../lib/bridge';
import type { PageUrls } from '../lib/endpoints';
import { ProfileStore, type KeyValueStore } from '../lib/profiles';
import type { ModalState } from './modals.svelte';
import type { ShellState } from './shell.svelte';

/** What the page's flows need of the world around them. */
export interface PageEnvironment {
  bridge: Bridge;
  storage: KeyValueStore;
  fetch: (url: string) => Promise<Response>;
  urls: PageUrls;
  /** Opens a URL in a new browser window (the fallback of the URL opener). */
  openWindow: (url: string, target: string, features: string) => void;
  /** Asks the page's own window to close. */
  closeWindow: () => void;
}

/**
 * What every flow shares: the environment, the profile settings in local
 * storage, the page shell (its status line) and the modals (the launcher
 * error modal reports every flow's failures).
 */
export class PageContext {
  readonly store: ProfileStore;

  constructor(
    readonly env: PageEnvironment,
    readonly shell: ShellState,
    readonly modals: ModalState,
  ) {
    this.store = new ProfileStore(env.storage);
  }

  get bridge(): Bridge {
    return this.env.bridge;
  }

  /**
   * The fatal modal's way out: it goes, and the launcher is asked to close;
   * if the native side refuses, the main screen is left showing.
   */
  closeFromFatal(): Promise<boolean> {
    this.modals.fatalOpen = false;
    return this.closeLauncher();
  }

  /**
   * Asks the native side to close the launcher window. A refusal is not
   * reported: the answer is false and the window stays open.
   */
  async closeLauncher(): Promise<boolean> {
    try {
      await this.bridge.invoke('close_window');
      return true;
    } catch {
      return false;
    }
  }
}
