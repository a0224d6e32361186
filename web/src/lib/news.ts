import { isObject } from './guards';
import type { NewsItem } from './types';

/** The rows shown until the site's news arrive. */
export const placeholderNews: NewsItem[] = [
  { slug: '', title: 'Loading latest news...', author: 'system', age: 'just now' },
  { slug: '', title: '', author: '', age: '' },
  { slug: '', title: '', author: '', age: '' },
];

/** The items of a news reply: data.items, else data, when an array; else none. */
export function newsItemsFrom(body: unknown): NewsItem[] {
  const data = isObject(body) ? body.data : undefined;
  if (isObject(data) && Array.isArray(data.items)) return data.items.slice(0, 3);
  if (Array.isArray(data)) return data.slice(0, 3);
  return [];
}

export interface NewsRow {
  /** Empty for a row without a title. */
  title: string;
  href: string;
  meta: string;
}

export function newsRow(item: unknown, newsListUrl: string, newsListPath: string, siteOrigin: string): NewsRow {
  const entry = isObject(item) ? item : {};
  const title = text(entry.title);
  if (!title.trim()) return { title: '', href: '', meta: '' };
  const slug = text(entry.slug);
  const href = slug ? new URL(`${newsListPath}/${slug}`, siteOrigin).toString() : newsListUrl;
  return { title, href, meta: `by ${text(entry.author)} / ${text(entry.age)}` };
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}
