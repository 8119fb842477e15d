import type { ItemReport } from "../src/onboarding/types";

/** A pending agent row with the given id (also its label), changed by `fields`. */
export function row(id: string, fields: Partial<ItemReport> = {}): ItemReport {
  return { id, label: id, group: "agents", category: "agents", status: "pending", actions: [], secret: false, ...fields };
}
