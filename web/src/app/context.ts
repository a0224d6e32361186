import type { Bridge } from '../lib/bridge';
import type { PageUrls } from '../lib/endpoints';
import { errorText } from '../lib/errors';
import { ProfileStore, type KeyValueStore } from '../lib/profiles';
import type { PageState } from './state.svelte';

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

/** The shared state and environment handed to every flow. */
export class PageContext {
  readonly store: ProfileStore;

  constructor(
    readonly state: PageState,
    readonly env: PageEnvironment,
  ) {
    this.store = new ProfileStore(env.storage);
  }

  get bridge(): Bridge {
    return this.env.bridge;
  }

  /** Shows the launcher error modal with the error's text, or the fallback. */
  showLauncherError(error: unknown, fallback: string): string {
    const text = errorText(error) || fallback;
    this.state.launcherErrorText = text;
    this.state.launcherErrorOpen = true;
    return text;
  }

  /** Closes the launcher window; a refusal is not reported. */
  async closeLauncher(): Promise<void> {
    try {
      await this.bridge.invoke('close_window');
    } catch {
      // The window stays open; nothing to tell the player.
    }
  }
}
