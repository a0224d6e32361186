/// <reference types="vite/client" />

/**
 * The launcher's endpoints document with the build's site origin, put in by
 * the build (vite.config.ts); the paths named here are those the page uses.
 */
declare const __ENDPOINTS__: {
  siteOrigin: string;
  paths: {
    news: string;
    launcherClients: string;
    home: string;
    register: string;
    termsOfUse: string;
    faq: string;
    newsList: string;
  };
};
