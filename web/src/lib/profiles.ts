import type { EpicProfile } from './types';

/** Stands for "no Wine prefix": shown for a profile without one, never sent. */
export const WINE_PREFIX_SENTINEL = '/path/to/prefix';

export const ACTIVE_PROFILE_KEY = 'launcher.activeEpicProfile';

export const FALLBACK_PROFILE: EpicProfile = { key: 'default', label: 'Default', default: true };

/** The subset of the Web Storage interface the page uses. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Lower-case letters and digits, every other run turned into one "-". */
export function profileKeyFromLabel(label: string): string {
  return label
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/**
 * The site's client list as profiles: default ones first, each group by label
 * in locale order (equal labels keep their order); entries whose key comes
 * out empty are dropped.
 */
export function mapLauncherClients(clients: unknown): EpicProfile[] {
  if (!Array.isArray(clients)) return [];
  const profiles: EpicProfile[] = [];
  for (const entry of clients) {
    const item = typeof entry === 'object' && entry !== null ? (entry as Record<string, unknown>) : {};
    const key = nonEmpty(item.key) ?? profileKeyFromLabel(nonEmpty(item.label) ?? nonEmpty(item.slug) ?? 'default');
    const label = nonEmpty(item.label) ?? nonEmpty(item.slug) ?? 'Default';
    if (!key) continue;
    profiles.push({ key, label, default: item.default === true });
  }
  const collator = new Intl.Collator();
  return profiles
    .map((profile, index) => ({ profile, index }))
    .sort((a, b) => {
      if (a.profile.default !== b.profile.default) return a.profile.default ? -1 : 1;
      return collator.compare(a.profile.label, b.profile.label) || a.index - b.index;
    })
    .map(({ profile }) => profile);
}

/** The key of the first default profile, else of the first profile, else "default". */
export function defaultEpicKey(profiles: readonly EpicProfile[]): string {
  return (profiles.find((p) => p.default) ?? profiles[0])?.key ?? 'default';
}

/** The stored active profile when the site still offers it, else the default one. */
export function pickActiveProfile(profiles: readonly EpicProfile[], stored: string | null): string {
  if (stored && profiles.some((p) => p.key === stored)) return stored;
  return defaultEpicKey(profiles);
}

export function profileStorageKey(field: 'clientFolder' | 'winePrefix', profile: string): string {
  return `launcher.${field}.${profile || 'default'}`;
}

/** The prefix to pass on: trimmed, and empty for blanks or the sentinel. */
export function effectiveWinePrefix(text: string): string {
  const trimmed = text.trim();
  return trimmed === WINE_PREFIX_SENTINEL ? '' : trimmed;
}

export interface ProfileSettings {
  clientFolder: string;
  winePrefix: string;
}

/** The per-profile settings kept in the webview's local storage. */
export class ProfileStore {
  constructor(private readonly storage: KeyValueStore) {}

  loadProfileSettings(profile: string): ProfileSettings {
    return {
      clientFolder: this.read(profileStorageKey('clientFolder', profile)) || '',
      winePrefix: this.read(profileStorageKey('winePrefix', profile)) || WINE_PREFIX_SENTINEL,
    };
  }

  saveProfileSettings(profile: string, settings: ProfileSettings): void {
    this.write(profileStorageKey('clientFolder', profile), settings.clientFolder);
    this.write(profileStorageKey('winePrefix', profile), settings.winePrefix);
  }

  storedActiveProfile(): string | null {
    return this.read(ACTIVE_PROFILE_KEY);
  }

  storeActiveProfile(key: string): void {
    this.write(ACTIVE_PROFILE_KEY, key || 'default');
  }

  isProfileConfigured(profile: string): boolean {
    const saved = this.loadProfileSettings(profile);
    return saved.clientFolder.trim() !== '' || effectiveWinePrefix(saved.winePrefix) !== '';
  }

  // Storage can be unavailable (disabled, full); the page then runs with its
  // fields as they are instead of stopping.
  private read(key: string): string | null {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private write(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch (error) {
      console.warn('Failed to save launcher settings.', error);
    }
  }
}

function nonEmpty(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}
