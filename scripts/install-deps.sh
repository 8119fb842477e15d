#!/usr/bin/env bash
# Installs every system package the build, the program and the tests need,
# then the front end's npm packages. Safe to run again: apt skips what is
# already there and `npm ci` only runs when the lock file changed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libtomlplusplus-dev libboost1.81-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev ca-certificates libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # tests (zsh: the shell-profile tests start real zsh login shells)
  googletest libgtest-dev libgmock-dev shellcheck lsof procps python3 zsh
  xvfb xauth dbus-daemon dbus-x11 openbox webkit2gtk-driver x11-utils imagemagick wmctrl python3-gi
  # a stand-in X system tray in the end-to-end tests
  gir1.2-gtk-3.0
  # the page's data as earlier builds had WebKit keep it, written by WebKit itself in the end-to-end tests
  gir1.2-webkit2-4.1
  # real pointer presses in the end-to-end tests (a double-click at a human pace)
  xdotool
  # the system URL opener
  xdg-utils
  # Chinese glyphs for the page's screenshots in Simplified Chinese
  fonts-noto-cjk
  # front end
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian 12's own nodejs (18.20) and npm (9.2) are enough for the front end.
# They may also come from outside Debian's packages (a newer Node.js from
# another source): a working node and npm on PATH are then used as they are.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end packages, locked by package-lock.json. Every locked package runs
# on Node.js 18.18 or newer (ESLint's floor), which Debian 12's 18.20 meets.
if [ -f "$here/desktop-ui/package-lock.json" ]; then
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a === 18 && b >= 18) ? 0 : 1)'; then
    echo "install-deps: the web front end needs Node.js 18.18 or newer, found $(node --version)" >&2
    exit 1
  fi
  stamp="$here/desktop-ui/node_modules/.korvane-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$stamp" "$here/desktop-ui/package-lock.json"; then
    (cd "$here/desktop-ui" && npm ci --no-audit --no-fund)
    cp "$here/desktop-ui/package-lock.json" "$stamp"
  fi
fi
