#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and AddressSanitizer, then
# runs each for a chosen number of minutes, a few at a time under nice.
#
#   bash scripts/fuzz.sh                     # every target, 5 minutes each, 3 at once
#   bash scripts/fuzz.sh -m 30 -j 2 record_json registry_reply
#   bash scripts/fuzz.sh -m 10 --merge       # then fold new coverage into fuzz/corpus
#
# Options: -m/--minutes N (per target), -j/--jobs N (targets at once),
# --merge (add the inputs that reach new code to the corpus kept in the tree),
# --list (print the target names). The build folder is build-fuzz (or
# KORVANE_FUZZ_BUILD_DIR). Each target's working corpus starts from its corpus
# in the tree and grows in <build>/fuzz-work/<target>; crashes, leaks and
# time-outs are written to <build>/fuzz-findings/<target>/ and its log to
# <build>/fuzz-logs/<target>.log. The script exits non-zero when a target
# found something.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KORVANE_FUZZ_BUILD_DIR:-$here/build-fuzz}"

# The targets are the ones fuzz/CMakeLists.txt lists, core first, then desktop.
mapfile -t targets_all < <(sed -nE 's/^set\(KORVANE_FUZZ_(CORE|DESKTOP)_TARGETS (.*)\)$/\2/p' \
  "$here/fuzz/CMakeLists.txt" | tr ' ' '\n')
[ "${#targets_all[@]}" -gt 0 ] || { echo "fuzz.sh: no targets found in fuzz/CMakeLists.txt" >&2; exit 1; }
minutes=5
jobs=3
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -m|--minutes) minutes="$2"; shift 2 ;;
    -j|--jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    --list) printf '%s\n' "${targets_all[@]}"; exit 0 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p;}' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ "${#targets[@]}" -gt 0 ] || targets=("${targets_all[@]}")
for t in "${targets[@]}"; do
  [ -d "$here/fuzz/corpus/$t" ] || { echo "fuzz.sh: no target $t (see --list)" >&2; exit 2; }
done
case "$minutes" in ''|*[!0-9]*) echo "fuzz.sh: minutes must be a whole number" >&2; exit 2 ;; esac
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz.sh: jobs must be a positive whole number" >&2; exit 2 ;; esac

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (apt-get install clang libclang-rt-dev)" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
programs=()
for t in "${targets[@]}"; do programs+=("fuzz_$t"); done
nice cmake --build "$build" --parallel "$jobs" --target "${programs[@]}"

run_one() {
  local t="$1"
  local work="$build/fuzz-work/$t" findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings" "$build/fuzz-logs"
  # The corpus in the tree is read, never written; new inputs go to $work.
  nice -n 10 "$build/fuzz/fuzz_$t" "$work" "$here/fuzz/corpus/$t" \
    -max_total_time=$((minutes * 60)) -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$build/fuzz-logs/$t.log" 2>&1 || true
  if [ "$merge" = 1 ]; then
    nice -n 10 "$build/fuzz/fuzz_$t" -merge=1 -max_len=16384 -timeout=10 \
      "$here/fuzz/corpus/$t" "$work" >>"$build/fuzz-logs/$t.log" 2>&1 || true
  fi
}

echo "running ${#targets[@]} target(s), $minutes minute(s) each, $jobs at once"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

found=0
printf '%-20s %14s %8s %9s\n' target inputs-run corpus findings
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')"
  corpus="$(find "$build/fuzz-work/$t" -type f | wc -l)"
  n="$(find "$build/fuzz-findings/$t" -type f | wc -l)"
  printf '%-20s %14s %8s %9s\n' "$t" "${runs:-?}" "$corpus" "$n"
  [ "$n" -eq 0 ] || found=1
done
if [ "$found" = 1 ]; then
  echo "findings under $build/fuzz-findings; replay one with: $build/fuzz/fuzz_<target> <file>" >&2
  exit 1
fi
