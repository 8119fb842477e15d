import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AgentLogo } from "../src/components/AgentLogo";
import { Button } from "../src/components/ui/button";
import { Checkbox } from "../src/components/ui/checkbox";
import { WindowHeader } from "../src/components/WindowHeader";
import { mergeClassNames } from "../src/lib/classNames";
import { setPlatform } from "./render";

describe("mergeClassNames", () => {
  it.each([
    [["h-8 px-3", "h-9"], "px-3 h-9"],
    [["p-2", false, null, undefined, "", ["text-sm", { "font-bold": true, italic: false }]], "p-2 text-sm font-bold"],
    [["bg-primary", "bg-[#0b9484]"], "bg-[#0b9484]"],
    [["text-sm", "text-[11px]"], "text-[11px]"],
    [["size-4", "size-[72%]"], "size-[72%]"],
    [["rounded-md", "rounded-[4px]"], "rounded-[4px]"],
    [["shadow-xs", "shadow-md"], "shadow-md"],
    [["outline-none", "outline-hidden"], "outline-hidden"],
  ])("%j gives %j", (parts, expected) => {
    expect(mergeClassNames(...parts)).toBe(expected);
  });
});

describe("Button", () => {
  it("marks its variant and size and lets the caller's classes win", () => {
    render(
      <Button size="sm" variant="outline" className="h-9 w-full">
        Go
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.dataset).toMatchObject({ slot: "button", variant: "outline", size: "sm" });
    const classes = button.className.split(" ");
    expect(classes).toContain("h-9");
    expect(classes).not.toContain("h-8");
    expect(classes).toContain("w-full");
  });

  it("defaults to the default variant and size", () => {
    render(<Button>Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.dataset).toMatchObject({ variant: "default", size: "default" });
    expect(button.className).toContain("bg-primary");
    expect(button.className).toContain("h-9");
  });

  it("renders its single child in its place with asChild", () => {
    render(
      <Button asChild variant="ghost">
        <a href="#x">Link</a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "Link" });
    expect(link.dataset.slot).toBe("button");
    expect(link.className).toContain("hover:bg-accent");
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("Checkbox", () => {
  it("toggles and shows its check mark only when checked", () => {
    render(<Checkbox aria-label="pick" />);
    const box = screen.getByRole("checkbox", { name: "pick" });
    expect(box.dataset.slot).toBe("checkbox");
    expect(box.getAttribute("aria-checked")).toBe("false");
    expect(box.querySelector('[data-slot="checkbox-indicator"]')).toBeNull();
    fireEvent.click(box);
    expect(box.getAttribute("aria-checked")).toBe("true");
    expect(box.querySelector('[data-slot="checkbox-indicator"] svg')).not.toBeNull();
  });
});

describe("AgentLogo", () => {
  it.each([
    { kind: "cli", id: "claude", label: "Claude Code", src: "/brand/cli-claude.svg", alt: "Claude Code logo", size: "size-[72%]" },
    { kind: "cli", id: "claude-desktop", label: "Claude Desktop", src: "/brand/cli-claude.svg", alt: "Claude Desktop logo", size: "size-[72%]" },
    { kind: "cli", id: "codex", label: undefined, src: "/brand/cli-openai.svg", alt: "", size: "size-[72%]" },
    { kind: "cli", id: "codex-desktop", label: "Codex Desktop", src: "/brand/cli-codex-desktop.png", alt: "Codex Desktop logo", size: "size-full" },
  ])("$id shows $src", ({ kind, id, label, src, alt, size }) => {
    const { container } = render(<AgentLogo kind={kind} id={id} label={label} fallback="?" />);
    const image = container.querySelector("img")!;
    expect(image.getAttribute("src")).toBe(src);
    expect(image.getAttribute("alt")).toBe(alt);
    expect(image.getAttribute("draggable")).toBe("false");
    expect(image.className.split(" ")).toContain(size);
  });

  it.each([
    { kind: "cli", id: "unknown", fallback: "UK", shows: "fallback" },
    { kind: "cli", id: "unknown", fallback: undefined, shows: "bot" },
    { kind: "cli", id: "constructor", fallback: undefined, shows: "bot" },
    { kind: "desktop", id: "claude", fallback: undefined, shows: "sparkles" },
    { kind: "desktop", id: "codex", fallback: "C", shows: "fallback" },
  ])("$kind $id with fallback $fallback shows the $shows", ({ kind, id, fallback, shows }) => {
    const { container } = render(<AgentLogo kind={kind} id={id} fallback={fallback} />);
    expect(container.querySelector("img")).toBeNull();
    if (shows === "fallback") expect(container.textContent).toBe(fallback);
    else expect(container.querySelector(`svg.lucide-${shows}`)).not.toBeNull();
  });

  it("draws a frame unless told not to", () => {
    const framed = render(<AgentLogo kind="cli" id="codex" />).container.firstElementChild!;
    const bare = render(<AgentLogo kind="cli" id="codex" framed={false} className="size-10" />).container.firstElementChild!;
    expect(framed.className).toContain("border-border/70");
    expect(bare.className).not.toContain("border");
    expect(bare.className).toContain("size-10");
  });
});

describe("WindowHeader", () => {
  it.each([
    ["MacIntel", "pl-[82px]"],
    ["Linux x86_64", "pl-3"],
    ["Win32", "pl-3"],
  ])("on %s pads its left side with %s", (platform, padding) => {
    setPlatform(platform);
    const { container } = render(<WindowHeader />);
    const header = container.querySelector("header")!;
    expect(header.className.split(" ")).toContain(padding);
    expect(header.className.split(" ")).toContain("pr-3");
  });

  it("has a drag layer under its content, hidden from assistive technology", () => {
    render(
      <WindowHeader>
        <button>control</button>
      </WindowHeader>,
    );
    const layer = document.querySelector("[data-korvane-drag-region]")!;
    expect(layer.getAttribute("aria-hidden")).toBe("true");
    expect(layer.contains(screen.getByRole("button", { name: "control" }))).toBe(false);
    expect(screen.getByText("Korvane")).toBeTruthy();
    expect(screen.getByText("@0.7.10")).toBeTruthy();
  });
});
