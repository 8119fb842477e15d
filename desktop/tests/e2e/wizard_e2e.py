#!/usr/bin/python3
"""End-to-end tests of the onboarding wizard in the real program, on the window
harness of korvane_e2e.py, with a temporary HOME and fake tools on PATH: a
`node` new enough, and an `npm` that "installs" a working `claude` into its
global prefix.

    wizard_e2e.py --program build/desktop/korvane-desktop --artifacts DIR --locale en|zh-CN <scenario>

Screenshots of each step are written to DIR, named by scenario, step and locale.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvane_e2e as harness  # noqa: E402
from korvane_e2e import check_equal, wait_until  # noqa: E402
from frontend_e2e import CONFIG_GUIDE_URL, save_screenshot, wait_for_screen  # noqa: E402

NODE_VERSION = "22.3.0"
CLAUDE_VERSION = "2.1.0"

# The texts the checks read, per locale.
TEXTS = {
    "en": {
        "continue": "Continue", "install": "Install selected", "finish": "Open AI model setup",
        "checking": "Checking...", "installing": "Installing...", "cancel": "Cancel", "back": "Back",
        "installed": "Installed", "missing": "missing", "skipped": "skipped",
        "not_installed": "Not installed", "installed_version": f"Installed {CLAUDE_VERSION}",
        "run_finished": "Setup run finished", "error": "error", "global": "Global", "settings": "Settings",
    },
    "zh-CN": {
        "continue": "继续", "install": "开始安装", "finish": "打开 AI 模型配置",
        "checking": "检测中...", "installing": "安装中...", "cancel": "取消", "back": "返回",
        "installed": "已安装", "missing": "未安装", "skipped": "已跳过",
        "not_installed": "未安装", "installed_version": f"已安装 {CLAUDE_VERSION}",
        "run_finished": "安装完成", "error": "出错", "global": "默认源", "settings": "设置",
    },
}


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def fake_tools(work, npm_seconds):
    """A bin folder with node, npm, xdg-open and a login shell that answers with the environment it got."""
    bin_dir = os.path.join(work, "bin")
    prefix = os.path.join(work, "home", ".npm-global")
    os.makedirs(os.path.join(bin_dir, "node_modules", "npm", "bin"))
    open(os.path.join(bin_dir, "node_modules", "npm", "bin", "npm-cli.js"), "w").close()
    write_tool(bin_dir, "node", f"""case "$1" in
  --version) echo v{NODE_VERSION} ;;
  -p) echo '{bin_dir}/node' ;;
  */npm-cli.js) shift; exec '{bin_dir}/npm' "$@" ;;
  *) exit 1 ;;
esac
""")
    write_tool(bin_dir, "npm", f"""prefix='{prefix}'
case "$1" in
  prefix|root) echo "$prefix" ;;
  config) echo "$prefix" ;;
  --version) echo 10.8.0 ;;
  install|i)
    echo $$ > '{work}/npm.pid'
    echo "npm install $*"
    sleep {npm_seconds} &
    echo $! > '{work}/npm-child.pid'
    wait
    mkdir -p "$prefix/bin" "$prefix/lib/node_modules/@anthropic-ai/claude-code"
    echo '{{"name":"@anthropic-ai/claude-code","version":"{CLAUDE_VERSION}"}}' \\
      > "$prefix/lib/node_modules/@anthropic-ai/claude-code/package.json"
    printf '#!/bin/sh\\necho "{CLAUDE_VERSION} (Claude Code)"\\n' > "$prefix/bin/claude"
    chmod +x "$prefix/bin/claude"
    echo "added 1 package in {npm_seconds}s"
    ;;
  *) exit 1 ;;
esac
""")
    opened = os.path.join(work, "opened.txt")
    write_tool(bin_dir, "xdg-open", f"printf '%s\\n' \"$1\" >> '{opened}'\n")
    shell = write_tool(bin_dir, "login-shell", "exec env -0\n")
    return bin_dir, shell, opened


def start(env, npm_seconds, locale):
    bin_dir, shell, opened = fake_tools(env.work, npm_seconds)
    env.start_program(PATH=bin_dir + ":/usr/bin:/bin", SHELL=shell)
    d = env.driver
    wait_for_screen(d, "landing")
    d.run("localStorage.setItem('korvane.locale', arguments[0])", locale)
    d.navigate("korvane://localhost/onboarding")
    wait_for_screen(d, "onboarding")
    wait_until(lambda: d.run("return document.querySelectorAll('[data-agent]').length") > 0, what="the agent cards")
    check_equal(d.run("return document.documentElement.lang"), locale, "page language")
    return d, opened


def primary(d):
    return d.run("const b = document.querySelector('[data-action=primary]');"
                 "return b ? [b.textContent, b.disabled] : null")


def wait_primary(d, label, enabled=True, timeout=60):
    wait_until(lambda: primary(d) == [label, not enabled], timeout=timeout,
               what=f"the main button {label!r} (now {primary(d)!r})")


def click_css(d, selector):
    d.click(d.find_css(selector))


def click_text(d, text):
    element = d.request("POST", d.s("/element"), {
        "using": "xpath", "value": f"//button[normalize-space(.)='{text}' or @aria-label='{text}']"})
    d.click(next(iter(element.values())))


def card_status(d, agent):
    return d.run("const c = document.querySelector(`[data-agent=\"${arguments[0]}\"]`);"
                 "return c && c.querySelector('[data-slot=agent-status]').textContent", agent)


def detail_rows(d):
    """The Details rows by id: [badge word, first line, path]; opens the section when it is closed."""
    return d.run("""
        const toggle = document.querySelector('[data-slot=details-toggle]');
        if (toggle && toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
        const rows = {};
        for (const e of document.querySelectorAll('[data-slot=report-row]')) {
          const path = e.children[0].children[1];
          rows[e.dataset.id] = [e.children[1].textContent, e.children[2].firstElementChild.textContent,
                                path ? path.textContent : null];
        }
        return rows;""")


def row_is(d, row_id, badge, line=None):
    row = (detail_rows(d) or {}).get(row_id)
    return row is not None and row[0] == badge and (line is None or row[1] == line)


def wait_row(d, row_id, badge, line=None, timeout=60):
    wait_until(lambda: row_is(d, row_id, badge, line), timeout=timeout,
               what=f"{row_id} as {badge!r} {line!r} (rows {detail_rows(d)!r})")


def choose_claude_only(d, x):
    """Both command-line agents start chosen; Codex CLI is left out."""
    if d.run("return document.querySelector('[data-agent=codex]').getAttribute('aria-pressed')") == "true":
        click_css(d, "[data-agent=codex]")
    check_equal(d.run("return document.querySelector('[data-agent=claude]').getAttribute('aria-pressed')"), "true",
                "Claude Code chosen")
    wait_until(lambda: card_status(d, "claude") == x["not_installed"], what="Claude Code not installed on its card")


def pid_gone(path):
    pid = int(open(path).read().strip())
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def scenario_install(env, artifacts, locale):
    """Choose Claude Code, see Node.js found and Claude Code missing, install it, check again, finish."""
    x = TEXTS[locale]
    d, opened = start(env, npm_seconds=3, locale=locale)
    shot = lambda step: save_screenshot(d, artifacts, f"wizard-install-{step}-{locale}.png")  # noqa: E731
    choose_claude_only(d, x)
    shot("1-agents")

    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "essentials.node", x["installed"], NODE_VERSION)
    wait_row(d, "agents.claude.cli", x["missing"])
    check_equal(sorted(detail_rows(d)), ["agents.claude.cli", "essentials.node"], "rows of the install step")
    shot("2-scanned")

    click_css(d, "[data-action=primary]")
    wait_primary(d, x["installing"], enabled=False, timeout=10)
    wait_until(lambda: os.path.exists(os.path.join(env.work, "npm.pid")), what="the fake npm")
    wait_until(lambda: (detail_rows(d).get("agents.claude.cli") or [""])[0] not in ("", x["missing"]),
               what="Claude Code's progress row")
    shot("3-installing")

    wait_row(d, "agents.claude.cli", x["installed"], timeout=90)
    wait_primary(d, x["finish"])
    check_equal(d.run("return document.querySelector('[data-slot=install-headline]').textContent"),
                x["run_finished"], "headline after the run")
    shot("4-installed")

    # Check again from scratch: a new download source runs every check again.
    click_text(d, x["settings"])
    click_text(d, x["global"])
    d.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    wait_primary(d, x["finish"])
    row = detail_rows(d)["agents.claude.cli"]
    check_equal(row[0], x["installed"], "Claude Code after checking again")
    check_equal(row[2], "~/.npm-global/bin/claude", "Claude Code's path after checking again")
    time.sleep(0.5)
    shot("5-checked-again")

    click_css(d, "[data-action=primary]")
    wait_until(lambda: os.path.exists(opened) and open(opened).read().splitlines() == [CONFIG_GUIDE_URL],
               what="the configuration guide at the system opener")
    wait_for_screen(d, "landing")
    check_equal(d.run("return location.pathname"), "/", "page after finishing")
    check_equal(d.run("return localStorage.getItem('korvane.environmentConfigured')"), "1", "finish recorded")
    shot("6-finished")


def scenario_cancel(env, artifacts, locale):
    """Cancel while npm installs: the run shows cancelled and no process of it is left."""
    x = TEXTS[locale]
    d, _ = start(env, npm_seconds=120, locale=locale)
    shot = lambda step: save_screenshot(d, artifacts, f"wizard-cancel-{step}-{locale}.png")  # noqa: E731
    choose_claude_only(d, x)
    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    click_css(d, "[data-action=primary]")
    npm_pid = os.path.join(env.work, "npm.pid")
    child_pid = os.path.join(env.work, "npm-child.pid")
    wait_until(lambda: os.path.exists(child_pid), what="the fake npm running")
    shot("1-installing")

    click_text(d, x["cancel"])
    wait_until(lambda: primary(d) is not None and primary(d)[0] != x["installing"], timeout=10,
               what="the run shown as stopping")
    wait_until(lambda: pid_gone(npm_pid) and pid_gone(child_pid), timeout=30, what="the fake npm to be gone")
    wait_until(lambda: d.run("return document.querySelector('[data-slot=install-headline]').textContent")
               == x["run_finished"], timeout=30, what="the cancelled run's headline")
    check_equal(d.run("return Array.from(document.querySelectorAll('button')).some("
                      "(b) => b.textContent === arguments[0])", x["cancel"]), False, "Cancel button after cancelling")
    # The killed npm's row ends skipped or in error, never installed nor still queued.
    wait_until(lambda: detail_rows(d)["agents.claude.cli"][0] in (x["skipped"], x["error"]), timeout=30,
               what=f"Claude Code's row after cancelling ({detail_rows(d)!r})")
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "claude")), False,
                "claude after a cancelled install")
    time.sleep(0.5)
    shot("2-cancelled")


SCENARIOS = {"install": scenario_install, "cancel": scenario_cancel}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True, help="folder for the screenshots")
    parser.add_argument("--locale", choices=sorted(TEXTS), default="en")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    harness.reexec_with_private_tmp()
    artifacts = os.path.abspath(args.artifacts)
    ok = harness.run_in_work_folder(args.program, f"korvane-wizard-e2e-{args.scenario}-", {},
                            lambda env: SCENARIOS[args.scenario](env, artifacts, args.locale), keep=args.keep)
    print(f"{args.scenario} ({args.locale}): {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
