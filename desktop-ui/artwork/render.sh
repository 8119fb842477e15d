#!/usr/bin/env bash
# Renders the raster images of the front end and the program's icons from the
# SVG drawings in this folder, with headless Chromium (Debian package
# `chromium`); the front end's images are then stored as palette PNGs. Not part of the build: run it after changing a drawing and
# commit the results.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui="$here/.."
icons="$ui/../desktop/icons"
mkdir -p "$icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# render <svg> <size> <out.png>
render() {
  local svg="$1" size="$2" out="$3"
  cat >"$work/page.html" <<HTML
<!doctype html><html><body style="margin:0;background:transparent">
<img src="file://$here/$svg" width="$size" height="$size" style="display:block">
</body></html>
HTML
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --hide-scrollbars \
    --user-data-dir="$work/profile" --force-device-scale-factor=1 \
    --default-background-color=00000000 --window-size="$size,$size" \
    --screenshot="$out" "file://$work/page.html" >/dev/null 2>&1
}

# quantize <png> <colours>: stores a rendered image as a palette PNG (Debian
# packages `pngquant` and `optipng`), a few KiB instead of tens.
quantize() {
  pngquant --speed 1 --strip --nofs --force --output "$1" "$2" "$1"
  optipng -quiet -o7 -strip all "$1"
}

render cli-codex-desktop.svg 256 "$ui/public/brand/cli-codex-desktop.png"
quantize "$ui/public/brand/cli-codex-desktop.png" 128
render relay-logo.svg 400 "$ui/src/assets/relay-logo.png"
quantize "$ui/src/assets/relay-logo.png" 20
render korvane-mark.svg 32 "$icons/32x32.png"
render korvane-mark.svg 128 "$icons/128x128.png"
render korvane-mark.svg 256 "$icons/128x128@2x.png"
render korvane-mark.svg 512 "$work/512.png"
cp "$here/korvane-mark.svg" "$here/cli-claude.svg" "$here/cli-openai.svg" "$ui/public/brand/"
python3 "$here/pack_icons.py" "$icons" "$work/512.png"
