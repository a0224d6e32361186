import { progressViews, type ProgressMode } from '../lib/patch';
import { placeholderNews } from '../lib/news';
import { defaultEpicKey, effectiveWinePrefix } from '../lib/profiles';
import type { EpicProfile, NewsItem, PatchProgressView } from '../lib/types';

/** The page state that every flow of the launcher page reads and writes. */
export class PageState {
  // Account.
  signedIn = $state(false);
  accountName = $state('');
  oneTimeKey = $state('');
  authBusy = $state(false);
  loginModalOpen = $state(false);
  logoutConfirmOpen = $state(false);

  platform = $state('unknown');

  // Client profiles and settings.
  epicOptions = $state<EpicProfile[]>([]);
  selectedEpicKey = $state('');
  appliedEpicKey = $state('');
  profilesLoaded = $state(false);
  showVersionPicker = $state(false);
  clientFolder = $state('');
  winePrefix = $state('');
  settingsOpen = $state(false);
  settingsFromUnsupported = $state(false);
  checkRequestSerial = $state(0);

  statusText = $state('Checking for launcher updates before sign in.');
  selfUpdateBusy = $state(false);
  fatalOpen = $state(false);
  fatalText = $state('');
  launcherErrorOpen = $state(false);
  launcherErrorText = $state('');

  // Patch check, progress and launch.
  unsupportedModalOpen = $state(false);
  clientSetupRequired = $state(false);
  patchCheckRunning = $state(false);
  patching = $state(false);
  repacking = $state(false);
  launching = $state(false);
  progressMode = $state<ProgressMode>('manual');
  progress = $state<PatchProgressView>(progressViews.initial());

  newsItems = $state<NewsItem[]>(placeholderNews.map((item) => ({ ...item })));
  slideIndex = $state(0);

  readonly canLaunch = $derived(this.signedIn && this.accountName !== '' && this.oneTimeKey !== '');
  readonly isLinux = $derived(this.platform === 'linux');
  readonly effectiveWinePrefix = $derived(effectiveWinePrefix(this.winePrefix));
  readonly defaultEpicKey = $derived(defaultEpicKey(this.epicOptions));
  readonly launchDisabled = $derived(
    this.selfUpdateBusy ||
      this.authBusy ||
      this.fatalOpen ||
      this.launcherErrorOpen ||
      this.unsupportedModalOpen ||
      this.clientSetupRequired ||
      this.patching ||
      this.launching ||
      this.patchCheckRunning ||
      !this.canLaunch,
  );

  setProgress(view: PatchProgressView): void {
    this.progress = view;
  }
}
