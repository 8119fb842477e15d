import { describe, expect, it } from "vitest";
import { progressEventFrom, reportList, scanReportFrom } from "../src/ipc/answers";
import { row } from "./reportRow";

describe("answers from the program", () => {
  it.each([
    [null, "expected a list"],
    [[{ id: "a" }], "expected a list"],
    [[{ ...row("a"), status: "fine" }], "expected a list"],
    [[{ ...row("a"), actions: "install" }], "expected a list"],
    [[{ ...row("a"), message: 5 }], "expected a list"],
  ])("a malformed report list %j is refused", (answer, text) => {
    expect(() => reportList(answer, "check_agent_updates")).toThrow(text);
  });

  it("accepts reports with absent and null optional keys", () => {
    const { secret: _secret, ...noSecret } = row("a", { version: null });
    expect(reportList([noSecret], "x")).toEqual([row("a", { version: null })]);
  });

  it.each([{}, { plan: { items: [] } }, { plan: { items: [{}] }, reports: [] }, "text"])(
    "a malformed scan answer %j is refused",
    (answer) => {
      expect(() => scanReportFrom(answer)).toThrow(/unexpected answer from startkit_scan/);
    },
  );

  it.each([null, {}, { id: "a", label: "A", status: "weird" }, { id: 1, label: "A", status: "ok" }])(
    "a malformed progress event %j is ignored",
    (payload) => {
      expect(progressEventFrom(payload)).toBeUndefined();
    },
  );
});
