import { describe, expect, it } from 'vitest';
import { Bridge } from '../../src/lib/bridge';
import { buildPageUrls } from '../../src/lib/endpoints';
import { errorText } from '../../src/lib/errors';
import { newsItemsFrom, newsRow } from '../../src/lib/news';
import { clampPercent } from '../../src/lib/percent';

describe('errorText', () => {
  it.each([
    ['Username and password are required.', 'Username and password are required.'],
    [new Error('boom'), 'Error: boom'],
    [new TypeError('Failed to fetch'), 'TypeError: Failed to fetch'],
    [undefined, ''],
    [null, ''],
    [{ message: 'plain object' }, ''],
    [42, '42'],
  ])('%j reads %j', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('buildPageUrls', () => {
  it('asks the site for the API with the bridge and the page origin without it', () => {
    const native = buildPageUrls('https://site.example', true, 'http://127.0.0.1:9000');
    expect(native.news).toBe('https://site.example/api/news?page=1&page_size=3');
    expect(native.clients).toBe('https://site.example/api/launcher/clients');
    const browser = buildPageUrls('https://site.example', false, 'http://127.0.0.1:9000');
    expect(browser.news).toBe('http://127.0.0.1:9000/api/news?page=1&page_size=3');
    expect(browser.register).toBe('https://site.example/register');
    expect(browser.newsList).toBe('https://site.example/news');
  });
});

describe('news', () => {
  it.each([
    ['data.items', { data: { items: [1, 2, 3, 4] } }, 3],
    ['data as an array', { data: [{ title: 'a' }] }, 1],
    ['data without items', { data: { items: 'x' } }, 0],
    ['no data', { status: 200 }, 0],
    ['not an object', 'text', 0],
  ])('reads %s', (_case, body, count) => {
    expect(newsItemsFrom(body)).toHaveLength(count);
  });

  it('links an item to its page, or to the list without a slug, and leaves blank titles empty', () => {
    const list = 'https://site.example/news';
    expect(newsRow({ slug: 'launch', title: 'Launch day', author: 'GM', age: '2d' }, list, '/news', 'https://site.example')).toEqual({
      title: 'Launch day',
      href: 'https://site.example/news/launch',
      meta: 'by GM / 2d',
    });
    expect(newsRow({ title: 'No slug' }, list, '/news', 'https://site.example')).toEqual({ title: 'No slug', href: list, meta: 'by  / ' });
    expect(newsRow({ slug: 'x', title: '   ' }, list, '/news', 'https://site.example').title).toBe('');
  });
});

describe('Bridge', () => {
  it('counts as present only with invoke, and answers nothing without it', async () => {
    const absent = new Bridge(undefined);
    expect(absent.present).toBe(false);
    await expect(absent.invoke('launcher_platform')).resolves.toBeUndefined();
    const listenOnly = new Bridge({ event: { listen: async () => () => {} } });
    expect(listenOnly.present).toBe(false);
    expect(listenOnly.canListen).toBe(true);
  });

  it('passes arguments only to commands that take them and hands the payload to handlers', async () => {
    const calls: unknown[][] = [];
    let handler: ((e: unknown) => void) | undefined;
    const bridge = new Bridge({
      core: { invoke: async (...args: unknown[]) => (calls.push(args), 'answer') },
      event: { listen: async (_name: string, h: (e: unknown) => void) => ((handler = h), () => {}) },
    });
    await bridge.invoke('auth_session');
    await bridge.invoke('login', { username: 'a', password: 'b' });
    expect(calls).toEqual([['auth_session'], ['login', { username: 'a', password: 'b' }]]);
    const seen: unknown[] = [];
    await bridge.listen('game-patch-progress', (p) => seen.push(p));
    handler?.({ payload: { stage: 'downloading' } });
    handler?.(null);
    expect(seen).toEqual([{ stage: 'downloading' }, undefined]);
  });
});

describe('clampPercent', () => {
  it.each([
    [150, 100],
    [-5, 0],
    ['50', 0],
    [Number.NaN, 0],
    [42.5, 42.5],
  ])('%j draws %d', (value, width) => {
    expect(clampPercent(value)).toBe(width);
  });
});
