#!/usr/bin/python3
"""End-to-end tests of the onboarding wizard in the real program, on the window
harness of testing/e2e/korvane_harness.py, with a temporary HOME and fake tools on PATH: a
`node` new enough, and an `npm` that "installs" a working `claude` or `codex`
into its global prefix (and fails as npm does when its registry is a closed
local port). A computer without Node.js is shown by binding /dev/null over the
system's node inside the test's own mount namespace. Pointer presses and keys
that must be a person's (a right-click, a double-click, the keyboard alone) go
through the X server with xdotool.

    wizard_e2e.py --program build/desktop/korvane-desktop --artifacts DIR --locale en|zh-CN <scenario>

Screenshots of each step are written to DIR, named by scenario, step and locale.
"""

import argparse
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "e2e"))
import korvane_harness as harness  # noqa: E402
from korvane_harness import check_equal, fake_opener, reload_with_storage, wait_until, write_tool  # noqa: E402
from korvane_processes import processes_below, still_running  # noqa: E402
from frontend_e2e import CONFIG_GUIDE_URL, choose_in_menu, click_button, save_screenshot, wait_for_screen  # noqa: E402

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
# The wizard's own line on a row a cancelled run had queued or was working on (the same in both languages).
CANCELLED_LINE = "Cancelled"
NO_NODE_LINE = "请安装 Node.js 22.0.0 或更新版本。Node.js 安装包会自带 npm。装好后重新检查。"
SKIPPED_LINE = "前面有东西没装好，这项先跳过"

# The wizard's own texts the checks read, per locale.
TEXTS = {
    "en": {
        "install": "Install selected", "installing": "Installing...", "finish": "Open AI model setup",
        "check_again": "Check again", "cancel": "Cancel", "settings": "Settings", "global": "Global",
        "china": "China mirror",
        "not_installed": "Not installed", "installed": "Installed", "missing": "missing", "error": "error",
        "installing_badge": "installing", "ready": "Ready for setup", "installing_count": "Installing 2/2",
        "run_finished": "Setup run finished", "cancelled": "Setup run cancelled",
        "with_issues": "Setup finished with issues", "install_manually": "Install manually", "blocked": "blocked",
        "skipped": "skipped", "unable_updates": "Unable to check updates", "setup_link": "Set up coding agents",
        "back": "Back", "no_download": "Codex Desktop is not available for this system",
        "will_install": "Will install", "continue": "Continue", "language": "Language",
        "agents_title": "Start with your coding agents.", "install_title": "Install Components.", "quit": "Quit",
        "source_locked": "The download source cannot be changed while setup is running.",
        "global_source": "Global source",
        "details": "Details", "cancelling_setup": "Cancelling setup", "cancelling_button": "Cancelling...",
        "checking_computer": "Checking this computer",
    },
    "zh-CN": {
        "install": "开始安装", "installing": "安装中...", "finish": "打开 AI 模型配置",
        "check_again": "重新检测", "cancel": "取消", "settings": "设置", "global": "默认源",
        "china": "国内镜像",
        "not_installed": "未安装", "installed": "已安装", "missing": "未安装", "error": "出错",
        "installing_badge": "安装中", "ready": "可以开始", "installing_count": "正在安装 2/2",
        "run_finished": "安装完成", "cancelled": "安装已取消",
        "with_issues": "安装完成，但有问题", "install_manually": "需要手动安装", "blocked": "需手动处理",
        "skipped": "已跳过", "unable_updates": "暂时查不到新版本", "setup_link": "安装代码工具",
        "back": "返回", "no_download": "Codex Desktop 暂不支持这个系统",
        "will_install": "将安装", "continue": "继续", "language": "语言",
        "agents_title": "选择要用的工具。", "install_title": "检查并安装缺少的东西。", "quit": "退出",
        "source_locked": "安装进行中，下载源暂时不能更改。",
        "global_source": "默认源",
        "details": "详情", "cancelling_setup": "正在取消安装", "cancelling_button": "正在取消...",
        "checking_computer": "正在检查这台电脑",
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
    on a closed local port, it fails first, as npm does when it cannot reach its registry. Once its gate is open, it
    fails with npm's words for a refused login when the test has put a file npm-fails in the work folder (with
    the file's own lines instead when it holds any)."""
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
    if [ -e '{work}/npm-fails-first' ]; then
      rm -f '{work}/npm-fails-first'
      echo "npm error code E401" >&2
      echo "npm error Incorrect or missing password." >&2
      exit 1
    fi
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
    if [ -s '{work}/npm-fails' ]; then
      cat '{work}/npm-fails' >&2
      exit 1
    elif [ -e '{work}/npm-fails' ]; then
      echo "npm error code E401" >&2
      echo "npm error Incorrect or missing password." >&2
      exit 1
    fi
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
               what=lambda: f"the main button {label!r} (now {primary(d)!r})")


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


def focused(d):
    """What has the keyboard focus, as [its data-slot, role or tag; its label or text]; ["body", ""] for none."""
    return d.run("""
        const e = document.activeElement;
        if (!e || e === document.body) return ['body', ''];
        return [e.dataset.slot === 'step-title' || e.dataset.slot === 'install-headline' ? e.dataset.slot
                  : e.getAttribute('role') || e.tagName.toLowerCase(),
                e.getAttribute('aria-label') || e.textContent];""")


def wait_focus(d, expected, what):
    wait_until(lambda: focused(d) == expected, what=lambda: f"{what}: focus on {expected!r} (now {focused(d)!r})")


def card_name(d, agent):
    return d.run("return document.querySelector(`[data-agent=\"${arguments[0]}\"]`).textContent", agent)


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
    wait_until(matches, timeout=timeout, what=lambda: f"{row_id} as {expected!r} (rows {detail_rows(d)!r})")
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


def quit_during_run(env, artifacts, locale, how):
    """Quits the program while npm installs (tray Quit, or SIGTERM): it exits 0, and nothing it started is
    left, npm's process group included."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)
    choose_claude_only(d, x)
    continue_to_install(d, x)
    start_install(env, d, x)
    save_screenshot(d, artifacts, f"wizard-{how}-1-installing-{locale}.png")
    below = processes_below(env.program.pid)
    npm = int(open(os.path.join(env.work, "npm.pid")).read())
    npm_child = int(open(os.path.join(env.work, "npm-child.pid")).read())
    check_equal(npm in below and npm_child in below, True, "npm and its child below the program")
    env.driver.quit()
    env.driver = None
    if how == "quit":
        env.quit_from_tray(x["quit"])
    else:
        check_equal(env.program.poll(), None, "the program before SIGTERM")
        os.kill(env.program.pid, signal.SIGTERM)
        check_equal(env.program.wait(15), 0, "exit status")
    wait_until(lambda: not still_running(below), timeout=20,
               what=f"every process of the program to end (left: {still_running(below)!r})")
    log = env.log()
    check_equal(log.count("[child-registry] kill_all: 1 child(ren)"), 1, "the exit clean-up found npm")
    check_equal(f"kind=Tool label=node pid=Some({npm})" in log, True, "npm ended at exit")
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "claude")), False,
                "claude after quitting during its install")


def scenario_quit(env, artifacts, locale):
    quit_during_run(env, artifacts, locale, "quit")


def scenario_terminate(env, artifacts, locale):
    quit_during_run(env, artifacts, locale, "terminate")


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
    # The keyboard is on Cancel when the run ends on its own: the button goes, and focus goes to the headline.
    window = XWindow(env)
    d.run("document.querySelector('[data-slot=install-headline]').focus()")
    press_until_focused(window, d, "Tab", ["button", x["cancel"]], "Cancel")
    release_npm(env.work)
    claude = os.path.join(env.work, "home", ".npm-global", "bin", "claude")
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE,
             version=f"{CLAUDE_VERSION} (Claude Code)", path=claude)
    wait_primary(d, x["finish"])
    check_equal(headline(d), x["run_finished"], "headline after the run")
    wait_focus(d, ["install-headline", x["run_finished"]], "the run ended with the keyboard on Cancel")
    shot("4-installed")

    # Claude Code is updated outside the wizard; checking again (a new download
    # source runs every check again) shows the copy the computer has now.
    write_claude_package(os.path.join(env.work, "home", ".npm-global"), UPDATED_CLAUDE_VERSION)
    choose_in_menu(d, x["settings"], x["global"])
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
    # The pressed button is disabled now: the headline has the focus, not the page's body.
    check_equal(focused(d), ["install-headline", x["installing_count"]], "focus after Install selected")
    shot("1-installing")

    click_button(d, x["cancel"])
    wait_until(lambda: pid_gone(os.path.join(env.work, "npm.pid")), timeout=30, what="the fake npm to be gone")
    wait_until(lambda: pid_gone(os.path.join(env.work, "npm-child.pid")), timeout=30,
               what="the fake npm's child to be gone")
    wait_until(lambda: headline(d) == x["cancelled"], timeout=30,
               what=lambda: f"the cancelled run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-slash", "headline icon after cancelling")
    check_equal(d.run("return Array.from(document.querySelectorAll('button')).some("
                      "(b) => b.textContent === arguments[0])", x["cancel"]), False, "Cancel button after cancelling")
    # The row the run was installing reads as cancelled, like a queued one, and is still to be installed.
    wait_row(d, "agents.claude.cli", status="skipped", badge=x["skipped"], line=CANCELLED_LINE)
    check_equal(group_badge(d, "agents"), x["will_install"], "the agents' badge after cancelling")
    check_equal(detail_rows(d)["essentials.node"]["status"], "ok", "Node.js after cancelling")
    check_equal(focused(d), ["install-headline", x["cancelled"]], "focus after Cancel")
    wait_until(lambda: buttons(d) == [[x["check_again"], False], [x["install"], False]],
               what=lambda: f"Check again beside the install ({buttons(d)!r})")
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "claude")), False,
                "claude after a cancelled install")
    check_equal(os.path.exists(opened), False, "opener after cancelling")
    shot("2-cancelled")

    click_css(d, "[data-action=secondary]")
    wait_row(d, "agents.claude.cli", status="missing", badge=x["missing"], line=MISSING_LINE)
    wait_primary(d, x["install"])
    check_equal(headline(d), x["ready"], "headline after checking again")
    shot("3-checked-again")


def scenario_ordinary_user(env, artifacts, locale):
    """An ordinary user launches from a terminal without XDG_RUNTIME_DIR (after `su -l`, over ssh), on a
    machine where another user holds the names in /tmp that earlier versions used (the Startkit's folder, the
    single-instance socket): the scan and the install work, in the Startkit's folder in the user's own cache
    folder, a second launch meets the first, and nothing lands in /tmp or in the other user's things. The user
    with a private group works under the umask 002, with a cache folder its group may write to, as any tool
    makes it there, and without the runtime folder of the user's logins: the program's own folders are made
    the same way."""
    x = TEXTS[locale]
    if env.uid == harness.PRIVATE_GROUP_USER:
        cache = os.path.join(env.work, "home", ".cache")
        os.mkdir(cache)
        os.chmod(cache, 0o775)
        env.give(cache)
        shutil.rmtree(env.runtime)
    other = env.another_uid
    taken = [f"/tmp/korvane-startkit-{env.uid}", "/tmp/korvane-startkit"]
    for folder in taken:
        os.mkdir(folder, 0o700)
        os.chown(folder, other, other)
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(env.fallback_socket)
    held.listen(4)
    os.chown(env.fallback_socket, other, other)
    tmp_before = sorted(os.listdir("/tmp"))
    try:
        d, opened = start(env, locale=locale, XDG_RUNTIME_DIR=None)
        choose_claude_only(d, x)
        continue_to_install(d, x)
        start_install(env, d, x)
        release_npm(env.work)
        wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE,
                 version=f"{CLAUDE_VERSION} (Claude Code)",
                 path=os.path.join(env.work, "home", ".npm-global", "bin", "claude"))
        wait_primary(d, x["finish"])
        save_screenshot(d, artifacts, f"wizard-ordinary-user-{locale}.png")
        startkit = os.path.join(env.work, "home", ".cache", "korvane-startkit")
        st = os.stat(startkit)
        check_equal((st.st_uid, oct(st.st_mode & 0o777)), (env.uid, "0o700"), "the Startkit's folder")
        for folder in taken:
            check_equal(os.listdir(folder), [], f"another user's {folder}")
        check_equal(sorted(os.listdir("/tmp")), tmp_before, "/tmp after the install")
        second = env.run_second_launch(XDG_RUNTIME_DIR=env.runtime)
        check_equal(second.returncode, 0, "the second launch's status")
        env.wait_for_log("Another instance tried to start, focusing existing window")
        check_equal(env.program.poll(), None, "the first instance")
    finally:
        held.close()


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
    wait_focus(d, ["step-title", x["agents_title"]], "the wizard shown through the link")
    shot("4-wizard-again")

    click_button(d, x["back"])
    wait_for_screen(d, "landing")
    wait_until(lambda: focused(d)[0] == "h1", what=lambda: f"the landing page's heading focused (now {focused(d)!r})")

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
    wait_until(lambda: headline(d) == x["with_issues"], what=lambda: f"the run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-alert", "headline icon")
    check_equal(group_badge(d, "agents"), x["not_installed"], "the agents' badge")
    check_equal(group_badge(d, "computer"), x["install_manually"], "the computer's badge")
    wait_until(lambda: buttons(d) == [[x["check_again"], False], [x["finish"], False]],
               what=lambda: f"Check again beside finishing ({buttons(d)!r})")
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
    wait_until(lambda: headline(d) == x["with_issues"], what=lambda: f"the run's end ({headline(d)!r})")
    check_equal(headline_icon(d), "circle-alert", "headline icon")
    check_equal(group_badge(d, "agents"), x["install_manually"], "the agents' badge")
    check_equal(os.path.exists(os.path.join(env.work, "home", ".npm-global", "bin", "codex")), False, "codex")
    wait_until(lambda: buttons(d)[-1] == [x["check_again"], False], what=lambda: f"Check again ({buttons(d)!r})")
    print(f"the failed row: {row!r}")
    shot("3-result")


class XWindow:
    """The program's window as a person reaches it on the X display: real pointer presses and keys (xdotool,
    through XTEST), its size, the popup menus on screen, and screenshots of the screen around it."""

    def __init__(self, env):
        self.env = env
        self.id = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--name", "^Korvane$").split(),
                             what="the program's window")[0]
        self.xdotool("windowfocus", "--sync", self.id)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, check=True).stdout

    def point_at(self, d, selector, where="center"):
        """Moves the pointer onto the element (its centre, or 30 px inside its lower right corner)."""
        x, y = d.run("""
            const r = document.querySelector(arguments[0]).getBoundingClientRect();
            return arguments[1] === 'center' ? [r.left + r.width / 2, r.top + r.height / 2]
                                             : [r.right - 30, r.bottom - 30];""", selector, where)
        self.xdotool("mousemove", "--window", self.id, str(round(x)), str(round(y)))

    def click(self, d, selector, button=1, where="center", modifier=None):
        """A press of `button` on the element, with a modifier key (such as "ctrl") held when given."""
        self.point_at(d, selector, where)
        if modifier:
            self.xdotool("keydown", modifier, "click", str(button), "keyup", modifier)
        else:
            self.xdotool("click", str(button))

    def size(self):
        """The window's size on the screen, [width, height]."""
        out = self.xdotool("getwindowgeometry", self.id)
        return [int(n) for n in out.split("Geometry:")[1].split()[0].split("x")]

    def windows(self):
        """The program's windows on the screen (by the title the program gives its window)."""
        return self.xdotool("search", "--onlyvisible", "--name", "^Korvane$").split()

    def double_click(self, d, selector, delay_ms=150):
        """Two presses of the left button `delay_ms` apart, where the pointer is: a person's double-click."""
        self.point_at(d, selector)
        self.xdotool("click", "--repeat", "2", "--delay", str(delay_ms), "1")

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def resize(self, d, width, height):
        self.xdotool("windowsize", "--sync", self.id, str(width), str(height))
        wait_until(lambda: d.run("return [innerWidth, innerHeight]") == [width, height],
                   what=f"the page at {width}x{height} (now {d.run('return [innerWidth, innerHeight]')!r})")

    def menus(self):
        """The popup windows (override-redirect, viewable) on the screen, by id: a menu is one."""
        listing = subprocess.run(["xwininfo", "-root", "-children"], env=self.env.env, stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
        shown = []
        for line in listing.splitlines():
            window = line.strip().split(" ", 1)[0]
            if not window.startswith("0x"):
                continue
            info = subprocess.run(["xwininfo", "-id", window], env=self.env.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout
            if "IsViewable" in info and "Override Redirect State: yes" in info:
                shown.append(window)
        return shown

    def screenshot(self, artifacts, name):
        """The screen around the window, popup menus included (a screenshot of the page shows none)."""
        info = subprocess.run(["xwininfo", "-id", self.id], env=self.env.env, stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        value = lambda key: int(info.split(key + ":")[1].split()[0])  # noqa: E731
        box = f"{value('Width')}x{value('Height')}+{value('Absolute upper-left X')}+{value('Absolute upper-left Y')}"
        os.makedirs(artifacts, exist_ok=True)
        subprocess.run(["import", "-window", "root", "-crop", box, os.path.join(artifacts, name)], env=self.env.env,
                       check=True)


# Whatever spills out of the window or out of a card, and whatever is cut: a box whose content is wider than it
# (or taller, where it does not scroll), text cut with an ellipsis, text outside its card.
LAYOUT_FAULTS = """
    const root = document.querySelector('[data-screen=onboarding]');
    const faults = [];
    const name = (e) => `${e.tagName.toLowerCase()}${e.dataset.slot ? '[' + e.dataset.slot + ']' : ''}` +
                        ` "${(e.textContent || '').trim().slice(0, 40)}"`;
    const page = document.documentElement;
    if (page.scrollWidth > page.clientWidth) faults.push(`the page scrolls sideways: ${page.scrollWidth}`);
    for (const e of root.querySelectorAll('*')) {
      if (e.closest('svg')) continue;
      const style = getComputedStyle(e);
      if (style.display === 'none') continue;
      const box = e.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (box.right > innerWidth + 0.5 || box.left < -0.5) faults.push(`outside the window: ${name(e)}`);
      if (style.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1) {
        faults.push(`wider than its box (${e.scrollWidth} > ${e.clientWidth}): ${name(e)}`);
      }
      const scrolls = style.overflowY === 'auto' || style.overflowY === 'scroll';
      if (style.overflowY !== 'visible' && !scrolls && e.scrollHeight > e.clientHeight + 1) {
        faults.push(`taller than its box (${e.scrollHeight} > ${e.clientHeight}): ${name(e)}`);
      }
      if (style.textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth) faults.push(`cut: ${name(e)}`);
    }
    const cards = '[data-agent], [data-slot=group-card], [data-slot=report-row], [data-slot=details] > div, footer';
    for (const card of root.querySelectorAll(cards)) {
      const edge = card.getBoundingClientRect();
      const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        if (!text.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(text);
        for (const r of range.getClientRects()) {
          if (r.right > edge.right + 0.5 || r.left < edge.left - 0.5) {
            faults.push(`text out of ${name(card)}: "${text.textContent.trim().slice(0, 40)}"`);
            break;
          }
        }
      }
    }
    return faults;"""

# The number of characters on each line of the sidebar's title.
TITLE_LINES = """
    const title = document.querySelector('[data-slot=step-title]');
    const text = Array.from(title.childNodes).find((n) => n.nodeType === Node.TEXT_NODE);
    const lines = [];
    let top = null;
    for (let i = 0; i < text.length; i++) {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const r = range.getClientRects()[0];
      if (!r || !text.data[i].trim()) continue;
      if (top === null || r.top > top + r.height / 2) { lines.push(0); top = r.top; }
      lines[lines.length - 1] += 1;
    }
    return lines;"""

# Records each press and click that reaches the page: [type, its click count, what the main button read then].
RECORD_PRESSES = """
    window.__korvanePresses = [];
    for (const type of ['pointerdown', 'click']) {
      document.addEventListener(type, (event) => {
        const button = event.target.closest && event.target.closest('[data-action=primary]');
        window.__korvanePresses.push([type, event.detail, button ? button.textContent : null]);
      }, true);
    }"""

# Records the arguments of each command the page sends the program, by command, in window.__korvaneSent.
RECORD_COMMANDS = """
    window.__korvaneSent = {};
    // Held, so that the same handler object (with the wrapper below) is the one the bridge reaches.
    const handler = window.__korvaneHandler = window.webkit.messageHandlers.korvane;
    const post = handler.postMessage.bind(handler);
    // A call's message: the header {token, cmd} and, after a line break, its arguments (none: a byte payload).
    handler.postMessage = (message) => {
      const line = message.indexOf("\\n");
      const {cmd} = JSON.parse(line < 0 ? message : message.slice(0, line));
      (window.__korvaneSent[cmd] ??= []).push(line < 0 ? null : JSON.parse(message.slice(line + 1)));
      return post(message);
    };"""

SIZES = [(640, 480), (800, 600), (1024, 720)]


def check_layout(d, what):
    """Nothing spills or is cut, and the sidebar's title has no short last line (such as a lone "东西。")."""
    wait_until(lambda: d.run(LAYOUT_FAULTS) == [], timeout=5, what=f"{what}: a clean layout ({d.run(LAYOUT_FAULTS)!r})")
    lines = d.run(TITLE_LINES)
    if len(lines) > 1 and lines[-1] * 2 < max(lines):
        raise AssertionError(f"{what}: the title's lines are not balanced: {lines!r}")


def press_until_focused(window, d, key, expected, what, presses=10):
    """Presses `key` until `expected` has the focus, as a keyboard user moves on."""
    for _ in range(presses):
        if focused(d) == expected:
            return
        window.key(key)
        time.sleep(0.1)
    wait_focus(d, expected, what)


def no_install_ran(env, what):
    check_equal(os.path.exists(os.path.join(env.work, "npm-args")), False, f"an npm install after {what}")


def scenario_hands(env, artifacts, locale):
    """The wizard under a person's hands: a right-click shows no navigation menu; the download source is chosen
    with the keyboard alone; a double-click on Continue installs nothing; focus follows each step change; the
    steps fit 640x480, 800x600 and 1024x720; the run carries the source chosen with the keyboard."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)
    window = XWindow(env)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-hands-{step}-{locale}.png")

    # Shown, the wizard's first step has the focus.
    wait_focus(d, ["step-title", x["agents_title"]], "the wizard shown")
    wait_until(lambda: card_status(d, "claude") == x["not_installed"], what="Claude Code not installed on its card")

    # A right-click shows no menu: no Back, Forward, Stop or Reload, and the page stays as it is; nor does one
    # on selected text, nor the menu key.
    d.run("window.__korvaneStillHere = true")
    idle = window.menus()
    window.click(d, "[data-slot=step-scroller]", button=3, where="corner")
    d.run("getSelection().selectAllChildren(document.querySelector('[data-slot=step-title]'))")
    window.click(d, "[data-slot=step-title]", button=3)
    window.key("Menu")
    # Nor do a browser's reload keys reload it.
    window.key("F5")
    window.key("ctrl+r")
    time.sleep(1)
    check_equal(window.menus(), idle, "popup menus after right-clicks")
    window.screenshot(artifacts, f"wizard-hands-1-right-click-{locale}.png")
    d.run("getSelection().removeAllRanges()")
    check_equal(d.run("return window.__korvaneStillHere === true"), True, "the page after the right-clicks")
    # A popup the webview does open (a drop-down list's) is seen: the check above sees menus.
    d.run("const s = document.createElement('select'); s.id = 'korvane-e2e-select';"
          "s.style.cssText = 'position:fixed;left:40px;top:60px';"
          "s.innerHTML = '<option>one</option><option>two</option>'; document.body.append(s);")
    window.click(d, "#korvane-e2e-select")
    wait_until(lambda: len(window.menus()) > len(idle), what="the drop-down list's popup")
    window.key("Escape")
    wait_until(lambda: window.menus() == idle, what="the drop-down list's popup to close")
    d.run("document.getElementById('korvane-e2e-select').remove()")

    # The download source with the keyboard alone: the settings menu's items, arrows with a visible focus,
    # Space or Enter to choose, Escape to close; focus goes back to the menu's button.
    settings = ["button", x["settings"]]
    d.run("document.querySelector('[data-slot=step-title]').focus()")
    press_until_focused(window, d, "shift+Tab", settings, "the settings button")
    window.key("Return")
    wait_focus(d, ["menuitemradio", x["global"]], "the menu opened with Enter")
    window.key("Down")
    wait_focus(d, ["menuitemradio", x["china"]], "Down")
    window.key("Escape")
    wait_focus(d, settings, "Escape")
    check_equal(d.run("return document.querySelector('[data-slot=dropdown-menu-content]')"), None, "menu after Escape")
    window.key("Return")
    wait_focus(d, ["menuitemradio", x["global"]], "the menu opened again")
    window.key("Down")
    window.key("Up")
    wait_focus(d, ["menuitemradio", x["global"]], "Up")
    check_equal(d.run("return getComputedStyle(document.activeElement).boxShadow") != "none", True,
                "a focus ring on the item the keyboard is on")
    shot("3-source-menu")
    window.key("space")
    wait_focus(d, settings, "a source chosen")
    check_equal(d.run("return document.querySelector('[data-slot=dropdown-menu-content]')"), None, "menu after Space")
    wait_until(lambda: card_status(d, "claude") == x["not_installed"], what="the checks for the new source")

    # A double-click on Continue (two presses 150 ms apart) installs nothing: its second click lands where
    # "Install selected" takes Continue's place.
    choose_claude_only(d, x)
    d.run(RECORD_PRESSES)
    window.double_click(d, "[data-action=primary]")
    wait_until(lambda: d.run("return document.querySelector('[data-slot=step-title]').textContent") == x["install_title"],
               what="the install step")
    wait_primary(d, x["install"])
    time.sleep(1.5)
    no_install_ran(env, "a double-click on Continue")
    presses = d.run("return window.__korvanePresses")
    print(f"a double-click on Continue, first visit: {presses!r}")
    check_equal([p[:2] for p in presses], [["pointerdown", 1], ["click", 1], ["pointerdown", 2], ["click", 2]],
                "the double-click's presses")

    # Back, and the same double-click where the install is offered at once (its scan was made).
    click_button(d, x["back"])
    wait_focus(d, ["step-title", x["agents_title"]], "Back")
    # The next Tab goes on from the step (to its first card), not from the header.
    window.key("Tab")
    wait_focus(d, ["button", card_name(d, "claude")], "Tab after Back")
    d.run(RECORD_PRESSES)
    window.double_click(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    time.sleep(1.5)
    no_install_ran(env, "a double-click on Continue where the install is offered at once")
    presses = d.run("return window.__korvanePresses")
    check_equal(presses[-1], ["click", 2, x["install"]], "the double-click's second click")
    shot("4-double-click")

    # Narrow windows: nothing spills or is cut; the sidebar gives way first.
    d.run("const t = document.querySelector('[data-slot=details-toggle]');"
          "if (t.getAttribute('aria-expanded') !== 'true') t.click();")
    for width, height in SIZES:
        window.resize(d, width, height)
        check_layout(d, f"the install step at {width}x{height}")
        shot(f"5-install-{width}x{height}")
    click_button(d, x["back"])
    wait_focus(d, ["step-title", x["agents_title"]], "Back")
    for width, height in reversed(SIZES):
        window.resize(d, width, height)
        check_layout(d, f"the agents step at {width}x{height}")
        shot(f"6-agents-{width}x{height}")

    # With the keyboard alone on, at 640x480: Continue, then Install selected. The run carries the source chosen
    # above.
    d.run(RECORD_COMMANDS)
    press_until_focused(window, d, "Tab", ["button", x["continue"]], "Continue")
    window.key("Return")
    wait_focus(d, ["step-title", x["install_title"]], "Continue with Enter")
    wait_primary(d, x["install"])
    press_until_focused(window, d, "Tab", ["button", x["install"]], "Install selected")
    window.key("Return")
    wait_until(lambda: os.path.exists(os.path.join(env.work, "npm-child.pid")), what="the fake npm running")
    wait_until(lambda: focused(d)[0] == "install-headline",
               what=lambda: f"the headline focused (now {focused(d)!r})")
    sent = d.run("return window.__korvaneSent.start_startkit_install")
    check_equal([(run["choices"], run["settings"]["startkit"]["source"]) for run in sent],
                [({"agents": ["claude"], "source": "global", "toolchainMode": "system"}, "global")], "the run's choices")
    release_npm(env.work)
    wait_row(d, "agents.claude.cli", status="ok", badge=x["installed"], line=FOUND_LINE)
    wait_primary(d, x["finish"])
    check_layout(d, "a finished run at 640x480")
    shot("7-installed")


def group_subtitle(d, group):
    return d.run("const s = document.querySelector(`[data-group=\"${arguments[0]}\"] [data-slot=group-subtitle]`);"
                 "return s && s.textContent", group)


def menu_state(d):
    """The open menu's source items as [label, aria-disabled], and its line saying why they are disabled."""
    return d.run("""
        const items = Array.from(document.querySelectorAll('[role=menuitemradio]'));
        const reason = document.querySelector('[data-slot=source-locked]');
        return [items.map((e) => [e.textContent, e.getAttribute('aria-disabled')]), reason && reason.textContent];""")


def scenario_result(env, artifacts, locale):
    """A run keeps its inputs and its result: while npm runs, the settings menu says why the download source
    cannot be changed, and neither the pointer nor the keyboard changes it; the cards name the run's source.
    With the keyboard on Cancel, npm prints its error and fails: focus goes to the headline, and the failed
    run's result stays in sight, with no scan behind it, until the user chooses another source."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)
    window = XWindow(env)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-result-{step}-{locale}.png")

    open(os.path.join(env.work, "npm-fails"), "w").close()
    choose_claude_only(d, x)
    continue_to_install(d, x)
    check_equal(group_subtitle(d, "computer"), x["china"], "the computer card's source before the run")
    start_install(env, d, x)
    d.run(RECORD_COMMANDS)

    # The settings menu, opened with the pointer: its sources are disabled and it says why.
    settings = f'button[aria-label="{x["settings"]}"]'
    window.click(d, settings)
    wait_until(lambda: menu_state(d)[1] is not None, what=lambda: f"the menu's reason ({menu_state(d)!r})")
    check_equal(menu_state(d), [[[x["global"], "true"], [x["china"], "true"]], x["source_locked"]],
                "the menu during the run")
    window.screenshot(artifacts, f"wizard-result-1-menu-during-run-{locale}.png")
    # A click on "Global" chooses nothing; nor do the arrow keys and Enter: no item takes the focus.
    window.click(d, "[data-source=global]")
    time.sleep(0.3)
    for key in ("Down", "Down", "Up", "Return"):
        window.key(key)
        time.sleep(0.1)
        check_equal(focused(d)[0] == "menuitemradio", False, f"focus on a source item after {key}")
    check_equal(d.run("return document.querySelector('[data-source=cn]').getAttribute('aria-checked')"), "true",
                "the run's source still checked")
    window.key("Escape")
    wait_until(lambda: d.run("return document.querySelector('[data-slot=dropdown-menu-content]') === null"),
               what="the menu to close")
    check_equal(group_subtitle(d, "computer"), x["china"], "the computer card's source during the run")
    check_equal(headline(d), x["installing_count"], "headline during the run")

    # The keyboard on Cancel when npm fails on its own.
    d.run("document.querySelector('[data-slot=install-headline]').focus()")
    press_until_focused(window, d, "Tab", ["button", x["cancel"]], "Cancel")
    shot("2-cancel-focused")
    release_npm(env.work)
    wait_until(lambda: headline(d) == x["with_issues"], what=lambda: f"the failed run's result ({headline(d)!r})")
    wait_focus(d, ["install-headline", x["with_issues"]], "the run ended with the keyboard on Cancel")
    failed = "npm install -g @anthropic-ai/claude-code@latest failed: "
    row = wait_row(d, "agents.claude.cli", lambda row: row["line"].startswith(failed), status="error",
                   badge=x["error"])
    print(f"the failed row: {row!r}")
    # It stays: no scan replaces it.
    time.sleep(3)
    check_equal(headline(d), x["with_issues"], "headline 3 s after the run")
    check_equal(headline_icon(d), "circle-alert", "headline icon")
    check_equal(detail_rows(d)["agents.claude.cli"], row, "the failed row 3 s after the run")
    check_equal(group_subtitle(d, "computer"), x["china"], "the computer card's source after the run")
    check_equal(d.run("return window.__korvaneSent.startkit_scan || null"), None, "scans after the run")
    shot("3-failed-result")

    # Once the run has ended, the source can be chosen again: that checks again, for the new source.
    window.click(d, settings)
    wait_until(lambda: d.run("return document.querySelectorAll('[role=menuitemradio]').length") == 2,
               what="the menu after the run")
    check_equal(menu_state(d), [[[x["global"], None], [x["china"], None]], None], "the menu after the run")
    window.click(d, "[data-source=global]")
    wait_row(d, "agents.claude.cli", status="missing", badge=x["missing"])
    wait_until(lambda: headline(d) == x["ready"], what=lambda: f"the new source's check ({headline(d)!r})")
    check_equal(group_subtitle(d, "computer"), x["global_source"], "the computer card's source after choosing")
    shot("4-new-source")


# What tells a load of the page apart from the page it was: the moment the page's document was created, and a
# mark left in it.
PAGE_IDENTITY = "return [performance.timeOrigin, window.__korvaneStillHere === true]"


def landing_for_link(env, locale):
    """The landing page (onboarding finished on this machine) in `locale`, marked so that a new load shows;
    answers (driver, the window on the X display, the page's identity)."""
    d, opened = launch(env)
    wait_for_screen(d, "onboarding")
    reload_with_storage(d, "korvane://localhost/", locale=locale, environmentConfigured="1")
    wait_for_screen(d, "landing")
    d.run("window.__korvaneStillHere = true")
    return d, XWindow(env), d.run(PAGE_IDENTITY)


def check_same_page(env, d, window, identity, what):
    """The page was not loaded anew (nor its splash run again), and no other window exists."""
    check_equal(d.run(PAGE_IDENTITY), identity, f"the page after {what}")
    check_equal(d.run("return document.getElementById('splash')"), None, f"the splash after {what}")
    check_equal(len(d.request("GET", d.s("/window/handles"))), 1, f"the webview's windows after {what}")
    check_equal(window.windows(), [window.id], f"the program's windows on the screen after {what}")


def scenario_link(env, artifacts, locale):
    """The landing page's link into the wizard under every button, modifier and key: a middle click does
    nothing; a click with Ctrl, Shift or Alt held, and Enter, show the wizard in place. The page is never loaded
    anew and no other window opens; nor does the window load a link of the page's own that nothing handles
    when it is middle-clicked or Ctrl-clicked."""
    x = TEXTS[locale]
    d, window, identity = landing_for_link(env, locale)
    link = "[data-slot=open-wizard]"
    check_equal(d.run("return document.querySelector(arguments[0]).textContent", link), x["setup_link"],
                "the link into the wizard")

    for button in (2, 8):
        window.click(d, link, button=button)
        time.sleep(1.5)
        check_same_page(env, d, window, identity, f"pointer button {button} on the link")
        check_equal(d.run("return location.pathname"), "/", f"the path after pointer button {button}")
        wait_for_screen(d, "landing")
    window.screenshot(artifacts, f"wizard-link-1-middle-click-{locale}.png")

    for modifier in ("ctrl", "shift", "alt", None):
        window.click(d, link, modifier=modifier)
        wait_for_screen(d, "onboarding")
        wait_focus(d, ["step-title", x["agents_title"]], f"the wizard shown by {modifier or 'a'} click")
        check_same_page(env, d, window, identity, f"{modifier or 'a'} click on the link")
        click_button(d, x["back"])
        wait_for_screen(d, "landing")
    # The keyboard: Tab to the link, Enter.
    d.run("document.querySelector(arguments[0]).focus()", link)
    for key in ("Return", "shift+Return", "ctrl+Return"):
        wait_until(lambda: d.run("return document.activeElement === document.querySelector(arguments[0])", link),
                   what="the link focused")
        window.key(key)
        wait_for_screen(d, "onboarding")
        check_same_page(env, d, window, identity, f"{key} on the link")
        click_button(d, x["back"])
        wait_for_screen(d, "landing")
        d.run("document.querySelector(arguments[0]).focus()", link)

    # A link to the page's own address that no script handles: the window itself keeps the page.
    d.run("const a = document.createElement('a'); a.id = 'korvane-e2e-link'; a.href = '/';"
          "a.textContent = 'own page'; a.style.cssText = 'position:fixed;left:300px;top:300px;padding:8px;"
          "background:white;color:black;z-index:10000'; document.body.append(a);")
    for button, modifier in ((2, None), (1, "ctrl"), (1, "shift")):
        window.click(d, "#korvane-e2e-link", button=button, modifier=modifier)
        time.sleep(1.5)
        check_same_page(env, d, window, identity, f"button {button} with {modifier} on an unhandled own link")
    d.run("document.getElementById('korvane-e2e-link').remove()")
    save_screenshot(d, artifacts, f"wizard-link-2-landing-kept-{locale}.png")


# npm's own words for a refused login, the lines of one failed install.
NPM_E401 = [
    "npm error code E401",
    "npm error Incorrect or missing password.",
    "npm error If you were trying to login, change your password, create an",
    "npm error authentication token or enable two-factor authentication then",
    "npm error that means you likely typed your password in incorrectly.",
    "npm error Please try again, or recover your password at:",
    "npm error     https://www.npmjs.com/forgot",
    "npm error",
    "npm error If you were doing some other operation then your saved credentials are",
    "npm error probably out of date. To correct this please try logging in again with:",
    "npm error     npm login",
    "npm error A complete log of this run can be found in: /home/alice/.npm/_logs/2026-12-17T09_00_37_730Z-debug-0.log",
]
# What an installed copy's --version prints: one long word.
LONG_VERSION = "2.1.0-nightly.20261217+build." + "4f9c2e7d1a3b5c8e" * 6 + "(Claude-Code)"

# The failed row's message box: its text, how many lines it shows, its height and how far it scrolls, whether it
# lies inside its row, and whether it scrolled.
MESSAGE_BOX = """
    const box = document.querySelector('[data-id="agents.codex.cli"] [data-slot=report-message]');
    if (!box) return null;
    const style = getComputedStyle(box);
    const edge = box.closest('[data-slot=report-row]').getBoundingClientRect();
    const r = box.getBoundingClientRect();
    return {text: box.textContent, lines: Math.round(box.scrollHeight / parseFloat(style.lineHeight)),
            clientHeight: box.clientHeight, scrollHeight: box.scrollHeight, scrollTop: box.scrollTop,
            tabIndex: box.tabIndex, inside: r.left >= edge.left - 0.5 && r.right <= edge.right + 0.5};"""


def scenario_texts(env, artifacts, locale, scale=1):
    """Texts from the machine stay inside their cards and the step never scrolls sideways: an installed copy whose
    --version prints one long word, on its card and in Details; a failed npm install's many lines keep their
    breaks, in a box of bounded height inside the row that scrolls, which the keyboard reaches and scrolls."""
    x = TEXTS[locale]
    prefix = os.path.join(env.work, "home", ".npm-global")
    write_claude_package(prefix, CLAUDE_VERSION)
    write_tool(os.path.join(prefix, "bin"), "claude", f'echo "{LONG_VERSION}"\n')
    extra = {"GDK_SCALE": str(scale)} if scale != 1 else {}
    d, opened = start(env, locale=locale, **extra)
    check_equal(d.run("return [innerWidth, innerHeight, devicePixelRatio]"), [1024, 720, scale], "the page's size")
    window = XWindow(env)
    tag = f"{locale}" if scale == 1 else f"scale{scale}-{locale}"

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-texts-{step}-{tag}.png")

    with open(os.path.join(env.work, "npm-fails"), "w") as f:
        f.write("\n".join(NPM_E401) + "\n")
    wait_until(lambda: LONG_VERSION in (card_status(d, "claude") or ""),
               what=lambda: f"the long version on its card ({card_status(d, 'claude')!r})")
    check_layout(d, "the agents step with a long version")
    shot("1-agents")

    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "agents.claude.cli", status="ok", version=LONG_VERSION)
    wait_row(d, "agents.codex.cli", status="missing")
    check_layout(d, "the install step with a long version")
    shot("2-scanned")

    click_css(d, "[data-action=primary]")
    release_npm(env.work)
    wait_row(d, "agents.codex.cli", status="error", badge=x["error"])
    wait_until(lambda: headline(d) == x["with_issues"], what=lambda: f"the run's end ({headline(d)!r})")
    box = d.run(MESSAGE_BOX)
    print(f"the failed row's message box: { {k: v for k, v in box.items() if k != 'text'} !r}")
    check_equal("\n".join(NPM_E401) in box["text"], True, f"npm's lines in the row ({box['text']!r})")
    # Every line of npm's shows as a line of its own (some wrap into more).
    check_equal(box["lines"] >= len(NPM_E401), True, f"the lines shown ({box['lines']})")
    check_equal(box["clientHeight"] <= 161 and box["scrollHeight"] > box["clientHeight"], True,
                f"a bounded box that scrolls ({box['clientHeight']} of {box['scrollHeight']})")
    check_equal(box["inside"], True, "the message box inside its row")
    check_equal(box["tabIndex"], 0, "the message box in the keyboard's reach")
    check_layout(d, "the install step with npm's error")
    shot("3-failed")

    # The keyboard reaches the box and scrolls it.
    message = ["div", box["text"]]
    d.run("document.querySelector('[data-slot=install-headline]').focus()")
    press_until_focused(window, d, "Tab", message, "npm's message", presses=20)
    check_equal(d.run("return getComputedStyle(document.activeElement).boxShadow") != "none", True,
                "a focus ring on the message box")
    window.key("End")
    wait_until(lambda: d.run(MESSAGE_BOX)["scrollTop"] > 0, what="the message box scrolled by the keyboard")
    shot("4-scrolled")

    # Back on the agents step, the failed agent's card holds npm's lines as well.
    click_button(d, x["back"])
    wait_until(lambda: "npm error code E401" in (card_status(d, "codex") or ""),
               what=lambda: f"npm's error on the card ({card_status(d, 'codex')!r})")
    check_layout(d, "the agents step with npm's error")
    shot("5-agents-after")


# The footer's main button: whether it lies wholly inside the window, and whether the page scrolls sideways.
FOOTER_BUTTON_SHOWN = """
    const r = document.querySelector('[data-action=primary]').getBoundingClientRect();
    const page = document.documentElement;
    return [r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
            page.scrollWidth <= page.clientWidth];"""


def scenario_min_size(env, artifacts, locale):
    """The window cannot be made smaller than the layout's smallest size, 640x480: asked for 500 px across (or
    less), with the window manager's own rules, it stays at 640x480, where nothing spills and the footer's main
    button shows whole, on both steps."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)
    window = XWindow(env)

    def inner():
        return d.run("return [innerWidth, innerHeight]")

    for step in ("agents", "install"):
        if step == "install":
            click_css(d, "[data-action=primary]")
            wait_primary(d, x["install"])
        for width, height in ((500, 400), (500, 720), (1024, 300), (200, 100)):
            window.xdotool("windowsize", window.id, str(width), str(height))
            time.sleep(1)
            size = window.size()
            check_equal(size[0] >= 640 and size[1] >= 480, True,
                        f"the window asked for {width}x{height} on the {step} step ({size!r})")
            wait_until(lambda: inner()[0] >= 640 and inner()[1] >= 480, timeout=5,
                       what=f"the page asked for {width}x{height} ({inner()!r})")
            check_equal(d.run(FOOTER_BUTTON_SHOWN), [True, True],
                        f"the footer's main button shown whole, no sideways scroll, at {inner()!r}")
            check_layout(d, f"the {step} step asked for {width}x{height}")
        window.screenshot(artifacts, f"wizard-min-size-{step}-asked-200x100-{locale}.png")
        check_equal(window.size(), [640, 480], "the window asked for 200x100")
        window.resize(d, 640, 480)
        check_equal(d.run(FOOTER_BUTTON_SHOWN), [True, True], f"the footer's main button at 640x480 ({step})")
        check_layout(d, f"the {step} step at 640x480")
        save_screenshot(d, artifacts, f"wizard-min-size-{step}-640x480-{locale}.png")
        window.resize(d, 1024, 720)


def scenario_texts_scaled(env, artifacts, locale):
    scenario_texts(env, artifacts, locale, scale=2)


# Records, from now on, each text the install step's headline and main button show, and whether the page's own
# spinner shows beside the headline: window.__korvaneStates, one [headline, main button, spinner] per change.
RECORD_STATES = """
    window.__korvaneStates = [];
    const note = () => {
      const h = document.querySelector('[data-slot=install-headline]');
      const b = document.querySelector('[data-action=primary]');
      const state = [h && h.textContent, b && b.textContent,
                     Boolean(h && h.querySelector('[data-icon=loader-circle].animate-spin'))];
      const last = window.__korvaneStates[window.__korvaneStates.length - 1];
      if (!last || last.join('|') !== state.join('|')) window.__korvaneStates.push(state);
    };
    note();
    new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});"""


def card_spinning(d, agent):
    return d.run("const c = document.querySelector(`[data-agent=\"${arguments[0]}\"] [data-slot=agent-status]`);"
                 "const i = c && c.querySelector('[data-icon=loader-circle]');"
                 "return Boolean(i && i.getAttribute('class').includes('animate-spin'))", agent)


def scenario_states(env, artifacts, locale):
    """The wizard says what is under way: an agent card whose version probe is slow shows the page's spinner
    beside "Checking local version" while the probe runs; the Details toggle takes the page's own focus ring
    from the keyboard; from the press of Cancel until the run has ended the step says it is cancelling, never
    "Checking this computer"."""
    x = TEXTS[locale]
    # An installed Claude Code whose --version answers only once the test has seen the card checking it.
    prefix = os.path.join(env.work, "home", ".npm-global")
    gate = os.path.join(env.work, "claude-answers")
    write_claude_package(prefix, CLAUDE_VERSION)
    write_tool(os.path.join(prefix, "bin"), "claude",
               f"while [ ! -e '{gate}' ]; do sleep 0.05; done\necho \"{CLAUDE_VERSION} (Claude Code)\"\n")
    d, opened = start(env, locale=locale)
    window = XWindow(env)

    def shot(step):
        save_screenshot(d, artifacts, f"wizard-states-{step}-{locale}.png")

    # The slow probe runs while the card says so, with the spinner.
    wait_until(lambda: card_status(d, "claude") == "Checking local version" and card_spinning(d, "claude"),
               timeout=harness.SLOW_STEP,
               what=lambda: f"the slow probe on Claude Code's card ({card_status(d, 'claude')!r})")
    shot("1-slow-probe")
    open(gate, "w").close()
    wait_until(lambda: CLAUDE_VERSION in card_status(d, "claude") and not card_spinning(d, "claude"),
               timeout=harness.SLOW_STEP,
               what=lambda: f"the probe's answer on the card ({card_status(d, 'claude')!r})")
    check_equal(card_spinning(d, "codex"), False, "Codex CLI's card once checked")
    shot("2-probed")

    # Codex CLI alone, to be installed.
    click_css(d, "[data-agent=claude]")
    if d.run("return document.querySelector('[data-agent=codex]').getAttribute('aria-pressed')") != "true":
        click_css(d, "[data-agent=codex]")
    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    wait_row(d, "agents.codex.cli", status="missing", badge=x["missing"])

    # The Details toggle, reached with the keyboard, has the page's focus ring and no outline of the webview's.
    d.run("document.querySelector('[data-slot=install-headline]').focus()")
    press_until_focused(window, d, "Tab", ["button", x["details"]], "the Details toggle")
    ring = d.run("const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.boxShadow]")
    print(f"the Details toggle focused: {ring!r}")
    check_equal(ring[0], "none", "the Details toggle's outline")
    check_equal(ring[1] != "none" and "3px" in ring[1], True, f"the Details toggle's ring ({ring[1]!r})")
    shot("3-details-focused")

    # Cancel while npm installs Codex CLI: from the press until the run has ended, the step says it is cancelling.
    click_css(d, "[data-action=primary]")
    wait_until(lambda: os.path.exists(os.path.join(env.work, "npm-child.pid")), what="the fake npm running")
    wait_primary(d, x["installing"], enabled=False)
    d.run(RECORD_STATES)
    cancel = "[data-slot=wizard-footer] > div:last-child > button:not([data-action])"
    check_equal(d.run("return document.querySelector(arguments[0]).textContent", cancel), x["cancel"], "Cancel")
    window.click(d, cancel)
    wait_until(lambda: headline(d) == x["cancelled"], timeout=30,
               what=lambda: f"the cancelled run's end ({headline(d)!r})")
    states = d.run("return window.__korvaneStates")
    print(f"states from the press of Cancel: {states!r}")
    check_equal([x["cancelling_setup"], x["cancelling_button"], True] in states, True, "the cancelling state shown")
    check_equal([s for s in states if s[0] == x["checking_computer"]], [], "\"Checking this computer\" after Cancel")
    check_equal(states[-1][0], x["cancelled"], "the last state")
    wait_row(d, "agents.codex.cli", status="skipped", badge=x["skipped"], line=CANCELLED_LINE)
    shot("4-cancelled")


def scenario_own_failure(env, artifacts, locale):
    """Both agents to install: the first npm fails on its own at once, the second is held when the user presses
    Cancel. The first row keeps npm's error; only the item the cancel stopped reads Cancelled."""
    x = TEXTS[locale]
    d, opened = start(env, locale=locale)
    window = XWindow(env)
    for agent in ("claude", "codex"):
        check_equal(d.run("return document.querySelector(`[data-agent=\"${arguments[0]}\"]`)"
                          ".getAttribute('aria-pressed')", agent), "true", f"{agent} chosen")
    click_css(d, "[data-action=primary]")
    wait_primary(d, x["install"])
    for agent in ("claude", "codex"):
        wait_row(d, f"agents.{agent}.cli", status="missing", badge=x["missing"])
    open(os.path.join(env.work, "npm-fails-first"), "w").close()
    click_css(d, "[data-action=primary]")
    wait_until(lambda: os.path.exists(os.path.join(env.work, "npm-child.pid")), what="the second npm running")
    args = open(os.path.join(env.work, "npm-args")).read().splitlines()
    check_equal(len(args), 2, f"npm runs ({args!r})")
    first, second = ("codex", "claude") if "@openai/codex" in args[0] else ("claude", "codex")
    failed = f"npm install -g {PACKAGES[first][0]}@latest failed: "
    wait_row(d, f"agents.{first}.cli", lambda row: row["line"].startswith(failed), status="error", badge=x["error"])
    wait_row(d, f"agents.{second}.cli", status="running", badge=x["installing_badge"])
    cancel = "[data-slot=wizard-footer] > div:last-child > button:not([data-action])"
    check_equal(d.run("return document.querySelector(arguments[0]).textContent", cancel), x["cancel"], "Cancel")
    window.click(d, cancel)
    wait_until(lambda: headline(d) == x["cancelled"], timeout=30,
               what=lambda: f"the cancelled run's end ({headline(d)!r})")
    row = wait_row(d, f"agents.{first}.cli", status="error", badge=x["error"])
    check_equal(row["line"].startswith(failed), True, f"the failed row's own error ({row['line']!r})")
    wait_row(d, f"agents.{second}.cli", status="skipped", badge=x["skipped"], line=CANCELLED_LINE)
    save_screenshot(d, artifacts, f"wizard-own-failure-1-cancelled-{locale}.png")


SCENARIOS = {
    "install": (scenario_install, {}),
    "cancel": (scenario_cancel, {}),
    "reach": (scenario_reach, {"window_manager": True, "watcher": True}),
    "no_node": (scenario_no_node, {}),
    "registry": (scenario_registry, {}),
    "hands": (scenario_hands, {}),
    "result": (scenario_result, {}),
    "states": (scenario_states, {}),
    "own_failure": (scenario_own_failure, {}),
    "quit": (scenario_quit, {"window_manager": True, "watcher": True}),
    "terminate": (scenario_terminate, {}),
    "ordinary_user": (scenario_ordinary_user, {"user": harness.ORDINARY_USER}),
    "ordinary_user_private_group": (scenario_ordinary_user, {"user": harness.PRIVATE_GROUP_USER}),
    "link": (scenario_link, {}),
    "texts": (scenario_texts, {}),
    "min_size": (scenario_min_size, {"window_manager": True}),
    # Twice the pixels: a screen large enough for the window at its size.
    "texts_scaled": (scenario_texts_scaled, {"screen": "2400x1600x24"}),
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
