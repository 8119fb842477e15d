/**
 * The installer controller's store and the page's subscriptions to the
 * installer's events, which follow the store's state.
 */
import { ReducerStore } from "../lib/reducerStore";
import { completionStatusFrom, progressEventFrom } from "../ipc/answers";
import { listenEvent, type Unlisten } from "../ipc/bridge";
import type { EventName } from "../ipc/command_map";
import { IDLE, startkitReducer, type StartkitAction, type StartkitControllerState } from "./startkitReducer";

/** The events each state listens to: progress for the current operation, the end for a run current or cancelled. */
function eventsHeard(state: StartkitControllerState): Record<EventName, boolean> {
  return {
    "startkit-progress": state.current !== null,
    "startkit-complete": state.current?.kind === "run" || state.phase.kind === "stopping",
  };
}

function actionOf(event: EventName, payload: unknown): StartkitAction | null {
  if (event === "startkit-complete") return { type: "run-completed", status: completionStatusFrom(payload) ?? "error" };
  const progress = progressEventFrom(payload);
  return progress ? { type: "progress", event: progress } : null;
}

/**
 * The controller's state with a dispatch that applies at once, so that an
 * answer coming back can ask whether its operation is still the current one
 * and the subscriptions follow each change before the next event.
 */
export type StartkitStore = ReducerStore<StartkitControllerState, StartkitAction>;

export function startkitStore(): StartkitStore {
  return new ReducerStore(startkitReducer, IDLE);
}

/**
 * The page's subscriptions to the installer's events, one per event while the
 * state listens to it. An unsubscribe handle is the bridge's, not something
 * the page shows, so it lives here and not in the state.
 */
export class EventSubscriptions {
  private readonly held = new Map<EventName, Promise<Unlisten>>();

  constructor(private readonly dispatch: (action: StartkitAction) => void) {}

  /** Subscribes to what the state listens to and lets go of the rest. */
  follow(state: StartkitControllerState) {
    for (const [event, heard] of Object.entries(eventsHeard(state)) as Array<[EventName, boolean]>) {
      if (heard && !this.held.has(event)) this.hear(event);
      if (!heard) this.release(event);
    }
  }

  /** Settles once the event's subscription is made (at once when the state does not listen to it). */
  ready(event: EventName): Promise<void> {
    return (this.held.get(event) ?? Promise.resolve()).then(() => undefined);
  }

  releaseAll() {
    for (const event of [...this.held.keys()]) this.release(event);
  }

  private hear(event: EventName) {
    // A subscription let go of hears nothing more, even before its unsubscription is through.
    const subscription: Promise<Unlisten> = listenEvent(event, (message) => {
      if (this.held.get(event) !== subscription) return;
      const action = actionOf(event, message.payload);
      if (action) this.dispatch(action);
    });
    this.held.set(event, subscription);
    // A subscription that failed is forgotten, so that the next operation asks again.
    subscription.catch(() => {
      if (this.held.get(event) === subscription) this.held.delete(event);
    });
  }

  private release(event: EventName) {
    const subscription = this.held.get(event);
    if (!subscription) return;
    this.held.delete(event);
    // A subscription still being made is ended as soon as it exists.
    void subscription
      .then(
        (unlisten) => unlisten(),
        () => undefined,
      )
      .catch((error: unknown) => console.warn("[desktop-ui] unlisten failed:", error));
  }
}
