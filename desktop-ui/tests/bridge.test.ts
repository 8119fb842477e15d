import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING, invokeCommand, listenEvent } from "../src/ipc/bridge";
import type { Plan } from "../src/onboarding/types";
import { FakeIpc } from "./fakeIpc";

describe("invokeCommand", () => {
  it("passes the name and arguments and fulfils with the result", async () => {
    const ipc = new FakeIpc({ get_app_info: { version: "0.7.12", os: "linux", arch: "x86_64" } }).install();
    await expect(invokeCommand("get_app_info")).resolves.toEqual({ version: "0.7.12", os: "linux", arch: "x86_64" });
    await invokeCommand("set_ui_locale", { locale: "en" }).catch(() => {});
    expect(ipc.calls).toEqual([
      { cmd: "get_app_info", args: {} },
      { cmd: "set_ui_locale", args: { locale: "en" } },
    ]);
  });

  it("rejects with the program's error text unchanged", async () => {
    new FakeIpc({ set_ui_locale: () => Promise.reject("unsupported locale: fr") }).install();
    await expect(invokeCommand("set_ui_locale", { locale: "fr" })).rejects.toBe("unsupported locale: fr");
  });

  it("rejects when the bridge throws instead of answering", async () => {
    const ipc = new FakeIpc().install();
    ipc.invoke = () => {
      throw "bridge broke";
    };
    await expect(invokeCommand("list_agents")).rejects.toBe("bridge broke");
  });

  it("rejects clearly without the bridge", async () => {
    await expect(invokeCommand("list_agents")).rejects.toBe(BRIDGE_MISSING);
    await expect(listenEvent("startkit-progress", () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});

describe("the command map", () => {
  it("gives each command its arguments and its answer's type", async () => {
    const ipc = new FakeIpc({ startkit_plan: { items: [] } }).install();
    const plan: Plan = await invokeCommand("startkit_plan", { choices: { agents: [], source: "cn", toolchainMode: "system" } });
    expect(plan.items).toEqual([]);
    // The type checker (tsc runs over the tests in the build) refuses these calls.
    // @ts-expect-error a command the program does not have
    await invokeCommand("no_such_command").catch(() => {});
    // @ts-expect-error startkit_plan needs its choices
    await invokeCommand("startkit_plan").catch(() => {});
    // @ts-expect-error set_ui_locale takes a locale
    await invokeCommand("set_ui_locale", { url: "https://example.com" }).catch(() => {});
    expect(ipc.calls.map((call) => call.cmd)).toEqual(["startkit_plan", "no_such_command", "startkit_plan", "set_ui_locale"]);
  });
});

describe("listenEvent", () => {
  it("subscribes to events from any source with a repeating callback", async () => {
    const ipc = new FakeIpc().install();
    const seen: unknown[] = [];
    await listenEvent("startkit-progress", (event) => seen.push(event.payload));

    const [args] = ipc.callsOf("plugin:event|listen");
    expect(args).toEqual({ event: "startkit-progress", target: { kind: "Any" }, handler: expect.any(Number) });
    expect(ipc.callbacks.get(args!.handler as number)?.once).toBe(false);

    ipc.emit("startkit-progress", { id: "essentials.node", status: "running" });
    ipc.emit("startkit-complete", { status: "complete" });
    ipc.emit("startkit-progress", { id: "essentials.node", status: "ok" });
    expect(seen).toEqual([
      { id: "essentials.node", status: "running" },
      { id: "essentials.node", status: "ok" },
    ]);
  });

  it("unlistens by clearing the local table first, then telling the program", async () => {
    const ipc = new FakeIpc().install();
    const seen: unknown[] = [];
    const unlisten = await listenEvent("startkit-complete", (event) => seen.push(event.payload));
    const eventId = ipc.listeners.keys().next().value;
    ipc.log.length = 0;

    await unlisten();
    expect(ipc.log).toEqual([`unregister startkit-complete ${eventId}`, "invoke plugin:event|unlisten"]);
    expect(ipc.callsOf("plugin:event|unlisten")).toEqual([{ event: "startkit-complete", eventId }]);
    ipc.emit("startkit-complete", { status: "complete" });
    expect(seen).toEqual([]);
  });

  it("passes on a failed subscription and a failed unlisten", async () => {
    const ipc = new FakeIpc({ "plugin:event|listen": () => Promise.reject("Command plugin:event|listen not allowed by ACL") }).install();
    await expect(listenEvent("startkit-progress", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");

    ipc.off("plugin:event|listen");
    ipc.on("plugin:event|unlisten", () => Promise.reject("no such listener"));
    const unlisten = await listenEvent("startkit-progress", () => {});
    await expect(unlisten()).rejects.toBe("no such listener");
  });
});
