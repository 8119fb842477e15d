// The page-side bridge between the program's own pages and the program:
// window.__KORVANE_IPC__. Injected into the top frame before the page's own
// scripts run. The API is described in README.md beside this file.
(function () {
  "use strict";
  if (window.__KORVANE_IPC__) return;

  // Replaced by the program when it injects the script; messages without it
  // are not answered.
  const token = "@KORVANE_IPC_TOKEN@";
  const channel = window.webkit.messageHandlers.korvane;
  // The most a call's message may carry, in bytes of UTF-8, and the error a
  // longer one is refused with: it is never posted (the program refuses it
  // too, unread).
  const maxMessageBytes = Number("@KORVANE_IPC_MAX_MESSAGE_BYTES@");
  const messageTooLarge = "@KORVANE_IPC_MESSAGE_TOO_LARGE@";

  // Whether `text` takes more than maxMessageBytes in UTF-8, where each
  // UTF-16 unit takes one to three bytes: only a text near the bound is
  // encoded to count them.
  function tooLarge(text) {
    if (text.length > maxMessageBytes) return true;
    if (text.length * 3 <= maxMessageBytes) return false;
    return new TextEncoder().encode(text).length > maxMessageBytes;
  }

  let nextCallback = 1;
  const callbacks = new Map(); // handle -> { fn, once }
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

  // Replies and events carry their place among everything the program sent
  // to this page (seq, from 1); they are handed on in that order. One that
  // comes early waits for those before it, and goes on in a task of its own
  // (a message the window posts to itself: no timer clamping), so that the
  // page's reactions to the one before have run.
  let nextSeq = 1;
  const early = new Map(); // seq -> delivery
  let flushing = false;
  // This listener comes before the page's own and keeps the message from
  // them. (A channel port's message would cost WebKit a trip through its
  // network process for every early arrival.)
  const nextTask = "korvane-ipc:next";

  function arrive(seq, deliver) {
    if (seq !== nextSeq) {
      early.set(seq, deliver);
      return;
    }
    nextSeq++;
    deliver();
    nextWhenEarly();
  }

  function nextWhenEarly() {
    if (early.has(nextSeq) && !flushing) {
      flushing = true;
      window.postMessage(nextTask, "*");
    }
  }

  window.addEventListener(
    "message",
    (event) => {
      if (event.source !== window || event.data !== nextTask) return;
      event.stopImmediatePropagation();
      flushing = false;
      const next = early.get(nextSeq);
      early.delete(nextSeq);
      if (next) arrive(nextSeq, next);
    },
    true,
  );

  // Each call is one message: the header {"token":..,"cmd":..} and, after a
  // line break, the arguments' JSON text, written once (JSON text holds no
  // raw line break); the header alone is a byte payload. The promise
  // postMessage returns is rejected with the program's reply as the error's
  // message: [seq, ok, value] as JSON text (the program answers with text
  // alone, no script value). A message the program does not answer (it
  // ignores messages from pages that are not its own) settles that promise
  // with no value: the call then stays pending. A rejection of WebKit's own
  // never starts with "[".
  const header = '{"token":' + JSON.stringify(token) + ',"cmd":';

  function invoke(cmd, args = {}) {
    let posted;
    try {
      const payload = isBytes(args) ? undefined : JSON.stringify(args === undefined ? {} : args);
      const head = header + JSON.stringify(cmd) + "}";
      const message = payload === undefined ? head : head + "\n" + payload;
      if (tooLarge(message)) return Promise.reject(messageTooLarge);
      posted = channel.postMessage(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return posted.then(
      () => new Promise(() => {}),
      (error) => {
        const reply = error instanceof Error ? error.message : undefined;
        if (typeof reply !== "string" || !reply.startsWith("[")) throw String(error);
        const [seq, ok, value] = JSON.parse(reply);
        const settle = () => {
          if (!ok) throw value;
          if (cmd === "plugin:event|listen" && args) addListener(args.event, value, args.handler);
          return value;
        };
        // A reply in its turn settles the call at once; an early one waits.
        if (seq === nextSeq) {
          nextSeq++;
          try {
            return settle();
          } finally {
            nextWhenEarly();
          }
        }
        return new Promise((resolve, reject) =>
          arrive(seq, () => {
            try {
              resolve(settle());
            } catch (error) {
              reject(error);
            }
          }),
        );
      },
    );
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

  // Called by the program for every event sent to this page, in a script
  // the program runs: a task of its own, so the page's reactions to all
  // handed on before it have run. WebKit runs the reactions to a reply's
  // promise only after the next script the program runs, so in a stream of
  // calls and events the event sent after a reply comes early, each time.
  // The one waiting next in line therefore goes on here, at the start of
  // this task, instead of in a task posted for it; this event waits in its
  // place.
  function emit(seq, event, payload) {
    const deliver = () => {
      const table = listeners.get(event);
      if (!table) return;
      for (const [eventId, handler] of Array.from(table)) {
        runCallback(handler, { event, id: eventId, payload });
      }
    };
    const waiting = early.get(nextSeq);
    if (!waiting) {
      arrive(seq, deliver);
      return;
    }
    early.delete(nextSeq);
    nextSeq++;
    waiting();
    early.set(seq, deliver);
    nextWhenEarly();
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
      __emit: emit,
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
