import { isObject } from '../lib/guards';
import { FALLBACK_PROFILE, defaultEpicKey, effectiveWinePrefix, mapLauncherClients, pickActiveProfile } from '../lib/profiles';
import type { EpicProfile } from '../lib/types';
import type { AccountState } from './account-flow.svelte';
import type { PageContext } from './context';
import type { PatchFlow } from './patch-flow.svelte';

/** The client profiles the site offers, the selected one and its settings fields. */
export class ProfileState {
  epicOptions = $state<EpicProfile[]>([]);
  selectedEpicKey = $state('');
  /** The last profile whose saved settings were applied. */
  appliedEpicKey = $state('');
  /** The profile list finished loading, with or without success. */
  profilesLoaded = $state(false);
  showVersionPicker = $state(false);
  clientFolder = $state('');
  winePrefix = $state('');
  /** The settings modal was opened from the unsupported-client modal. */
  settingsFromUnsupported = $state(false);
  /** Serial of the latest scheduled patch check. */
  checkRequestSerial = $state(0);

  readonly effectiveWinePrefix = $derived(effectiveWinePrefix(this.winePrefix));
  readonly defaultEpicKey = $derived(defaultEpicKey(this.epicOptions));
}

/** The client profiles, their saved settings and the settings modal. */
export class ProfileFlow {
  constructor(
    private readonly ctx: PageContext,
    readonly state: ProfileState,
    private readonly account: AccountState,
    private readonly patch: PatchFlow,
  ) {}

  /** Never throws: without the site's list the fallback profile is used. */
  async loadProfiles(): Promise<void> {
    const { state, ctx } = this;
    const { store } = ctx;
    try {
      const response = await ctx.env.fetch(ctx.env.urls.clients);
      if (!response.ok) throw new Error(`Launcher clients request failed with ${response.status}`);
      const body: unknown = await response.json();
      const data = isObject(body) ? body.data : undefined;
      const profiles = mapLauncherClients(isObject(data) ? data.clients : undefined);
      if (!profiles.length) throw new Error('Launcher clients response did not include any visible game clients.');
      state.epicOptions = profiles;
      state.selectedEpicKey = pickActiveProfile(profiles, store.storedActiveProfile());
      store.storeActiveProfile(state.selectedEpicKey);
    } catch (error) {
      console.warn('Failed to load launcher epics, using default profile.', error);
      ctx.modals.showLauncherError(error, 'Failed to load launcher profiles.');
      state.epicOptions = [{ ...FALLBACK_PROFILE }];
      state.selectedEpicKey = 'default';
      store.storeActiveProfile('default');
    }
    state.profilesLoaded = true;
    // Decided once per list: saving settings later does not show the picker.
    state.showVersionPicker = state.epicOptions.length > 1 && state.epicOptions.some((p) => store.isProfileConfigured(p.key));
    void this.patch.runPatchCheck();
  }

  /** The profile switch rule, run whenever its inputs change. */
  applySelectionChange(): void {
    const state = this.state;
    if (!state.profilesLoaded || !state.selectedEpicKey || state.selectedEpicKey === state.appliedEpicKey) return;
    state.appliedEpicKey = state.selectedEpicKey;
    this.ctx.store.storeActiveProfile(state.selectedEpicKey);
    this.applyProfileSettings(state.selectedEpicKey);
    this.schedulePatchCheck();
  }

  /**
   * The player picks a profile (the settings modal or the version picker);
   * the switch rule then applies its saved settings.
   */
  selectProfile(key: string): void {
    this.state.selectedEpicKey = key;
  }

  /** The player edits the settings modal's fields; they are saved on Save. */
  editClientFolder(folder: string): void {
    this.state.clientFolder = folder;
  }

  editWinePrefix(prefix: string): void {
    this.state.winePrefix = prefix;
  }

  applyProfileSettings(profile: string = this.state.selectedEpicKey): void {
    const saved = this.ctx.store.loadProfileSettings(profile);
    this.state.clientFolder = saved.clientFolder;
    this.state.winePrefix = saved.winePrefix;
  }

  saveProfileSettings(profile: string = this.state.selectedEpicKey): void {
    this.ctx.store.saveProfileSettings(profile, { clientFolder: this.state.clientFolder, winePrefix: this.state.winePrefix });
  }

  /** A quiet check on the next timer turn; a newer request replaces it. */
  schedulePatchCheck(): void {
    const state = this.state;
    const serial = ++state.checkRequestSerial;
    setTimeout(() => {
      if (serial !== state.checkRequestSerial || !this.account.signedIn) return;
      void this.patch.runPatchCheck({ scanConfiguredClients: false, autoDownload: true });
    }, 0);
  }

  openSettings(): void {
    this.ctx.modals.settingsOpen = true;
  }

  openConfigFromUnsupported(): void {
    const modals = this.ctx.modals;
    modals.unsupportedModalOpen = false;
    this.state.settingsFromUnsupported = true;
    modals.settingsOpen = true;
  }

  async browseClientFolder(): Promise<void> {
    const { state, ctx } = this;
    let folder: string | null | undefined;
    try {
      folder = await ctx.bridge.invoke('pick_folder');
    } catch (error) {
      ctx.modals.showLauncherError(error, 'Unable to open the client folder picker.');
      ctx.shell.statusText = 'Unable to open the client folder picker.';
      return;
    }
    if (typeof folder !== 'string') return;
    ctx.modals.unsupportedModalOpen = false;
    state.clientFolder = folder;
    if (!state.settingsFromUnsupported) {
      this.saveProfileSettings(state.selectedEpicKey);
      void this.patch.runPatchCheck();
    }
  }

  async closeSettings(): Promise<void> {
    const { state, ctx } = this;
    if (state.settingsFromUnsupported) {
      // Leaving the unsupported-client flow closes the launcher, by the
      // page's own window when the native side refuses.
      if (!(await ctx.closeLauncher())) ctx.env.closeWindow();
      return;
    }
    this.applyProfileSettings(state.selectedEpicKey);
    ctx.modals.settingsOpen = false;
  }

  async saveSettings(): Promise<void> {
    const { state, ctx } = this;
    ctx.modals.unsupportedModalOpen = false;
    if (state.settingsFromUnsupported) {
      const found = await this.patch.runPatchCheck({
        openUnsupportedModal: false,
        scanConfiguredClients: false,
        autoDownload: false,
      });
      if (!found) return;
      this.saveProfileSettings(state.selectedEpicKey);
      ctx.store.storeActiveProfile(state.selectedEpicKey);
      state.settingsFromUnsupported = false;
      ctx.modals.settingsOpen = false;
      return;
    }
    this.saveProfileSettings(state.selectedEpicKey);
    ctx.store.storeActiveProfile(state.selectedEpicKey);
    ctx.modals.settingsOpen = false;
    void this.patch.runPatchCheck();
  }
}
