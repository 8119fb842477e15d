// The page-side bridge between the program's own pages and the program:
// window.__KORVANE_IPC__. Injected into the top frame before the page's own
// scripts run. The API is described in README.md beside this file.
(function () {
  "use strict";
  if (window.__KORVANE_IPC__) return;

  // Replaced by the program when it injects the script; messages without it
  // are not answered.
  const token = "@KORVANE_IPC_TOKEN@";
  const channel = () => window.webkit.messageHandlers.korvane;

  let nextCallback = 1;
  let nextCall = 1;
  const callbacks = new Map(); // handle -> { fn, once }
  const pending = new Map(); // call id -> { resolve, reject, cmd, args }
  const listeners = new Map(); // event -> Map(listener id -> handler handle)

  function transformCallback(fn, once = false) {
    const handle = nextCallback++;
    callbacks.set(handle, { fn, once: Boolean(once) });
    return handle;
  }

  function unregisterCallback(handle) {
    callbacks.delete(handle);
  }

  function runCallback(handle, value) {
    const entry = callbacks.get(handle);
    if (!entry) return;
    if (entry.once) callbacks.delete(handle);
    try {
      entry.fn(value);
    } catch (error) {
      console.error("[korvane-ipc] callback failed:", error);
    }
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let payload = null;
      if (!isBytes(args)) {
        try {
          payload = JSON.stringify(args === undefined ? {} : args);
        } catch (error) {
          reject(String(error));
          return;
        }
      }
      pending.set(id, { resolve, reject, cmd, args });
      try {
        channel().postMessage(JSON.stringify({ token, id, cmd, payload }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function addListener(event, eventId, handler) {
    let table = listeners.get(event);
    if (!table) {
      table = new Map();
      listeners.set(event, table);
    }
    table.set(eventId, handler);
  }

  function unregisterListener(event, eventId) {
    const table = listeners.get(event);
    if (!table) return;
    const handler = table.get(eventId);
    table.delete(eventId);
    if (table.size === 0) listeners.delete(event);
    if (handler !== undefined) unregisterCallback(handler);
  }

  // Called by the program with the answer to call `id`.
  function reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) {
      if (call.cmd === "plugin:event|listen" && call.args) {
        addListener(call.args.event, value, call.args.handler);
      }
      call.resolve(value);
    } else {
      call.reject(value);
    }
  }

  // Called by the program for every event sent to this page.
  function emit(event, payload) {
    const table = listeners.get(event);
    if (!table) return;
    for (const [eventId, handler] of Array.from(table)) {
      runCallback(handler, { event, id: eventId, payload });
    }
  }

  // Drag region: pressing the primary button on an element marked with
  // data-korvane-drag-region (or inside one) moves the window; a double
  // click toggles maximize. Interactive children keep their clicks.
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-korvane-drag-region]");
    if (!region) return;
    const interactive = event.target.closest("a, button, input, select, textarea, [role=button]");
    if (interactive && region.contains(interactive) && interactive !== region) return;
    event.preventDefault();
    const cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd).catch((error) => console.error("[korvane-ipc]", cmd, "failed:", error));
  });

  Object.defineProperty(window, "__KORVANE_IPC__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      unregisterListener,
      __reply: reply,
      __emit: emit,
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
