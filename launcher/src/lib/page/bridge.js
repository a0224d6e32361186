// The page's only way to the native side, injected before any page script
// runs. It defines one frozen global object, window.__LAUNCHER__:
//
//   core.invoke(command, args?)  -> Promise of the command's JSON result; it
//                                   rejects with the command's error text (a
//                                   string, never an Error object)
//   event.listen(name, handler)  -> Promise of an unlisten function; handler
//                                   gets { event, id, payload }
//   opener.openUrl(url)          -> Promise; the URL opens in the system's
//                                   default handler (http, https, mailto, tel)
//
// Native code delivers events by calling window.__launcherDeliverEvent(name,
// payload).
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.launcher;

  const errorText = (e) => (e instanceof Error ? e.message : String(e));
  // The native side answers with the result's JSON text; parsing it here
  // keeps the keys in the order they were written.
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then(
      (answer) => JSON.parse(answer),
      (e) => {
        throw errorText(e);
      },
    );

  const invoke = (command, args) => {
    let encoded;
    try {
      encoded = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post({ kind: "invoke", command: String(command), args: encoded });
  };

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextListenerId = 1;
  const listen = (name, handler) => {
    if (typeof handler !== "function") return Promise.reject("event handler must be a function");
    const event = String(name);
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
    return Promise.resolve(unlisten);
  };

  const deliver = (name, payload) => {
    const forEvent = listeners.get(name);
    if (!forEvent) return;
    for (const [id, handler] of [...forEvent]) {
      try {
        handler({ event: name, id, payload });
      } catch (e) {
        console.error(`listener of ${name} failed:`, e);
      }
    }
  };

  const openUrl = (url) => post({ kind: "openUrl", url: String(url) });

  Object.defineProperty(window, "__launcherDeliverEvent", { value: deliver });
  Object.defineProperty(window, "__LAUNCHER__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      opener: Object.freeze({ openUrl }),
    }),
    enumerable: true,
  });
})();
