// Shapes of the native commands' answers and of the two progress events, as
// the page reads them. Every field is optional: an answer that lacks one is
// read as empty rather than trusted.

export interface LauncherAuthUser {
  username?: string | null;
  email?: string | null;
  playpoints?: number | null;
  provider?: string;
}

export interface LauncherAuthSession {
  user?: LauncherAuthUser | null;
  logoutUrl?: string;
  registrationType?: string;
  errorMessage?: string | null;
  sessionExpired?: boolean;
}

export interface LauncherOneTimeKey {
  oneTimeKey?: string;
  createdAt?: string;
  expiresAt?: string;
}

export interface UpdateStatus {
  currentVersion?: string;
  latestVersion?: string;
  updateAvailable?: boolean;
  downloadUrl?: string | null;
  notes?: string | null;
  manifestUrl?: string;
}

export interface GamePatchStatus {
  clientKey?: string;
  clientLabel?: string;
  currentVersion?: number;
  targetVersion?: number;
  fileCount?: number;
  patchAvailable?: boolean;
}

export interface GameRepackStatus {
  fileCount?: number;
  bytesWritten?: number;
}

export interface LauncherPlatformInfo {
  os?: string;
}

export interface UpdateProgress {
  stage?: string;
  message?: string;
  downloaded?: number | null;
  total?: number | null;
}

export interface GamePatchProgress {
  stage?: string;
  message?: string;
  fileKey?: string;
  currentFile?: string;
  fileIndex?: number;
  fileCount?: number;
  currentDownloaded?: number;
  currentTotal?: number;
  totalDownloaded?: number;
  total?: number;
}

interface FolderArgs {
  clientFolder: string;
  clientVersionKey: string;
}

/** Every command the page calls: its arguments and its answer. */
export interface Commands {
  check_self_update: { args: undefined; result: UpdateStatus };
  install_self_update: { args: undefined; result: boolean };
  auth_storage_self_check: { args: undefined; result: null };
  launcher_platform: { args: undefined; result: LauncherPlatformInfo };
  close_window: { args: undefined; result: null };
  start_window_drag: { args: undefined; result: null };
  auth_session: { args: undefined; result: LauncherAuthSession };
  fetch_one_time_key: { args: undefined; result: LauncherOneTimeKey };
  login: { args: { username: string; password: string }; result: { displayName?: string } };
  logout: { args: undefined; result: null };
  pick_folder: { args: undefined; result: string | null };
  check_game_patches: { args: FolderArgs; result: GamePatchStatus };
  download_game_patches: { args: FolderArgs; result: GamePatchStatus };
  repack_client: { args: FolderArgs; result: GameRepackStatus };
  launch_game: {
    args: {
      accountName: string;
      oneTimeKey: string;
      clientFolder: string;
      clientVersionKey: string;
      winePrefix: string | null;
    };
    result: null;
  };
}

export type CommandName = keyof Commands;

export interface Events {
  'self-update-progress': UpdateProgress;
  'game-patch-progress': GamePatchProgress;
}

export interface EpicProfile {
  key: string;
  label: string;
  default: boolean;
}

export interface NewsItem {
  slug?: string;
  title?: string;
  author?: string;
  age?: string;
}

export interface PatchProgressView {
  totalPercent: number;
  currentFilePercent: number;
  currentFile: string;
  currentSize: string;
  speed: string;
}
