import { describe, expect, it } from 'vitest';
import { isClientMissing, patchCandidates, progressFromEvent } from './patch';
import { WINE_PREFIX_SENTINEL, type ProfileSettings } from './profiles';

describe('patchCandidates', () => {
  const profiles = [
    { key: 'epic', label: 'Epic', default: true },
    { key: 'classic', label: 'Classic', default: false },
    { key: 'blank', label: 'Blank', default: false },
  ];
  const saved: Record<string, ProfileSettings> = {
    epic: { clientFolder: '  /games/epic ', winePrefix: '/pfx' },
    classic: { clientFolder: '/games/classic', winePrefix: WINE_PREFIX_SENTINEL },
    blank: { clientFolder: '   ', winePrefix: '/pfx' },
  };
  const load = (key: string) => saved[key] ?? { clientFolder: '', winePrefix: WINE_PREFIX_SENTINEL };

  it('tries the current fields first, then every saved folder once', () => {
    const list = patchCandidates({ key: 'epic', clientFolder: '/games/epic', winePrefix: '' }, true, profiles, load);
    expect(list).toEqual([
      { key: 'epic', clientFolder: '/games/epic', winePrefix: WINE_PREFIX_SENTINEL },
      { key: 'classic', clientFolder: '/games/classic', winePrefix: WINE_PREFIX_SENTINEL },
    ]);
  });

  it('keeps one folder under two keys, and one key with two folders', () => {
    const list = patchCandidates({ key: 'classic', clientFolder: '/games/epic', winePrefix: '/p' }, true, profiles, load);
    expect(list.map((c) => [c.key, c.clientFolder])).toEqual([
      ['classic', '/games/epic'],
      ['epic', '  /games/epic '],
      ['classic', '/games/classic'],
    ]);
  });

  it('tries an empty first folder and scans nothing without the flag', () => {
    const list = patchCandidates({ key: 'epic', clientFolder: '', winePrefix: '/p' }, false, profiles, load);
    expect(list).toEqual([{ key: 'epic', clientFolder: '', winePrefix: '/p' }]);
  });
});

// The launcher's own texts are checked against the page contract
// (contract.spec.ts); these are the site's and the odd ones.
describe('isClientMissing', () => {
  it.each([
    ['Client build abc is not known by launcher API', true],
    ['The digest does not match', true],
    ['SFrame.exe is busy', true],
    ['client executable missing', false],
    ['Unable to determine launcher directory.', false],
    ['', false],
  ])('%j: %s', (text, missing) => {
    expect(isClientMissing(text)).toBe(missing);
  });
});

describe('progressFromEvent', () => {
  const half = { currentDownloaded: 50, currentTotal: 200, totalDownloaded: 500, total: 1000 };

  it.each([
    // stage, mode, overall figure with half of the stage done
    ['downloading', 'patch', 25],
    ['downloaded', 'patch', 25],
    ['downloaded', 'manual', 25],
    ['applying', 'patch', 70],
    ['applying', 'manual', 70],
    ['applied', 'patch', 70],
    ['applied', 'manual', 70],
    ['repacking', 'patch', 95],
    ['repacked', 'patch', 95],
    ['repacking', 'manual', 50],
    ['repacked', 'manual', 50],
    ['downloading', 'manual', 25],
    ['verifying', 'patch', 25],
    ['verifying', 'manual', 25],
  ] as const)('%s in %s mode shows %d', (stage, mode, overall) => {
    expect(progressFromEvent({ stage, ...half }, mode).view.totalPercent).toBe(overall);
  });

  it.each([
    ['downloading', 'patch', 0],
    ['applying', 'patch', 50],
    ['repacking', 'patch', 90],
    ['repacking', 'manual', 0],
  ] as const)('with total 0, %s in %s mode shows %d', (stage, mode, overall) => {
    const update = progressFromEvent({ stage, total: 0 }, mode);
    expect(update.view.totalPercent).toBe(overall);
    expect(update.view.currentSize).toBe('0 B / 0 B');
    expect(update.view.currentFilePercent).toBe(0);
  });

  it('fills the three bands end to end in patch mode', () => {
    const done = { totalDownloaded: 10, total: 10 };
    expect(progressFromEvent({ stage: 'downloaded', ...done }, 'patch').view.totalPercent).toBe(50);
    expect(progressFromEvent({ stage: 'applied', ...done }, 'patch').view.totalPercent).toBe(90);
    expect(progressFromEvent({ stage: 'repacked', ...done }, 'patch').view.totalPercent).toBe(100);
  });

  it('caps figures that overshoot at 100', () => {
    const view = progressFromEvent({ stage: 'applied', currentDownloaded: 300, currentTotal: 100, totalDownloaded: 30, total: 10 }, 'patch').view;
    expect(view.totalPercent).toBe(100);
    expect(view.currentFilePercent).toBe(100);
  });

  it('rounds halves up', () => {
    expect(progressFromEvent({ stage: 'downloading', currentDownloaded: 1, currentTotal: 8, totalDownloaded: 1, total: 100 }, 'patch').view).toMatchObject({
      currentFilePercent: 13,
      totalPercent: 1,
    });
  });

  it.each([
    [{ stage: 'downloading', fileIndex: 0, fileCount: 3 }, 'File 1 / 3'],
    [{ stage: 'downloading', fileIndex: 5, fileCount: 3 }, 'File 3 / 3'],
    [{ stage: 'repacking', fileCount: 0 }, 'Repacking'],
    [{ stage: 'applied' }, 'Applying'],
    [{ stage: 'downloading' }, 'Downloading'],
    [{ stage: 'mystery' }, 'Downloading'],
  ])('transfer text of %j is %j', (payload, speed) => {
    expect(progressFromEvent(payload, 'manual').view.speed).toBe(speed);
  });

  it.each([
    ['downloading', true, false],
    ['applied', true, false],
    ['repacking', true, true],
    ['repacked', true, true],
    ['idle', false, false],
    [undefined, false, false],
  ])('stage %s sets patching %s and repacking %s', (stage, patching, repacking) => {
    const update = progressFromEvent({ stage }, 'patch');
    expect([update.patching, update.repacking]).toEqual([patching, repacking]);
  });

  it('names the file and passes the message on', () => {
    const update = progressFromEvent({ stage: 'downloading', currentFile: 'data.003', message: 'Downloading data.003', currentDownloaded: 1536, currentTotal: 1048576 }, 'patch');
    expect(update.view.currentFile).toBe('data.003');
    expect(update.view.currentSize).toBe('1.5 KB / 1.0 MB');
    expect(update.status).toBe('Downloading data.003');
    const bare = progressFromEvent(undefined, 'patch');
    expect(bare.view.currentFile).toBe('Patch file');
    expect(bare.status).toBeUndefined();
  });
});
