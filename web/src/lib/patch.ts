import { formatBytes } from './format';
import { WINE_PREFIX_SENTINEL, type ProfileSettings } from './profiles';
import type { EpicProfile, GamePatchProgress, GamePatchStatus, PatchProgressView } from './types';

export type ProgressMode = 'manual' | 'patch';

export interface PatchCandidate {
  key: string;
  clientFolder: string;
  winePrefix: string;
}

/**
 * The client folders a patch check tries, in order: the selected profile's
 * fields as they stand, then (when scanning) every profile with a saved
 * folder. A key and folder already listed, blanks around the folder aside,
 * is not tried twice.
 */
export function patchCandidates(
  selected: { key: string } & ProfileSettings,
  scan: boolean,
  profiles: readonly EpicProfile[],
  saved: (key: string) => ProfileSettings,
): PatchCandidate[] {
  const list: PatchCandidate[] = [];
  const seen = new Set<string>();
  const add = (key: string, fields: Partial<ProfileSettings>) => {
    const candidate = {
      key: key || '',
      clientFolder: fields.clientFolder || '',
      winePrefix: fields.winePrefix || WINE_PREFIX_SENTINEL,
    };
    const tag = `${candidate.key}\n${candidate.clientFolder.trim()}`;
    if (seen.has(tag)) return;
    seen.add(tag);
    list.push(candidate);
  };
  add(selected.key, selected);
  if (scan) {
    for (const profile of profiles) {
      const fields = saved(profile.key);
      if (fields.clientFolder.trim()) add(profile.key, fields);
    }
  }
  return list;
}

const clientMissingTexts = [
  'Client executable',
  'SFrame.exe',
  'accepted SFrame.exe SHA-256',
  'not known by launcher API',
  'does not match',
  'Failed to open client executable',
  'Failed to read client executable',
];

/** Whether a patch-check failure means that no supported client was found. */
export function isClientMissing(text: string): boolean {
  return clientMissingTexts.some((part) => text.includes(part));
}

/**
 * The stage words of "game-patch-progress" by what the panel makes of them:
 * every stage is patch work; the apply and repack stages fill their bands.
 */
export const patchStageWords = {
  work: ['downloading', 'downloaded', 'applying', 'applied', 'repacking', 'repacked'],
  apply: ['applying', 'applied'],
  repack: ['repacking', 'repacked'],
} as const;
const workStages = new Set<string>(patchStageWords.work);
const repackStages = new Set<string>(patchStageWords.repack);
const applyStages = new Set<string>(patchStageWords.apply);

export interface ProgressUpdate {
  view: PatchProgressView;
  patching: boolean;
  repacking: boolean;
  /** The event's message, when it has one. */
  status?: string;
}

/**
 * The panel's figures for one "game-patch-progress" event. In "patch" mode a
 * download, apply and repack run fills the overall figure in three bands
 * (0-50, 50-90, 90-100); a repack on its own ("manual") runs 0-100.
 */
export function progressFromEvent(payload: GamePatchProgress | undefined, mode: ProgressMode): ProgressUpdate {
  const p = payload ?? {};
  const cur = count(p.currentDownloaded);
  const curTotal = count(p.currentTotal);
  const done = count(p.totalDownloaded);
  const total = count(p.total);
  const stage = typeof p.stage === 'string' ? p.stage : '';
  const filePercent = curTotal > 0 ? Math.round((cur / curTotal) * 100) : 0;
  const f = total > 0 ? done / total : 0;
  let overall: number;
  if (repackStages.has(stage)) overall = mode === 'patch' ? 90 + Math.round(f * 10) : Math.round(f * 100);
  else if (applyStages.has(stage)) overall = 50 + Math.round(f * 40);
  else overall = Math.round(f * 50);
  const shown = count(p.fileIndex) + 1;
  const fileCount = count(p.fileCount);
  const speed =
    fileCount > 0
      ? `File ${Math.min(shown, fileCount)} / ${fileCount}`
      : repackStages.has(stage)
        ? 'Repacking'
        : applyStages.has(stage)
          ? 'Applying'
          : 'Downloading';
  const message = typeof p.message === 'string' ? p.message : '';
  return {
    view: {
      totalPercent: Math.min(overall, 100),
      currentFilePercent: Math.min(filePercent, 100),
      currentFile: (typeof p.currentFile === 'string' && p.currentFile) || 'Patch file',
      currentSize: `${formatBytes(cur)} / ${formatBytes(curTotal)}`,
      speed,
    },
    patching: workStages.has(stage),
    repacking: repackStages.has(stage),
    ...(message ? { status: message } : {}),
  };
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The named views of the progress panel. */
export const progressViews = {
  initial(): PatchProgressView {
    return { totalPercent: 0, currentFilePercent: 0, currentFile: '', currentSize: '', speed: '' };
  },
  noUpdates(): PatchProgressView {
    return { totalPercent: 100, currentFilePercent: 100, currentFile: 'No updates required', currentSize: 'Launcher is current', speed: 'Ready' };
  },
  patchesFound(): PatchProgressView {
    return { totalPercent: 0, currentFilePercent: 0, currentFile: '', currentSize: '', speed: '' };
  },
  downloadStarted(status: GamePatchStatus): PatchProgressView {
    const n = count(status.fileCount);
    return {
      totalPercent: 0,
      currentFilePercent: 0,
      currentFile: `${n} patch file${n === 1 ? '' : 's'}`,
      currentSize: patchVersions(status),
      speed: 'Downloading',
    };
  },
  downloadFinished(status: GamePatchStatus): PatchProgressView {
    return { totalPercent: 100, currentFilePercent: 100, currentFile: 'Patch applied and repacked', currentSize: patchVersions(status), speed: 'Ready' };
  },
  repackStarted(): PatchProgressView {
    return { totalPercent: 0, currentFilePercent: 0, currentFile: 'Preparing repack', currentSize: '', speed: 'Repacking' };
  },
  repackFinished(bytesWritten: unknown): PatchProgressView {
    return { totalPercent: 100, currentFilePercent: 100, currentFile: 'Repack complete', currentSize: formatBytes(bytesWritten ?? 0), speed: 'Ready' };
  },
};

/** "Patch {currentVersion} -> {targetVersion}" of a check's answer. */
export function patchVersions(status: GamePatchStatus): string {
  return `Patch ${status.currentVersion ?? 0} -> ${status.targetVersion ?? 0}`;
}

/** What the launch button reads. */
export function launchButtonText(launching: boolean, canLaunch: boolean): string {
  return launching ? 'Launching...' : canLaunch ? 'Start Game' : 'Launch';
}
