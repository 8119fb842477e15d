#!/usr/bin/env bash
# Installs every dependency, builds everything and runs every test
# (C++ unit and integration tests, plain and sanitized, front-end tests and
# the end-to-end tests of the real window under Xvfb) through one ctest run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVANE_BUILD_DIR:-$here/build}"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
