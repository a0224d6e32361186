import { errorText } from '../lib/errors';
import { isClientMissing, patchCandidates, progressFromEvent, progressViews, type PatchCandidate, type ProgressMode } from '../lib/patch';
import { WINE_PREFIX_SENTINEL, effectiveWinePrefix } from '../lib/profiles';
import type { GamePatchProgress, GamePatchStatus, PatchProgressView } from '../lib/types';
import type { AccountState } from './account-flow.svelte';
import type { PageContext } from './context';
import type { ModalState } from './modals.svelte';
import type { ProfileState } from './profile-flow.svelte';
import type { ShellState } from './shell.svelte';

export interface PatchCheckOptions {
  openUnsupportedModal?: boolean;
  scanConfiguredClients?: boolean;
  autoDownload?: boolean;
}

const NO_CLIENT_TEXT = 'No supported client found. Please set them up or put launcher in client folder.';

/** How long the launch button keeps "Launching..." after the answer. */
export const LAUNCH_SETTLE_MS = 1100;

/** What else on the page holds the launch button back. */
export interface LaunchBlockers {
  shell: Pick<ShellState, 'selfUpdateBusy'>;
  account: Pick<AccountState, 'authBusy' | 'canLaunch'>;
  modals: Pick<ModalState, 'fatalOpen' | 'launcherErrorOpen' | 'unsupportedModalOpen'>;
}

/** The patch check, the work it reports in the progress panel, and the launch. */
export class PatchState {
  /** The last patch check found no supported client. */
  clientSetupRequired = $state(false);
  patchCheckRunning = $state(false);
  /** Patch or repack work reports progress. */
  patching = $state(false);
  repacking = $state(false);
  /** A launch runs, and for a while after its answer. */
  launching = $state(false);
  progressMode = $state<ProgressMode>('manual');
  progress = $state<PatchProgressView>(progressViews.initial());

  readonly launchDisabled: boolean;

  constructor(blockers: LaunchBlockers) {
    const { shell, account, modals } = blockers;
    this.launchDisabled = $derived(
      shell.selfUpdateBusy ||
        account.authBusy ||
        modals.fatalOpen ||
        modals.launcherErrorOpen ||
        modals.unsupportedModalOpen ||
        this.clientSetupRequired ||
        this.patching ||
        this.launching ||
        this.patchCheckRunning ||
        !account.canLaunch,
    );
  }
}

/** The patch check, the progress panel, the repack and the launch. */
export class PatchFlow {
  constructor(
    private readonly ctx: PageContext,
    readonly state: PatchState,
    private readonly account: AccountState,
    private readonly profile: ProfileState,
  ) {}

  /** True when a check (and its download, if one ran) succeeded. Never throws. */
  async runPatchCheck(options: PatchCheckOptions = {}): Promise<boolean> {
    const { openUnsupportedModal = true, scanConfiguredClients = true, autoDownload = true } = options;
    const { state, ctx, account, profile } = this;
    const shell = ctx.shell;
    if (!ctx.bridge.present || !account.signedIn || state.patchCheckRunning) return false;
    state.patchCheckRunning = true;
    try {
      const candidates = patchCandidates(
        { key: profile.selectedEpicKey, clientFolder: profile.clientFolder, winePrefix: profile.winePrefix },
        scanConfiguredClients,
        profile.epicOptions,
        (key) => ctx.store.loadProfileSettings(key),
      );
      const { status, candidate } = await this.firstAnswering(candidates);
      state.clientSetupRequired = false;
      this.adoptReportedClient(status, candidate);
      if (status.patchAvailable === true) {
        const versions = `${status.currentVersion} -> ${status.targetVersion}`;
        state.progress = progressViews.patchesFound();
        shell.statusText = `Patch ${versions} is ready to download.`;
        if (autoDownload) {
          state.patching = true;
          state.progressMode = 'patch';
          state.progress = progressViews.downloadStarted(status);
          shell.statusText = `Downloading patch ${versions}.`;
          await ctx.bridge.invoke('download_game_patches', {
            clientFolder: candidate.clientFolder,
            clientVersionKey: status.clientKey || candidate.key,
          });
          state.progress = progressViews.downloadFinished(status);
          shell.statusText = 'Patch applied and client data repacked. Launcher ready.';
        }
      } else {
        state.progress = progressViews.noUpdates();
        if (account.signedIn) shell.statusText = 'Launcher ready. Sign in completed.';
      }
      return true;
    } catch (error) {
      console.warn('Failed to check game patches.', error);
      if (account.signedIn) {
        if (isClientMissing(errorText(error))) {
          if (openUnsupportedModal) this.enterClientSetup();
          else {
            state.clientSetupRequired = true;
            shell.statusText = NO_CLIENT_TEXT;
          }
        } else {
          shell.statusText = ctx.modals.showLauncherError(error, 'Unable to check game patches.');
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
    const { profile, ctx } = this;
    const key = status.clientKey ?? '';
    if (!key || !profile.epicOptions.some((p) => p.key === key)) return;
    profile.clientFolder = candidate.clientFolder || '';
    profile.winePrefix = candidate.winePrefix || WINE_PREFIX_SENTINEL;
    if (profile.clientFolder.trim() || effectiveWinePrefix(profile.winePrefix)) {
      ctx.store.saveProfileSettings(key, { clientFolder: profile.clientFolder, winePrefix: profile.winePrefix });
    }
    // Applied before selected, so the profile switch rule neither reloads the
    // fields nor schedules another check.
    profile.appliedEpicKey = key;
    profile.selectedEpicKey = key;
    ctx.store.storeActiveProfile(key);
  }

  enterClientSetup(): void {
    this.ctx.modals.unsupportedModalOpen = true;
    this.state.clientSetupRequired = true;
    this.ctx.shell.statusText = NO_CLIENT_TEXT;
  }

  onGamePatchProgress(payload: GamePatchProgress | undefined): void {
    const state = this.state;
    const update = progressFromEvent(payload, state.progressMode);
    state.patching = update.patching;
    state.repacking = update.repacking;
    state.progress = update.view;
    if (update.status) this.ctx.shell.statusText = update.status;
  }

  async runRepack(): Promise<void> {
    const { state, ctx, profile } = this;
    if (!ctx.bridge.present || state.repacking) return;
    state.repacking = true;
    state.progressMode = 'manual';
    state.patching = true;
    ctx.shell.statusText = 'Repacking client data files.';
    state.progress = progressViews.repackStarted();
    try {
      const answer = await ctx.bridge.invoke('repack_client', {
        clientFolder: profile.clientFolder,
        clientVersionKey: profile.selectedEpicKey,
      });
      state.progress = progressViews.repackFinished(answer?.bytesWritten);
      ctx.shell.statusText = 'Client data files repacked.';
    } catch (error) {
      ctx.shell.statusText = ctx.modals.showLauncherError(error, 'Unable to repack client data files.');
    } finally {
      state.repacking = false;
      state.patching = false;
    }
  }

  async startGame(): Promise<void> {
    const { state, ctx, account, profile } = this;
    const shell = ctx.shell;
    if (state.launchDisabled) return;
    state.launching = true;
    state.progressMode = 'patch';
    shell.statusText = `Starting for ${account.accountName}.`;
    const folderGiven = profile.clientFolder.trim() !== '';
    const prefix = profile.effectiveWinePrefix;
    try {
      await ctx.bridge.invoke('launch_game', {
        accountName: account.accountName,
        oneTimeKey: account.oneTimeKey,
        clientFolder: profile.clientFolder,
        clientVersionKey: folderGiven ? profile.selectedEpicKey : '',
        winePrefix: shell.isLinux && prefix ? prefix : null,
      });
      shell.statusText = 'Game launch requested.';
    } catch (error) {
      shell.statusText = ctx.modals.showLauncherError(error, 'Failed to launch the game.');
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
