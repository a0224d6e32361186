import { describe, expect, it } from 'vitest';
import { newsItemsFrom, newsRow } from './news';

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
