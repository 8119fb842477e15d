#!/usr/bin/python3
"""End-to-end tests of the onboarding wizard in the real program, on the window
harness of korvane_e2e.py, with a temporary HOME and fake tools on PATH: a
`node` new enough, and an `npm` that "installs" a working `claude` or `codex`
into its global prefix (and fails as npm does when its registry is a closed
local port). A computer without Node.js is shown by binding /dev/null over the
system's node inside the test's own mount namespace.

    wizard_e2e.py --program build/desktop/korvane-desktop --artifacts DIR --locale en|zh-CN <scenario>

Screenshots of each step are written to DIR, named by scenario, step and locale.
"""

import argparse
import errno
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvane_e2e as harness  # noqa: E402
from korvane_e2e import check_equal, fake_opener, reload_with_storage, wait_until, write_tool  # noqa: E402
from frontend_e2e import CONFIG_GUIDE_URL, click_button, save_screenshot, wait_for_screen  # noqa: E402

NODE_VERSION = "22.3.0"
CLAUDE_VERSION = "2.1.0"
CODEX_VERSION = "0.30.0"
UPDATED_CLAUDE_VERSION = "2.1.1"
# The program's own texts on Claude Code's row (the same in both languages): missing, installing (the fake
# npm's first line, from the China mirror, the wizard's first source), found, and cancelled (the outermost
# text of the install's error).
MISSING_LINE = "将通过 npm安装 Claude Code"
NPM_LINE = "stdout: npm install -g @anthropic-ai/claude-code@latest --registry https://registry.npmmirror.com"
FOUND_LINE = "已找到 PATH"
CANCELLED_LINE = "running npm install -g @anthropic-ai/claude-code@latest"
NO_NODE_LINE = "请安装 Node.js 22.0.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。"
SKIPPED_LINE = "前面有东西没装好，这项先跳过"

# The wizard's own texts the checks read, per locale.
TEXTS = {
    "en": {
        "install": "Install selected", "installing": "Installing...", "finish": "Open AI model setup",
        "check_again": "Check again", "cancel": "Cancel", "settings": "Settings", "global": "Global",
        "not_installed": "Not installed", "installed": "Installed", "missing": "missing", "error": "error",
        "installing_badge": "installing", "ready": "Ready for setup", "installing_count": "Installing 2/2",
        "run_finished": "Setup run finished", "cancelled": "Setup run cancelled",
        "with_issues": "Setup finished with issues", "install_manually": "Install manually", "blocked": "blocked",
        "skipped": "skipped", "unable_updates": "Unable to check updates", "setup_link": "Set up coding agents",
        "back": "Back", "no_download": "Codex Desktop is not available for this system",
    },
    "zh-CN": {
        "install": "开始安装", "installing": "安装中...", "finish": "打开 AI 模型配置",
        "check_again": "重新检测", "cancel": "取消", "settings": "设置", "global": "默认源",
        "not_installed": "未安装", "installed": "已安装", "missing": "未安装", "error": "出错",
        "installing_badge": "安装中", "ready": "可以开始", "installing_count": "正在安装 2/2",
        "run_finished": "安装完成", "cancelled": "安装已取消",
        "with_issues": "安装完成，但有问题", "install_manually": "需要手动安装", "blocked": "需手动处理",
        "skipped": "已跳过", "unable_updates": "暂时查不到新版本", "setup_link": "安装代码工具",
        "back": "返回", "no_download": "Codex Desktop 暂不支持这个系统",
    },
}


PACKAGES = {
    # agent id: (npm package, program, what its --version prints)
    "claude": ("@anthropic-ai/claude-code", "claude", "{} (Claude Code)"),
    "codex": ("@openai/codex", "codex", "codex-cli {}"),
}


def write_package(prefix, agent, version):
    """An agent's tool as npm lays it out in a global prefix: its package and a working program."""
    package, program, answer = PACKAGES[agent]
    package_dir = os.path.join(prefix, "lib", "node_modules", *package.split("/"))
    os.makedirs(package_dir, exist_ok=True)
    os.makedirs(os.path.join(prefix, "bin"), exist_ok=True)
    with open(os.path.join(package_dir, "package.json"), "w") as f:
        f.write(f'{{"name":"{package}","version":"{version}"}}\n')
    write_tool(os.path.join(prefix, "bin"), program, f'echo "{answer.format(version)}"\n')


def write_claude_package(prefix, version):
    write_package(prefix, "claude", version)


def write_node(bin_dir):
    """A `node` new enough, which runs the fake npm for npm's own script."""
    write_tool(bin_dir, "node", f"""case "$1" in
  --version) echo v{NODE_VERSION} ;;
  -p) echo '{bin_dir}/node' ;;
  */npm-cli.js) shift; exec '{bin_dir}/npm' "$@" ;;
  *) exit 1 ;;
esac
""")


def fake_tools(work, with_node=True):
    """A bin folder with node (unless left out), npm, xdg-open and a login shell that answers with the
    environment it got. The fake npm "installs" the package it is asked for by copying a prepared one into
    its global prefix, once the test opens its gate (a named pipe a child of npm reads). Given a registry
    on a closed local port, it fails first, as npm does when it cannot reach its registry."""
    bin_dir = os.path.join(work, "bin")
    prefix = os.path.join(work, "home", ".npm-global")
    packages = os.path.join(work, "packages")
    gate = os.path.join(work, "npm-gate")
    os.mkfifo(gate)
    for agent in PACKAGES:
        write_package(os.path.join(packages, agent), agent, CLAUDE_VERSION if agent == "claude" else CODEX_VERSION)
    os.makedirs(os.path.join(bin_dir, "node_modules", "npm", "bin"))
    open(os.path.join(bin_dir, "node_modules", "npm", "bin", "npm-cli.js"), "w").close()
    if with_node:
        write_node(bin_dir)
    write_tool(bin_dir, "npm", f"""prefix='{prefix}'
case "$1" in
  prefix|root) echo "$prefix" ;;
  config) echo "$prefix" ;;
  --version) echo 10.8.0 ;;
  install|i)
    echo $$ > '{work}/npm.pid'
    printf '%s\n' "$*" >> '{work}/npm-args'
    echo "npm $*"
    registry=$(printf '%s\n' "$@" | sed -n '/^--registry$/{{n;p;}}')
    case "$registry" in
      http://127.0.0.1:*)
        if ! /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=5)' \
             "$registry" 2>/dev/null; then
          echo "npm error code ECONNREFUSED" >&2
          echo "npm error network request to $registry failed, reason: connect ECONNREFUSED" >&2
          exit 1
        fi ;;
    esac
    case "$*" in
      *@openai/codex*) package='{packages}/codex' ;;
      *) package='{packages}/claude' ;;
    esac
    cat '{gate}' > /dev/null &
    echo $! > '{work}/npm-child.pid'
    wait
    mkdir -p "$prefix" && cp -R "$package/." "$prefix"
    echo "added 1 package in 1s"
    ;;
  *) exit 1 ;;
esac
""")
    opened = os.path.join(work, "opened.txt")
    fake_opener(bin_dir, opened)
    shell = write_tool(bin_dir, "login-shell", "exec env -0\n")
    return bin_dir, shell, opened


def hide_system_node():
    """Binds /dev/null over the system's node, in this test's own mount namespace only."""
    if not os.environ.get(harness.PRIVATE_TMP_MARK):
        raise AssertionError("a computer without Node.js needs the test's own mount namespace")
    for path in ("/usr/bin/node", "/usr/local/bin/node"):
        if os.path.exists(path):
            subprocess.run(["mount", "--bind", "/dev/null", path], check=True)
    check_equal(shutil.which("node", path="/usr/local/bin:/usr/bin:/bin"), None, "node after hiding it")


def launch(env, with_node=True, **extra):
    """Starts the program with the fake tools; answers (driver, the opener's record, the fake tools' folder)."""
    bin_dir, shell, opened = fake_tools(env.work, with_node=with_node)
    # Nothing leaves the machine: the update checks' registry lookups fail at once at a closed local proxy,
    # which the driver's own connection to the program does not use.
    closed_proxy = f"http://127.0.0.1:{harness.free_port()}"
    env.start_program(PATH=bin_dir + ":/usr/bin:/bin", SHELL=shell, https_proxy=closed_proxy, HTTPS_PROXY=closed_proxy,
                      no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost", **extra)
    env.fake_bin = bin_dir
    return env.driver, opened


def start(env, locale, with_node=True, **extra):
    d, opened = launch(env, with_node=with_node, **extra)
    # A first start opens the wizard.
    wait_for_screen(d, "onboarding")
    reload_with_storage(d, "korvane://localhost/onboarding", locale=locale)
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


def headline(d):
    return d.run("const h = document.querySelector('[data-slot=install-headline]'); return h && h.textContent")


def headline_icon(d):
    return d.run("const i = document.querySelector('[data-slot=install-headline] [data-icon]');"
                 "return i && i.dataset.icon")


def group_badge(d, group):
    return d.run("const b = document.querySelector(`[data-group=\"${arguments[0]}\"] [data-slot=group-badge]`);"
                 "return b && b.textContent", group)


def buttons(d):
    """The footer's action buttons, secondary first, as [label, disabled]."""
    return d.run("return Array.from(document.querySelectorAll('[data-action]')).map((b) => [b.textContent, b.disabled])")


def click_css(d, selector):
    d.click(d.find_css(selector))


def card_status(d, agent):
    return d.run("const c = document.querySelector(`[data-agent=\"${arguments[0]}\"]`);"
                 "return c && c.querySelector('[data-slot=agent-status]').textContent", agent)


def detail_rows(d):
    """The Details rows by id, as {status, badge, line, version, path}; opens the section when it is closed."""
    return d.run("""
        const toggle = document.querySelector('[data-slot=details-toggle]');
        if (toggle && toggle.getAttribute('aria-expanded') !== 'true') toggle.click();
        const rows = {};
        for (const e of document.querySelectorAll('[data-slot=report-row]')) {
          const [name, badge, text] = e.children;
          const lines = Array.from(text.children).map((line) => line.textContent);
          rows[e.dataset.id] = {
            status: badge.firstElementChild.dataset.status, badge: badge.textContent, line: lines[0],
            version: lines.length > 1 ? lines[1] : null,
            path: name.children.length > 1 ? name.children[1].textContent : null};
        }
        return rows;""") or {}


def wait_row(d, row_id, check=None, timeout=60, **expected):
    """Waits until the row shows every field given and passes `check`, when given; answers the row."""
    def matches():
        row = detail_rows(d).get(row_id)
        return row is not None and all(row[k] == v for k, v in expected.items()) and (check is None or check(row))
    wait_until(matches, timeout=timeout, what=f"{row_id} as {expected!r} (rows {detail_rows(d)!r})")
    return detail_rows(d)[row_id]


def choose_claude_only(d, x):
    """Both command-line agents start chosen; Codex CLI is left out."""
    if d.run("return document.querySelector('[data-agent=codex]').getAttribute('aria-pressed')") == "true":
        click_css(d, "[data-agent=codex]")
    check_equal(d.run("return document.querySelector('[data-agent=claude]').getAttribute('aria-pressed')"), "true",
                "Claude Code chosen")
    wait_until(lambda: card_status(d, "claude") == x["not_installed"], what="Claude Code not installed on its card")


def continue_to_install(d, x):
    """Continues to the install step and waits for its scan: Node.js found, Claude Code missing."""
    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "essentials.node", status="ok", badge=x["installed"], line=f"Node.js {NODE_VERSION}")
    wait_row(d, "agents.claude.cli", status="missing", badge=x["missing"], line=MISSING_LINE)
    check_equal(sorted(detail_rows(d)), ["agents.claude.cli", "essentials.node"], "rows of the install step")
    check_equal(headline(d), x["ready"], "headline before installing")


def start_install(env, d, x):
    """Starts the install and waits until the fake npm runs, held at its gate, and its row shows it."""
    click_css(d, "[data-action=primary]")
    wait_until(lambda: os.path.exists(os.path.join(env.work, "npm-child.pid")), what="the fake npm running")
    wait_primary(d, x["installing"], enabled=False)
    row = wait_row(d, "agents.claude.cli", lambda row: row["line"].startswith("stdout: "), status="running",
                   badge=x["installing_badge"])
    check_equal(row["line"], NPM_LINE, "progress line of the fake npm")
    check_equal(headline(d), x["installing_count"], "headline while installing")


def release_npm(work):
    """Lets the fake npm finish: it waits for its gate to be opened for writing."""
    gate = os.path.join(work, "npm-gate")

    def open_gate():
        try:
            os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError as error:  # no reader at the gate yet
            if error.errno != errno.ENXIO:
                raise
            return False

    wait_until(open_gate, what="the fake npm at its gate")


def pid_gone(path):
    pid = int(open(path).read().strip())
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def close_menu(d):
    """Presses Escape while a dropdown menu is open; True once none is."""
    return d.run("const open = document.querySelector('[data-slot=dropdown-menu-content]') !== null;"
                 "if (open) document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                 "return !open;")


def scenario_install(env, artifacts, locale):
    """Choose Claude Code, see Node.js found and Claude Code missing, install it, check again, finish."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-install-{step}-{locale}.png")

    choose_claude_only(d, x)
    shot("1-agents")
    continue_to_install(d, x)
    shot("2-scanned")

    start_install(env, d, x)
    shot("3-installing")
    release_npm(env.work)
    claude = os.path.join(env.work, "home", ".npm-global", "bin", "claude")
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE,
             version=f"{CLAUDE_VERSION} (Claude Code)", path=claude)
    wait_primary(d, x["finish"])
    check_equal(headline(d), x["run_finished"], "headline after the run")
    shot("4-installed")

    # Claude Code is updated outside the wizard; checking again (a new download
    # source runs every check again) shows the copy the computer has now.
    write_claude_package(os.path.join(env.work, "home", ".npm-global"), UPDATED_CLAUDE_VERSION)
    click_button(d, x["settings"])
    click_button(d, x["global"])
    wait_until(lambda: close_menu(d), what="the settings menu to close")
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE,
             version=f"{UPDATED_CLAUDE_VERSION} (Claude Code)", path=claude)
    wait_primary(d, x["finish"])
    check_equal(headline(d), x["ready"], "headline after checking again")
    check_equal(detail_rows(d)["essentials.node"]["line"], f"Node.js {NODE_VERSION}", "Node.js after checking again")
    shot("5-checked-again")

    click_css(d, "[data-action=primary]")
    wait_until(lambda: os.path.exists(opened) and open(opened).read().splitlines() == [CONFIG_GUIDE_URL],
               what="the configuration guide at the system opener")
    wait_for_screen(d, "landing")
    check_equal(d.run("return location.pathname"), "/", "page after finishing")
    check_equal(d.run("return localStorage.getItem('korvane.environmentConfigured')"), "1", "finish recorded")
    shot("6-finished")


def scenario_cancel(env, artifacts, locale):
    """Cancel while npm installs: the run ends at once, no process of it is left, and Check again finds
    Claude Code still missing."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-cancel-{step}-{locale}.png")

    choose_claude_only(d, x)
    continue_to_install(d, x)
    start_install(env, d, x)
    shot("1-installing")

    click_button(d, x["cancel"])
    wait_until(lambda: pid_gone(os.path.join(env.work, "npm.pid")), timeout=30, what="the fake npm to be gone")
    wait_until(lambda: pid_gone(os.path.join(env.work, "npm-child.pid")), timeout=30,
               what="the fake npm's child to be gone")
    wait_until(lambda: headline(d) == x["cancelled"], timeout=30, what=f"the cancelled run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-slash", "headline icon after cancelling")
    check_equal(d.run("return Array.from(document.querySelectorAll('button')).some("
                      "(b) => b.textContent === arguments[0])", x["cancel"]), False, "Cancel button after cancelling")
    wait_row(d, "agents.claude.cli", status="error", badge=x["error"], line=CANCELLED_LINE)
    check_equal(detail_rows(d)["essentials.node"]["status"], "ok", "Node.js after cancelling")
    wait_primary(d, x["check_again"])
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "claude")), False,
                "claude after a cancelled install")
    check_equal(os.path.exists(opened), False, "opener after cancelling")
    shot("2-cancelled")

    click_css(d, "[data-action=primary]")
    wait_row(d, "agents.claude.cli", status="missing", badge=x["missing"], line=MISSING_LINE)
    wait_primary(d, x["install"])
    check_equal(headline(d), x["ready"], "headline after checking again")
    shot("3-checked-again")


def scenario_reach(env, artifacts, locale):
    """A first start opens the wizard; finishing it lands on the landing page, whose link leads back into
    the wizard; from then on the window starts on the landing page."""
    x = TEXTS[locale]
    write_claude_package(os.path.join(env.work, "home", ".npm-global"), CLAUDE_VERSION)
    d, opened = launch(env)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-reach-{step}-{locale}.png")

    wait_for_screen(d, "onboarding")
    check_equal(d.run("return [performance.getEntriesByType('navigation')[0].name, location.pathname]"),
                ["korvane://localhost/", "/onboarding"], "first start")
    reload_with_storage(d, "korvane://localhost/", locale=locale)
    wait_for_screen(d, "onboarding")
    wait_until(lambda: d.run("return document.querySelectorAll('[data-agent]').length") > 0, what="the agent cards")
    check_equal(d.run("return document.documentElement.lang"), locale, "the wizard's language")
    shot("1-first-start")

    if d.run("return document.querySelector('[data-agent=codex]').getAttribute('aria-pressed')") == "true":
        click_css(d, "[data-agent=codex]")
    click_css(d, "[data-action=primary]")
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE)
    wait_primary(d, x["finish"])
    check_equal(headline(d), x["ready"], "headline with everything installed")
    shot("2-ready")

    click_css(d, "[data-action=primary]")
    wait_for_screen(d, "landing")
    wait_until(lambda: os.path.exists(opened) and open(opened).read().splitlines() == [CONFIG_GUIDE_URL],
               what="the configuration guide at the system opener")
    check_equal(d.run("return [location.pathname, localStorage.getItem('korvane.environmentConfigured')]"),
                ["/", "1"], "after finishing")
    # No Codex Desktop download exists for this system: the download button says so.
    wait_until(lambda: d.run("return document.querySelector('[data-slot=step-card] p:last-child').textContent")
               == x["no_download"], what="the download's hint")
    check_equal(d.run("return document.querySelector('[data-slot=step-card] button').disabled"), True,
                "download button")
    shot("3-landing")

    check_equal(d.run("return document.querySelector('[data-slot=open-wizard]').textContent"), x["setup_link"],
                "the link into the wizard")
    click_css(d, "[data-slot=open-wizard]")
    wait_for_screen(d, "onboarding")
    wait_until(lambda: d.run("return document.querySelectorAll('[data-agent]').length") > 0, what="the agent cards")
    check_equal(d.run("return location.pathname"), "/onboarding", "through the link")
    shot("4-wizard-again")

    click_button(d, x["back"])
    wait_for_screen(d, "landing")

    # Started again, the window opens on the landing page.
    env.driver.quit()
    env.quit_from_tray("退出" if locale == "zh-CN" else "Quit")
    env.start_program(PATH=env.fake_bin + ":/usr/bin:/bin")
    d = env.driver
    wait_for_screen(d, "landing")
    check_equal(d.run("return location.pathname"), "/", "start after finishing")
    shot("5-started-again")


def scenario_no_node(env, artifacts, locale):
    """No Node.js and both agents missing: the run can only skip the agents, and the wizard says so; Node.js
    is then put in place by hand, Check again finds it, and the install completes."""
    x = TEXTS[locale]
    hide_system_node()
    d, opened = start(env, locale=locale, with_node=False)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-no-node-{step}-{locale}.png")

    for agent in ("claude", "codex"):
        check_equal(d.run("return document.querySelector(`[data-agent=\"${arguments[0]}\"]`)"
                          ".getAttribute('aria-pressed')", agent), "true", f"{agent} chosen")
        wait_until(lambda: card_status(d, agent) == x["not_installed"], what=f"{agent} not installed on its card")
    shot("1-agents")

    # Node.js cannot be installed here: its row points to the download page.
    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "essentials.node", status="blocked", badge=x["blocked"], line=NO_NODE_LINE)
    for agent in ("claude", "codex"):
        wait_row(d, f"agents.{agent}.cli", status="missing", badge=x["missing"])
    check_equal(buttons(d), [[x["check_again"], False], [x["install"], False]], "buttons after the scan")
    shot("2-scanned")

    # The run can only skip both agents, and the wizard says so.
    click_css(d, "[data-action=primary]")
    for agent in ("claude", "codex"):
        wait_row(d, f"agents.{agent}.cli", status="skipped", badge=x["skipped"], line=SKIPPED_LINE)
    wait_row(d, "essentials.node", status="blocked", badge=x["blocked"])
    wait_until(lambda: headline(d) == x["with_issues"], what=f"the run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-alert", "headline icon")
    check_equal(group_badge(d, "agents"), x["not_installed"], "the agents' badge")
    check_equal(group_badge(d, "computer"), x["install_manually"], "the computer's badge")
    wait_until(lambda: buttons(d) == [[x["check_again"], False], [x["finish"], False]],
               what=f"Check again beside finishing ({buttons(d)!r})")
    check_equal(os.path.exists(os.path.join(env.work, "npm-args")), False, "npm run without Node.js")
    shot("3-result")

    # Node.js is put in place by hand; checking again finds it.
    write_node(env.fake_bin)
    click_css(d, "[data-action=secondary]")
    wait_row(d, "essentials.node", status="ok", badge=x["installed"], line=f"Node.js {NODE_VERSION}")
    for agent in ("claude", "codex"):
        wait_row(d, f"agents.{agent}.cli", status="missing", badge=x["missing"])
    wait_primary(d, x["install"])
    check_equal(headline(d), x["ready"], "headline after checking again")
    shot("4-node-found")

    click_css(d, "[data-action=primary]")
    prefix = os.path.join(env.work, "home", ".npm-global")
    first = None
    for n in range(2):
        wait_until(lambda: os.path.exists(os.path.join(env.work, "npm-args"))
                   and len(open(os.path.join(env.work, "npm-args")).read().splitlines()) == n + 1,
                   what=f"npm run {n + 1}")
        if n == 0:
            wait_primary(d, x["installing"], enabled=False)
            shot("5-installing")
        agent = "codex" if "@openai/codex" in open(os.path.join(env.work, "npm-args")).read().splitlines()[n] else "claude"
        first = first or agent
        release_npm(env.work)
        wait_until(lambda: os.path.exists(os.path.join(prefix, "bin", PACKAGES[agent][1])), what=f"{agent} installed")
        wait_row(d, f"agents.{agent}.cli", status="ok", badge=x["installed"])
    wait_row(d, "agents.claude.cli", status="ok", version=f"{CLAUDE_VERSION} (Claude Code)")
    wait_row(d, "agents.codex.cli", status="ok", version=f"codex-cli {CODEX_VERSION}")
    wait_primary(d, x["finish"])
    check_equal(headline(d), x["run_finished"], "headline after the run")
    check_equal(headline_icon(d), "circle-check", "headline icon after the run")
    check_equal(group_badge(d, "agents"), x["installed"], "the agents' badge after the run")
    shot("6-installed")


def scenario_registry(env, artifacts, locale):
    """The npm registry cannot be reached: the update check says so on the installed agent's card, and the
    missing agent's install fails with npm's own words, reported as a run with issues."""
    x = TEXTS[locale]
    write_claude_package(os.path.join(env.work, "home", ".npm-global"), CLAUDE_VERSION)
    registry = f"http://127.0.0.1:{harness.free_port()}"
    d, opened = start(env, locale=locale, STARTKIT_NPM_REGISTRY=registry)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-registry-{step}-{locale}.png")

    note = "const n = document.querySelector('[data-agent=claude] [data-slot=agent-update-note]'); return n && n.textContent"
    wait_until(lambda: d.run(note) == x["unable_updates"], what=f"the failed update check ({d.run(note)!r})")
    wait_until(lambda: card_status(d, "codex") == x["not_installed"], what="Codex CLI not installed on its card")
    shot("1-agents")

    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"])
    wait_row(d, "agents.codex.cli", status="missing", badge=x["missing"])
    shot("2-scanned")

    click_css(d, "[data-action=primary]")
    row = wait_row(d, "agents.codex.cli", status="error", badge=x["error"])
    check_equal(open(os.path.join(env.work, "npm-args")).read().splitlines(),
                [f"install -g @openai/codex@latest --registry {registry}"], "npm's arguments")
    wait_until(lambda: headline(d) == x["with_issues"], what=f"the run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-alert", "headline icon")
    check_equal(group_badge(d, "agents"), x["install_manually"], "the agents' badge")
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "codex")), False, "codex")
    wait_until(lambda: buttons(d)[-1] == [x["check_again"], False], what=f"Check again ({buttons(d)!r})")
    print(f"the failed row: {row!r}")
    shot("3-result")


SCENARIOS = {
    "install": (scenario_install, {}),
    "cancel": (scenario_cancel, {}),
    "reach": (scenario_reach, {"window_manager": True, "watcher": True}),
    "no_node": (scenario_no_node, {}),
    "registry": (scenario_registry, {}),
}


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
    fn, options = SCENARIOS[args.scenario]
    ok = harness.run_in_work_folder(args.program, f"korvane-wizard-e2e-{args.scenario}-", options,
                                    lambda env: fn(env, artifacts, args.locale), keep=args.keep)
    print(f"{args.scenario} ({args.locale}): {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
