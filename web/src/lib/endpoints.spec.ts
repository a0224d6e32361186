import { describe, expect, it } from 'vitest';
import { buildPageUrls } from './endpoints';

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
