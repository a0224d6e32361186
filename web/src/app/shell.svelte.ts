import { placeholderNews } from '../lib/news';
import type { NewsItem } from '../lib/types';

/**
 * The page shell: the status line (every flow writes it), the platform, the
 * self-update gate's work, the news rows and the support slide shown.
 */
export class ShellState {
  statusText = $state('Checking for launcher updates before sign in.');
  /** Operating system reported by the native side. */
  platform = $state('unknown');
  /** The self-update check or installation is under way. */
  selfUpdateBusy = $state(false);
  newsItems = $state<NewsItem[]>(placeholderNews.map((item) => ({ ...item })));
  slideIndex = $state(0);

  readonly isLinux = $derived(this.platform === 'linux');
}
