// The independent floor's page-side bridge (floor_webview.cpp): the
// window.__KORVANE_IPC__ calls the front end makes. Each call is posted as
// JSON text, {cmd, args}, to WebKit's reply channel for script messages, as
// the program's page posts text; its promise settles with the reply: [ok,
// value] as JSON text. Events are scripts the floor runs in the page:
// __emit(event, payload) hands one to the listeners of its event.
(function () {
  "use strict";
  const channel = window.webkit.messageHandlers.korvane;
  let nextCallback = 1;
  const callbacks = new Map();
  const listeners = new Map();

  function transformCallback(fn, once = false) {
    const handle = nextCallback++;
    callbacks.set(handle, { fn, once: Boolean(once) });
    return handle;
  }

  function unregisterCallback(handle) {
    callbacks.delete(handle);
  }

  async function invoke(cmd, args = {}) {
    const [ok, value] = JSON.parse(await channel.postMessage(JSON.stringify({ cmd, args })));
    if (!ok) throw value;
    if (cmd === "plugin:event|listen") {
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(value, args.handler);
    }
    return value;
  }

  function unregisterListener(event, eventId) {
    const table = listeners.get(event);
    if (!table) return;
    unregisterCallback(table.get(eventId));
    table.delete(eventId);
  }

  function emit(event, payload) {
    const table = listeners.get(event);
    if (!table) return;
    for (const [id, handle] of table) {
      const entry = callbacks.get(handle);
      if (!entry) continue;
      if (entry.once) callbacks.delete(handle);
      entry.fn({ event, id, payload });
    }
  }

  Object.defineProperty(window, "__KORVANE_IPC__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, unregisterListener, __emit: emit }),
  });
})();
