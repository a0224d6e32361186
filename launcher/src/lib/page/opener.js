// Link clicks that belong in the system browser. A click opens its link
// outside the webview only when nothing has cancelled it, it was made with
// the main button without Meta or Alt, its nearest enclosing link has an
// address, the link targets "_blank" or Ctrl or Shift is held, and the
// address is http, https, mailto or tel. Every other click stays with the
// webview. Registered on the window in the bubbling phase, so the page's own
// handlers have run (and may have cancelled the click) by then.
(() => {
  "use strict";
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest("a, area") : null;
    if (!link || typeof link.href !== "string" || link.href === "") return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    window.__LAUNCHER__.opener.openUrl(url.href).catch((e) => console.warn("Failed to open link:", e));
  });
})();
