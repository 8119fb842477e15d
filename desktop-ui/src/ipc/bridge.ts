/**
 * The page's only way to the program: the script API that the program injects
 * as `window.__KORVANE_IPC__` before the page's own scripts run. Nothing else in
 * the page touches that object.
 */

import type { ArgsOf, CommandName, EventMap, EventName, ResultOf } from "./command_map";

/** Arguments as the injected API takes them: a JSON object. */
export type CommandArgs = Record<string, unknown>;

export interface KorvaneEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface KorvaneIpc {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterListener?(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __KORVANE_IPC__?: KorvaneIpc;
  }
}

export const BRIDGE_MISSING = "the Korvane IPC bridge is not available in this page";

function bridge(): KorvaneIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__KORVANE_IPC__;
}

/** The arguments of a command: optional when it takes none. */
type ArgList<C extends CommandName> = Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/**
 * Invokes a command of the program (command_map.ts lists them with their
 * arguments and answers). Fulfils with its JSON result and rejects with its
 * error text.
 */
export function invokeCommand<C extends CommandName>(name: C, ...[args]: ArgList<C>): Promise<ResultOf<C>> {
  const ipc = bridge();
  if (!ipc || typeof ipc.invoke !== "function") {
    return Promise.reject(BRIDGE_MISSING);
  }
  try {
    // The program answers with the command's result; the map above is its contract.
    return Promise.resolve(ipc.invoke(name, args ?? {})) as Promise<ResultOf<C>>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export type Unlisten = () => Promise<void>;

/**
 * Subscribes to an event from any source. The handler gets every delivered
 * event object; the returned function ends the subscription.
 */
export async function listenEvent<E extends EventName>(
  event: E,
  handler: (event: KorvaneEvent<EventMap[E]>) => void,
): Promise<Unlisten> {
  const ipc = bridge();
  if (!ipc || typeof ipc.transformCallback !== "function") {
    throw BRIDGE_MISSING;
  }
  const handle = ipc.transformCallback((message) => handler(message as KorvaneEvent<EventMap[E]>), false);
  const eventId = await invokeCommand("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handle,
  });
  return async () => {
    ipc.unregisterListener?.(event, eventId);
    await invokeCommand("plugin:event|unlisten", { event, eventId });
  };
}
