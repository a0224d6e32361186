import { errorText } from '../lib/errors';
import { isClientMissing, patchCandidates, progressFromEvent, progressViews, type PatchCandidate } from '../lib/patch';
import { WINE_PREFIX_SENTINEL, effectiveWinePrefix } from '../lib/profiles';
import type { GamePatchProgress, GamePatchStatus, UpdateProgress } from '../lib/types';
import type { PageContext } from './context';

export interface PatchCheckOptions {
  openUnsupportedModal?: boolean;
  scanConfiguredClients?: boolean;
  autoDownload?: boolean;
}

const NO_CLIENT_TEXT = 'No supported client found. Please set them up or put launcher in client folder.';
const selfUpdateWorkStages = new Set(['checking', 'downloading', 'verifying', 'installing']);

/** How long the launch button keeps "Launching..." after the answer. */
export const LAUNCH_SETTLE_MS = 1100;

/** The patch check, the progress panel, the repack and the launch. */
export class PatchFlow {
  constructor(private readonly ctx: PageContext) {}

  private get state() {
    return this.ctx.state;
  }

  /** True when a check (and its download, if one ran) succeeded. Never throws. */
  async runPatchCheck(options: PatchCheckOptions = {}): Promise<boolean> {
    const { openUnsupportedModal = true, scanConfiguredClients = true, autoDownload = true } = options;
    const state = this.state;
    if (!this.ctx.bridge.present || !state.signedIn || state.patchCheckRunning) return false;
    state.patchCheckRunning = true;
    try {
      const candidates = patchCandidates(
        { key: state.selectedEpicKey, clientFolder: state.clientFolder, winePrefix: state.winePrefix },
        scanConfiguredClients,
        state.epicOptions,
        (key) => this.ctx.store.load(key),
      );
      const { status, candidate } = await this.firstAnswering(candidates);
      state.clientSetupRequired = false;
      this.adoptReportedClient(status, candidate);
      if (status.patchAvailable === true) {
        const versions = `${status.currentVersion} -> ${status.targetVersion}`;
        state.setProgress(progressViews.patchesFound());
        state.statusText = `Patch ${versions} is ready to download.`;
        if (autoDownload) {
          state.patching = true;
          state.progressMode = 'patch';
          state.setProgress(progressViews.downloadStarted(status));
          state.statusText = `Downloading patch ${versions}.`;
          await this.ctx.bridge.invoke('download_game_patches', {
            clientFolder: candidate.clientFolder,
            clientVersionKey: status.clientKey || candidate.key,
          });
          state.setProgress(progressViews.downloadFinished(status));
          state.statusText = 'Patch applied and client data repacked. Launcher ready.';
        }
      } else {
        state.setProgress(progressViews.noUpdates());
        if (state.signedIn) state.statusText = 'Launcher ready. Sign in completed.';
      }
      return true;
    } catch (error) {
      console.warn('Failed to check game patches.', error);
      if (state.signedIn) {
        if (isClientMissing(errorText(error))) {
          if (openUnsupportedModal) this.enterClientSetup();
          else {
            state.clientSetupRequired = true;
            state.statusText = NO_CLIENT_TEXT;
          }
        } else {
          state.statusText = this.ctx.showLauncherError(error, 'Unable to check game patches.');
        }
      }
      return false;
    } finally {
      state.patching = false;
      state.repacking = false;
      state.progressMode = 'manual';
      state.patchCheckRunning = false;
    }
  }

  // The first candidate the native side answers for wins; otherwise the last
  // rejection is the check's failure.
  private async firstAnswering(candidates: PatchCandidate[]): Promise<{ status: GamePatchStatus; candidate: PatchCandidate }> {
    let lastError: unknown = new Error('No client folder to check.');
    for (const candidate of candidates) {
      try {
        const status = await this.ctx.bridge.invoke('check_game_patches', {
          clientFolder: candidate.clientFolder,
          clientVersionKey: candidate.key,
        });
        return { status: status ?? {}, candidate };
      } catch (error) {
        lastError = error;
      }
    }
    throw lastError;
  }

  /** Makes the client the native side recognised the selected profile, with that folder. */
  adoptReportedClient(status: GamePatchStatus, candidate: PatchCandidate): void {
    const state = this.state;
    const key = status.clientKey ?? '';
    if (!key || !state.epicOptions.some((p) => p.key === key)) return;
    state.clientFolder = candidate.clientFolder || '';
    state.winePrefix = candidate.winePrefix || WINE_PREFIX_SENTINEL;
    if (state.clientFolder.trim() || effectiveWinePrefix(state.winePrefix)) {
      this.ctx.store.save(key, { clientFolder: state.clientFolder, winePrefix: state.winePrefix });
    }
    state.appliedEpicKey = key;
    state.selectedEpicKey = key;
    this.ctx.store.storeActive(key);
  }

  enterClientSetup(): void {
    this.state.unsupportedModalOpen = true;
    this.state.clientSetupRequired = true;
    this.state.statusText = NO_CLIENT_TEXT;
  }

  onGamePatchProgress(payload: GamePatchProgress | undefined): void {
    const update = progressFromEvent(payload, this.state.progressMode);
    this.state.patching = update.patching;
    this.state.repacking = update.repacking;
    this.state.setProgress(update.view);
    if (update.status) this.state.statusText = update.status;
  }

  onSelfUpdateProgress(payload: UpdateProgress | undefined): void {
    this.state.selfUpdateBusy = selfUpdateWorkStages.has(payload?.stage ?? '');
  }

  async runRepack(): Promise<void> {
    const state = this.state;
    if (!this.ctx.bridge.present || state.repacking) return;
    state.repacking = true;
    state.progressMode = 'manual';
    state.patching = true;
    state.statusText = 'Repacking client data files.';
    state.setProgress(progressViews.repackStarted());
    try {
      const answer = await this.ctx.bridge.invoke('repack_client', {
        clientFolder: state.clientFolder,
        clientVersionKey: state.selectedEpicKey,
      });
      state.setProgress(progressViews.repackFinished(answer?.bytesWritten));
      state.statusText = 'Client data files repacked.';
    } catch (error) {
      state.statusText = this.ctx.showLauncherError(error, 'Unable to repack client data files.');
    } finally {
      state.repacking = false;
      state.patching = false;
    }
  }

  async startGame(): Promise<void> {
    const state = this.state;
    if (state.launchDisabled) return;
    state.launching = true;
    state.progressMode = 'patch';
    state.statusText = `Starting for ${state.accountName}.`;
    const folderGiven = state.clientFolder.trim() !== '';
    const prefix = state.effectiveWinePrefix;
    try {
      await this.ctx.bridge.invoke('launch_game', {
        accountName: state.accountName,
        oneTimeKey: state.oneTimeKey,
        clientFolder: state.clientFolder,
        clientVersionKey: folderGiven ? state.selectedEpicKey : '',
        winePrefix: state.isLinux && prefix ? prefix : null,
      });
      state.statusText = 'Game launch requested.';
    } catch (error) {
      state.statusText = this.ctx.showLauncherError(error, 'Failed to launch the game.');
      // A launch that failed while it was patching leaves no work running, so
      // its work flags must not keep the button disabled.
      state.patching = false;
      state.repacking = false;
    }
    setTimeout(() => {
      state.launching = false;
      state.progressMode = 'manual';
    }, LAUNCH_SETTLE_MS);
  }
}
