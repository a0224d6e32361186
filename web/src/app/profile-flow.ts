import { isObject } from '../lib/guards';
import { FALLBACK_PROFILE, mapLauncherClients, pickActiveProfile } from '../lib/profiles';
import type { PageContext } from './context';
import type { PatchFlow } from './patch-flow';

/** The client profiles, their saved settings and the settings modal. */
export class ProfileFlow {
  constructor(
    private readonly ctx: PageContext,
    private readonly patch: PatchFlow,
  ) {}

  private get state() {
    return this.ctx.state;
  }

  /** Never throws: without the site's list the fallback profile is used. */
  async loadProfiles(): Promise<void> {
    const state = this.state;
    try {
      const response = await this.ctx.env.fetch(this.ctx.env.urls.clients);
      if (!response.ok) throw new Error(`Launcher clients request failed with ${response.status}`);
      const body: unknown = await response.json();
      const data = isObject(body) ? body.data : undefined;
      const profiles = mapLauncherClients(isObject(data) ? data.clients : undefined);
      if (!profiles.length) throw new Error('Launcher clients response did not include any visible game clients.');
      state.epicOptions = profiles;
      state.selectedEpicKey = pickActiveProfile(profiles, this.ctx.store.storedActive());
      this.ctx.store.storeActive(state.selectedEpicKey);
    } catch (error) {
      console.warn('Failed to load launcher epics, using default profile.', error);
      this.ctx.showLauncherError(error, 'Failed to load launcher profiles.');
      state.epicOptions = [{ ...FALLBACK_PROFILE }];
      state.selectedEpicKey = 'default';
      this.ctx.store.storeActive('default');
    }
    state.profilesLoaded = true;
    // Decided once per list: saving settings later does not show the picker.
    state.showVersionPicker =
      state.epicOptions.length > 1 && state.epicOptions.some((p) => this.ctx.store.isConfigured(p.key));
    void this.patch.runPatchCheck();
  }

  /** The profile switch rule, run whenever its inputs change. */
  applySelectionChange(): void {
    const state = this.state;
    if (!state.profilesLoaded || !state.selectedEpicKey || state.selectedEpicKey === state.appliedEpicKey) return;
    state.appliedEpicKey = state.selectedEpicKey;
    this.ctx.store.storeActive(state.selectedEpicKey);
    this.applyProfileSettings(state.selectedEpicKey);
    this.schedulePatchCheck();
  }

  applyProfileSettings(profile: string = this.state.selectedEpicKey): void {
    const saved = this.ctx.store.load(profile);
    this.state.clientFolder = saved.clientFolder;
    this.state.winePrefix = saved.winePrefix;
  }

  saveProfileSettings(profile: string = this.state.selectedEpicKey): void {
    this.ctx.store.save(profile, { clientFolder: this.state.clientFolder, winePrefix: this.state.winePrefix });
  }

  /** A quiet check on the next timer turn; a newer request replaces it. */
  schedulePatchCheck(): void {
    const state = this.state;
    const serial = ++state.checkRequestSerial;
    setTimeout(() => {
      if (serial !== state.checkRequestSerial || !state.signedIn) return;
      void this.patch.runPatchCheck({ scanConfiguredClients: false, autoDownload: true });
    }, 0);
  }

  openSettings(): void {
    this.state.settingsOpen = true;
  }

  openConfigFromUnsupported(): void {
    this.state.unsupportedModalOpen = false;
    this.state.settingsFromUnsupported = true;
    this.state.settingsOpen = true;
  }

  async browseClientFolder(): Promise<void> {
    const state = this.state;
    let folder: string | null | undefined;
    try {
      folder = await this.ctx.bridge.invoke('pick_folder');
    } catch (error) {
      this.ctx.showLauncherError(error, 'Unable to open the client folder picker.');
      state.statusText = 'Unable to open the client folder picker.';
      return;
    }
    if (typeof folder !== 'string') return;
    state.unsupportedModalOpen = false;
    state.clientFolder = folder;
    if (!state.settingsFromUnsupported) {
      this.saveProfileSettings(state.selectedEpicKey);
      void this.patch.runPatchCheck();
    }
  }

  async closeSettings(): Promise<void> {
    const state = this.state;
    if (state.settingsFromUnsupported) {
      try {
        await this.ctx.bridge.invoke('close_window');
      } catch {
        this.ctx.env.closeWindow();
      }
      return;
    }
    this.applyProfileSettings(state.selectedEpicKey);
    state.settingsOpen = false;
  }

  async saveSettings(): Promise<void> {
    const state = this.state;
    state.unsupportedModalOpen = false;
    if (state.settingsFromUnsupported) {
      const found = await this.patch.runPatchCheck({
        openUnsupportedModal: false,
        scanConfiguredClients: false,
        autoDownload: false,
      });
      if (!found) return;
      this.saveProfileSettings(state.selectedEpicKey);
      this.ctx.store.storeActive(state.selectedEpicKey);
      state.settingsFromUnsupported = false;
      state.settingsOpen = false;
      return;
    }
    this.saveProfileSettings(state.selectedEpicKey);
    this.ctx.store.storeActive(state.selectedEpicKey);
    state.settingsOpen = false;
    void this.patch.runPatchCheck();
  }
}
