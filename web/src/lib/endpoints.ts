/**
 * The page's own copy of the site settings: the launcher's endpoints
 * document, copied in by the build with the build's site origin.
 */
export const pageEndpoints = __ENDPOINTS__;

export interface PageUrls {
  siteOrigin: string;
  news: string;
  clients: string;
  home: string;
  register: string;
  terms: string;
  faq: string;
  newsList: string;
  /** The news-list path, one trailing slash removed, for item links. */
  newsListPath: string;
}

/**
 * Builds the page's addresses. The two API requests go to the site when the
 * native bridge is there and to the page's own origin otherwise; the pages
 * opened in the browser are always the site's.
 */
export function buildPageUrls(siteOrigin: string, bridgePresent: boolean, pageOrigin: string): PageUrls {
  const paths = pageEndpoints.paths;
  const apiBase = bridgePresent ? siteOrigin : pageOrigin;
  const on = (path: string, base: string) => new URL(path, base).toString();
  return {
    siteOrigin,
    news: on(paths.news, apiBase),
    clients: on(paths.launcherClients, apiBase),
    home: on(paths.home, siteOrigin),
    register: on(paths.register, siteOrigin),
    terms: on(paths.termsOfUse, siteOrigin),
    faq: on(paths.faq, siteOrigin),
    newsList: on(paths.newsList, siteOrigin),
    newsListPath: paths.newsList.endsWith('/') ? paths.newsList.slice(0, -1) : paths.newsList,
  };
}

export function siteUrl(path: string, siteOrigin: string): string {
  return new URL(path, siteOrigin).toString();
}
