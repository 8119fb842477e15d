import type { CommandArgs, KorvaneIpc } from "../src/ipc/bridge";

type Handler = (args: CommandArgs) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A stand-in for the program's page-side API: commands answer from a table
 * (a value, a function of the arguments, or a promise; a missing command
 * rejects like the program does), every call is recorded, and events can be
 * delivered to the registered callbacks.
 */
export class FakeIpc implements KorvaneIpc {
  calls: Array<{ cmd: string; args: CommandArgs | undefined }> = [];
  log: string[] = [];
  callbacks = new Map<number, { fn: (message: unknown) => void; once: boolean }>();
  listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  constructor(private handlers: Record<string, Handler | unknown> = {}) {}

  install(): this {
    window.__KORVANE_IPC__ = this;
    return this;
  }

  on(cmd: string, handler: Handler | unknown): this {
    this.handlers[cmd] = handler;
    return this;
  }

  /** Forgets a command's answer; the built-in event subscription answers again for "plugin:event|…". */
  off(cmd: string): this {
    delete this.handlers[cmd];
    return this;
  }

  invoke(cmd: string, args?: CommandArgs): Promise<unknown> {
    this.calls.push({ cmd, args });
    this.log.push(`invoke ${cmd}`);
    if (cmd === "plugin:event|listen" && !(cmd in this.handlers)) {
      const id = this.nextId++;
      this.listeners.set(id, { event: String(args?.event), handler: Number(args?.handler) });
      return Promise.resolve(id);
    }
    if (cmd === "plugin:event|unlisten" && !(cmd in this.handlers)) {
      this.listeners.delete(Number(args?.eventId));
      return Promise.resolve(null);
    }
    if (!(cmd in this.handlers)) return Promise.reject(`Command ${cmd} not found`);
    const handler = this.handlers[cmd];
    try {
      return Promise.resolve(typeof handler === "function" ? (handler as Handler)(args ?? {}) : handler);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  transformCallback(fn: (message: unknown) => void, once = false): number {
    const id = this.nextId++;
    this.callbacks.set(id, { fn, once });
    return id;
  }

  unregisterListener(event: string, eventId: number): void {
    this.log.push(`unregister ${event} ${eventId}`);
  }

  /** Delivers an event to every listener of that name, as the program does. */
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event !== event) continue;
      this.callbacks.get(listener.handler)?.fn({ event, id, payload });
    }
  }

  callsOf(cmd: string): Array<CommandArgs | undefined> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}
