#!/usr/bin/python3
"""End-to-end tests of the web front end in the real program, on the window
harness of testing/e2e/korvane_harness.py (Xvfb, a session bus, WebKitWebDriver):

    frontend_e2e.py --program build/desktop/korvane-desktop --artifacts DIR <scenario>

Screenshots of the landing page in both languages are written to DIR.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "e2e"))
import korvane_harness as harness  # noqa: E402
from korvane_harness import check_equal, reload_with_storage, wait_until  # noqa: E402

# The addresses the landing page opens (desktop-ui/src/config/settings.ts).
CONFIG_GUIDE_URL = "https://docs.korvane.dev/guides/codex-desktop-setup"
RELAY_TOKEN_URL = "https://console.tessaro.ai/tokens"

HEADING_EN = "One-click install Codex Desktop\nStart AI coding in three steps"
HEADING_ZH = "一键安装 Codex Desktop\n三步开始 AI 编程"


def wait_for_screen(d, screen):
    """Waits until the page shows `screen` and the document's splash is gone."""
    wait_until(lambda: d.run(
        "return !!document.querySelector(arguments[0]) && !document.getElementById('splash')",
        f'[data-screen="{screen}"]'), timeout=20, what=f"the {screen} screen")


def finish_onboarding_by_hand(d):
    """A first start shows the wizard; marks onboarding finished on this machine and loads "/" again,
    which then shows the landing page."""
    wait_for_screen(d, "onboarding")
    reload_with_storage(d, "korvane://localhost/", environmentConfigured="1")
    wait_for_screen(d, "landing")


def heading(d):
    return d.run("return document.querySelector('h1').innerText")


def wait_for_transitions(d):
    """Waits until no transition of the page is under way (spinners turn for ever and do not count)."""
    wait_until(lambda: d.run("return document.getAnimations().every((a) => a.playState !== 'running' ||"
                             " a.effect.getComputedTiming().iterations === Infinity)"),
               what="the page's transitions to end")


# The webview answers a screenshot with its next paint, and a page at rest
# paints nothing: while the screenshot is taken, a pixel that cannot be seen
# changes every frame.
KEEP_PAINTING = """
    const pixel = document.createElement('div');
    pixel.id = 'korvane-e2e-paint';
    pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
    document.documentElement.append(pixel);
    const step = () => {
      if (!pixel.isConnected) return;
      pixel.style.opacity = pixel.style.opacity === '0' ? '0.01' : '0';
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);"""


def save_screenshot(d, artifacts, name):
    """Saves a screenshot of the page once its transitions have ended."""
    wait_for_transitions(d)
    d.run(KEEP_PAINTING)
    try:
        png = base64.b64decode(d.request("GET", d.s("/screenshot"), timeout=45))
    finally:
        d.run("document.getElementById('korvane-e2e-paint')?.remove()")
    if not png.startswith(b"\x89PNG"):
        raise AssertionError(f"{name}: the screenshot is not a PNG")
    os.makedirs(artifacts, exist_ok=True)
    with open(os.path.join(artifacts, name), "wb") as f:
        f.write(png)


def click_button(d, label):
    """Clicks the button whose accessible text is `label`, as a user would."""
    element = d.request("POST", d.s("/element"), {
        "using": "xpath", "value": f"//button[normalize-space(.)='{label}' or @aria-label='{label}']"})
    d.click(next(iter(element.values())))


def choose_in_menu(d, menu, label):
    """Opens the menu whose button is labelled `menu` and chooses its item `label`, with the pointer; the menu
    then closes."""
    click_button(d, menu)
    item = wait_until(lambda: d.run(
        "return Array.from(document.querySelectorAll('[role=menuitemradio]')).find((e) => e.textContent === arguments[0]) || null",
        label), what=f"the menu item {label}")
    d.click(next(iter(item.values())))
    wait_until(lambda: d.run("return document.querySelector('[data-slot=dropdown-menu-content]') === null"),
               what="the menu to close")


def choose_language(d, label):
    choose_in_menu(d, d.run("return document.querySelector('[data-slot=dropdown-menu-trigger]').getAttribute('aria-label')"),
                   label)


def tray_labels(watcher):
    return [label for _, label, _ in watcher.menu() if label]


def scenario_screens(env, artifacts):
    """"/" shows the landing page once onboarding is finished, and "/onboarding" the wizard's frame."""
    env.start_program()
    d = env.driver
    finish_onboarding_by_hand(d)
    check_equal(heading(d), HEADING_EN, "landing heading")
    check_equal(d.run("return document.documentElement.lang"), "en", "document language")
    # On this platform no Codex Desktop download is offered.
    check_equal(d.run("return document.querySelector('[data-slot=step-card] button').disabled"), True,
                "download button")
    check_equal(d.run("return document.querySelector('[data-korvane-drag-region]') !== null"), True, "drag region")
    d.navigate("korvane://localhost/onboarding")
    wait_for_screen(d, "onboarding")
    check_equal(d.run("return document.querySelector('h1').textContent"), "Start with your coding agents.",
                "wizard sidebar")
    for path in ("/onboarding/", "/Onboarding"):
        d.navigate("korvane://localhost" + path)
        wait_for_screen(d, "landing")


def scenario_language(env, artifacts):
    """Switching the language relabels the page and the tray, and survives a restart."""
    env.start_program()
    d, w = env.driver, env.watcher
    finish_onboarding_by_hand(d)
    wait_until(lambda: tray_labels(w) == ["Show Window", "Quit"], what="the English tray menu")
    save_screenshot(d, artifacts, "landing-en.png")

    choose_language(d, "简体中文")
    wait_until(lambda: heading(d) == HEADING_ZH, what="the Chinese heading")
    check_equal(d.run("return document.documentElement.lang"), "zh-CN", "document language")
    wait_until(lambda: tray_labels(w) == ["显示窗口", "退出"], what="the Chinese tray menu")
    save_screenshot(d, artifacts, "landing-zh-CN.png")

    # Quit from the tray and start again: the page and the tray come back in Chinese.
    env.driver.quit()
    env.quit_from_tray("退出")
    env.start_program()
    d = env.driver
    wait_for_screen(d, "landing")
    check_equal(heading(d), HEADING_ZH, "heading after a restart")
    wait_until(lambda: tray_labels(w) == ["显示窗口", "退出"], what="the Chinese tray menu after a restart")

    choose_language(d, "English")
    wait_until(lambda: heading(d) == HEADING_EN, what="the English heading")
    wait_until(lambda: tray_labels(w) == ["Show Window", "Quit"], what="the English tray menu again")


def scenario_links(env, artifacts):
    """The landing page's links reach the system opener."""
    fake_bin = os.path.join(env.work, "bin")
    os.makedirs(fake_bin)
    opened = os.path.join(env.work, "opened.txt")
    harness.fake_opener(fake_bin, opened)
    env.start_program(PATH=fake_bin + ":" + env.env["PATH"])
    d = env.driver
    finish_onboarding_by_hand(d)

    def opened_lines():
        return open(opened).read().splitlines() if os.path.exists(opened) else []

    expected = []
    for label, url in (("Claim now", RELAY_TOKEN_URL),
                       ("Open Codex configuration guide", CONFIG_GUIDE_URL),
                       ("Go to Tessaro Relay", RELAY_TOKEN_URL)):
        click_button(d, label)
        expected.append(url)
        wait_until(lambda: len(opened_lines()) == len(expected), what=f"the opener for {label}")
    check_equal(opened_lines(), expected, "opened addresses")
    check_equal(d.url(), "korvane://localhost/", "the page stays")
    check_equal(len(d.request("GET", d.s("/window/handles"))), 1, "window handles")


EARLIER_BUILD_STORAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webkit_default_storage.py")


def earlier_build_storage(env, extra, action, *items):
    """Stores (action "store", items "key=value") or reads (action "read", items the keys) the page's local
    storage where earlier builds of the program had WebKit keep it: WebKit's default folder for the program, in
    the environment of the program's start with `extra` over it. Answers the values the page then holds."""
    run = subprocess.run([sys.executable, EARLIER_BUILD_STORAGE, "--program-name", os.path.basename(env.program_path),
                          action, *items], env=dict(env.env, **extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError(f"{EARLIER_BUILD_STORAGE} {action}: exit {run.returncode}: {run.stderr[-2000:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def files_below(folder):
    """Each file below `folder` with its bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def stop_program(env):
    """Ends the program as a logout does (SIGTERM) and checks that it exits 0."""
    env.driver.quit()
    env.driver = None
    os.kill(env.program.pid, signal.SIGTERM)
    check_equal(env.program.wait(15), 0, "exit status")


def scenario_former_data(env, artifacts):
    """A user of an earlier build, whose page data WebKit kept in its default folder for the program
    ($XDG_DATA_HOME or ~/.local/share, then the program's name), finds the page as they left it: in their
    language, with onboarding finished. The data is carried over once, and the former folder is left as it was."""
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.env.pop(name, None)
    home = env.env["HOME"]
    program = os.path.basename(env.program_path)
    stored = {"korvane.locale": "zh-CN", "korvane.environmentConfigured": "1"}
    cases = [
        ("the default folder", {}, os.path.join(home, ".local", "share", program), True),
        ("XDG_DATA_HOME", {"XDG_DATA_HOME": os.path.join(env.work, "data-home")},
         os.path.join(env.work, "data-home", program), False),
    ]
    for what, extra, former, once in cases:
        shutil.rmtree(os.path.join(home, ".korvane"), ignore_errors=True)
        check_equal(earlier_build_storage(env, extra, "store", *(f"{k}={v}" for k, v in stored.items())), stored,
                    f"{what}: stored by an earlier build's WebKit")
        check_equal(earlier_build_storage(env, extra, "read", *stored), stored, f"{what}: read back from the disk")
        check_equal(os.path.isdir(os.path.join(former, "localstorage")), True, f"{what}: {former}/localstorage")
        left = files_below(former)

        env.start_program(**extra)
        d = env.driver
        wait_for_screen(d, "landing")
        check_equal(heading(d), HEADING_ZH, f"{what}: heading")
        check_equal(d.run("return document.documentElement.lang"), "zh-CN", f"{what}: document language")
        if once:
            # A choice made now is the page's from here on: the former data is not carried over it again.
            choose_language(d, "English")
            wait_until(lambda: heading(d) == HEADING_EN, what="the English heading")
            stop_program(env)
            env.start_program(**extra)
            d = env.driver
            wait_for_screen(d, "landing")
            check_equal(heading(d), HEADING_EN, f"{what}: heading after a restart")
        stop_program(env)
        check_equal(files_below(former) == left, True, f"{what}: the former folder is left as it was")


SCENARIOS = {
    "former_data": (scenario_former_data, {}),
    "screens": (scenario_screens, {}),
    "language": (scenario_language, {"window_manager": True, "watcher": True}),
    "links": (scenario_links, {}),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True, help="folder for the screenshots")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    harness.reexec_with_private_tmp()
    fn, options = SCENARIOS[args.scenario]
    artifacts = os.path.abspath(args.artifacts)
    ok = harness.run_in_work_folder(args.program, f"korvane-ui-e2e-{args.scenario}-", options, lambda env: fn(env, artifacts),
                            keep=args.keep)
    print(f"{args.scenario}: {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
