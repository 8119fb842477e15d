#!/usr/bin/env bash
# Installs every dependency, builds the program and starts it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVANE_BUILD_DIR:-$here/build}"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DKORVANE_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)" --target korvane-desktop
exec "$build/desktop/korvane-desktop"
