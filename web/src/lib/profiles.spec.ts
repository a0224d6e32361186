import { describe, expect, it } from 'vitest';
import {
  ProfileStore,
  WINE_PREFIX_SENTINEL,
  effectiveWinePrefix,
  mapLauncherClients,
  pickActiveProfile,
  profileKeyFromLabel,
} from './profiles';

class MemoryStore {
  values = new Map<string, string>();
  getItem(key: string) {
    return this.values.has(key) ? this.values.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

describe('profileKeyFromLabel', () => {
  it.each([
    ['Epic 7.4 (EU)', 'epic-7-4-eu'],
    ['  Classic  ', 'classic'],
    ['--Äther__Build--', 'ther-build'],
    ['()', ''],
    ['', ''],
  ])('%j gives %j', (label, key) => {
    expect(profileKeyFromLabel(label)).toBe(key);
  });
});

describe('mapLauncherClients', () => {
  it('answers an empty list for anything but an array', () => {
    for (const value of [undefined, null, {}, 'clients', 3]) expect(mapLauncherClients(value)).toEqual([]);
  });

  it('puts default profiles first, then orders each group by label', () => {
    const profiles = mapLauncherClients([
      { key: 'b', label: 'beta' },
      { key: 'z', label: 'Zulu', default: true },
      { key: 'a', label: 'Alpha' },
      { key: 'c', label: 'charlie', default: true },
    ]);
    expect(profiles.map((p) => p.key)).toEqual(['c', 'z', 'a', 'b']);
  });

  it('keeps the list order of equal labels', () => {
    const profiles = mapLauncherClients([
      { key: 'second', label: 'Same' },
      { key: 'first', label: 'Same' },
    ]);
    expect(profiles.map((p) => p.key)).toEqual(['second', 'first']);
  });

  it('falls back from key to label, slug and "default"', () => {
    const profiles = mapLauncherClients([
      { label: 'Epic 7.4 (EU)' },
      { slug: 'Slug Only' },
      {},
      { key: '', label: '' },
      { label: '???' },
      'not an object',
    ]);
    expect(profiles).toEqual([
      { key: 'default', label: 'Default', default: false },
      { key: 'default', label: 'Default', default: false },
      { key: 'default', label: 'Default', default: false },
      { key: 'epic-7-4-eu', label: 'Epic 7.4 (EU)', default: false },
      { key: 'slug-only', label: 'Slug Only', default: false },
    ]);
  });

  it('counts only the boolean true as default', () => {
    const profiles = mapLauncherClients([
      { key: 'a', label: 'A', default: 'true' },
      { key: 'b', label: 'B', default: 1 },
      { key: 'c', label: 'C', default: true },
    ]);
    expect(profiles.map((p) => [p.key, p.default])).toEqual([
      ['c', true],
      ['a', false],
      ['b', false],
    ]);
  });

  it('keeps two entries that map to the same key', () => {
    const profiles = mapLauncherClients([{ label: 'Epic 7' }, { slug: 'epic-7' }]);
    expect(profiles.map((p) => p.key)).toEqual(['epic-7', 'epic-7']);
  });
});

describe('pickActiveProfile', () => {
  const list = [
    { key: 'classic', label: 'Classic', default: false },
    { key: 'epic', label: 'Epic', default: true },
  ];
  it.each([
    ['a stored key the site offers', 'classic', list, 'classic'],
    ['a stored key the site no longer offers', 'gone', list, 'epic'],
    ['nothing stored', null, list, 'epic'],
    ['an empty stored key', '', list, 'epic'],
    ['no default profile', null, [list[0]], 'classic'],
    ['no profiles at all', 'classic', [], 'default'],
  ])('%s', (_case, stored, profiles, expected) => {
    expect(pickActiveProfile(profiles, stored)).toBe(expected);
  });
});

describe('effectiveWinePrefix', () => {
  it.each([
    ['/home/p/.wine', '/home/p/.wine'],
    ['  /home/p/.wine  ', '/home/p/.wine'],
    ['   ', ''],
    ['', ''],
    [WINE_PREFIX_SENTINEL, ''],
    [` ${WINE_PREFIX_SENTINEL} `, ''],
    [`${WINE_PREFIX_SENTINEL}/x`, `${WINE_PREFIX_SENTINEL}/x`],
  ])('%j gives %j', (text, prefix) => {
    expect(effectiveWinePrefix(text)).toBe(prefix);
  });
});

describe('ProfileStore', () => {
  it('shows the sentinel for a profile without a saved prefix and keeps fields as typed', () => {
    const memory = new MemoryStore();
    const store = new ProfileStore(memory);
    expect(store.loadProfileSettings('epic')).toEqual({ clientFolder: '', winePrefix: WINE_PREFIX_SENTINEL });
    store.saveProfileSettings('epic', { clientFolder: ' /games/tq ', winePrefix: '' });
    expect(memory.values.get('launcher.clientFolder.epic')).toBe(' /games/tq ');
    expect(store.loadProfileSettings('epic')).toEqual({ clientFolder: ' /games/tq ', winePrefix: WINE_PREFIX_SENTINEL });
  });

  it('stores under "default" when the key is empty', () => {
    const memory = new MemoryStore();
    const store = new ProfileStore(memory);
    store.saveProfileSettings('', { clientFolder: '/x', winePrefix: '/p' });
    store.storeActiveProfile('');
    expect(memory.values.get('launcher.clientFolder.default')).toBe('/x');
    expect(memory.values.get('launcher.activeEpicProfile')).toBe('default');
  });

  it.each([
    ['a folder', { clientFolder: '/games', winePrefix: '' }, true],
    ['only a prefix', { clientFolder: '', winePrefix: '/pfx' }, true],
    ['blanks and the sentinel', { clientFolder: '   ', winePrefix: WINE_PREFIX_SENTINEL }, false],
  ])('counts a profile with %s as configured: %s', (_case, fields, configured) => {
    const store = new ProfileStore(new MemoryStore());
    store.saveProfileSettings('p', fields);
    expect(store.isProfileConfigured('p')).toBe(configured);
  });

  it('keeps working when the storage refuses', () => {
    const store = new ProfileStore({
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    });
    expect(store.loadProfileSettings('p')).toEqual({ clientFolder: '', winePrefix: WINE_PREFIX_SENTINEL });
    expect(() => store.saveProfileSettings('p', { clientFolder: '/x', winePrefix: '' })).not.toThrow();
  });
});
