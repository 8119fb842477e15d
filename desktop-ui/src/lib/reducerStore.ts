/**
 * A reducer's state held outside React, with a dispatch that applies at once:
 * code running between renders (an answer coming back, an effect that React
 * runs twice in development) sees each change before its next step, and asks
 * the reducer rather than a render's copy of the state whether something is
 * still to be done. Components read it with
 * `useSyncExternalStore(store.subscribe, store.get)`.
 */
export class ReducerStore<State, Action> {
  private state: State;
  private readonly watchers = new Set<() => void>();

  constructor(
    private readonly reducer: (state: State, action: Action) => State,
    initial: State,
  ) {
    this.state = initial;
  }

  readonly get = (): State => this.state;

  readonly subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => {
      this.watchers.delete(watcher);
    };
  };

  /**
   * Applies the action and tells the watchers. Answers whether the state
   * changed: a reducer gives the same state back for an action it refuses.
   */
  readonly dispatch = (action: Action): boolean => {
    const next = this.reducer(this.state, action);
    if (next === this.state) return false;
    this.state = next;
    for (const watcher of [...this.watchers]) watcher();
    return true;
  };
}
