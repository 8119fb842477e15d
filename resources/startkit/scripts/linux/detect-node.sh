#!/bin/sh
# Finds Node.js on PATH, reads its version and compares it with
# STARTKIT_MIN_VERSION. Prints one JSON line on standard output:
#   {"status":"ok"|"outdated"|"missing"|"broken"|"error", ...}
# ("error": no file could be made for the version probe's output).
# Everything else this script might print goes to standard error.
#
# The scan runs this script for every check, so it starts few processes: the
# version probe (under timeout), and mktemp and rm for the file that takes
# the probe's output. Versions are read and compared in the shell itself.

program="${STARTKIT_PROGRAM:-node}"
version_arg="${STARTKIT_VERSION_ARG:---version}"
min_version="${STARTKIT_MIN_VERSION:-}"

# How long the version probe may take. A Node.js that does not answer by
# then counts as broken: it must not hold the scan, nor an install run.
probe_secs=5

# How much the probe may write, in blocks of 512 bytes (of 1024 bytes where
# sh is bash outside its POSIX mode): a version line needs a few dozen bytes.
probe_blocks=4

# Sets $escaped to $1 made fit for use inside a JSON string: backslashes and
# double quotes escaped, control characters dropped.
json_escape() {
  rest=$1
  escaped=
  while [ -n "$rest" ]; do
    plain=${rest%%[\"\\[:cntrl:]]*}
    escaped=$escaped$plain
    rest=${rest#"$plain"}
    [ -n "$rest" ] || break
    char=${rest%"${rest#?}"}
    rest=${rest#?}
    case $char in
      \\) escaped="$escaped\\\\" ;;
      \") escaped="$escaped\\\"" ;;
      *) ;;  # a control character
    esac
  done
}

# Prints the answer line. $1 status, $2 message, $3 version, $4 path.
answer() {
  json_escape "$2"
  line="{\"status\":\"$1\",\"message\":\"$escaped\""
  if [ -n "$3" ]; then json_escape "$3"; line="$line,\"version\":\"$escaped\""; fi
  if [ -n "$4" ]; then json_escape "$4"; line="$line,\"path\":\"$escaped\""; fi
  if [ "$1" != ok ] && [ "${STARTKIT_CAN_INSTALL:-false}" = true ]; then
    line="$line,\"actions\":[\"install\"]"
  fi
  printf '%s}\n' "$line"
}

# Sets $version to the version number of the first line of standard input
# that has one: after leading blanks and an optional "v", a run of digits and
# the ".digits" groups that follow it ("v22.1.0-nightly" gives "22.1.0").
# Empty when none of the first 100 lines has one.
first_version() {
  version=
  lines=0
  while [ "$lines" -lt 100 ]; do
    lines=$((lines + 1))
    # A last line without a line break counts too.
    IFS= read -r text || [ -n "$text" ] || return 0
    text=${text#"${text%%[![:space:]]*}"}
    text=${text#[vV]}
    digits=${text%%[!0-9]*}
    [ -n "$digits" ] || continue
    version=$digits
    rest=${text#"$digits"}
    while :; do
      case $rest in
        .[0-9]*) ;;
        *) break ;;
      esac
      rest=${rest#.}
      digits=${rest%%[!0-9]*}
      version=$version.$digits
      rest=${rest#"$digits"}
    done
    return 0
  done
}

# Sets $part to the numeric part ($2: 1 major, 2 minor, 3 patch) of a
# version such as "v22.1.0" or "22.1.0-nightly", without leading zeros. A
# part that is missing or does not begin with a digit is 0; what follows its
# digits is ignored.
version_part() {
  rest=${1#[vV]}
  rest=${rest%%[-+]*}
  field=$2
  while [ "$field" -gt 1 ]; do
    case $rest in
      *.*) rest=${rest#*.} ;;
      *) rest= ;;
    esac
    field=$((field - 1))
  done
  part=${rest%%.*}
  part=${part%%[!0-9]*}
  while :; do
    case $part in
      0?*) part=${part#0} ;;
      *) break ;;
    esac
  done
  [ -n "$part" ] || part=0
}

# Succeeds when number $1 is smaller than number $2 (digits without leading
# zeros, of any length: compared as text, never as a shell number).
number_less() {
  if [ "${#1}" -ne "${#2}" ]; then
    [ "${#1}" -lt "${#2}" ]
    return
  fi
  left=$1
  right=$2
  while [ -n "$left" ]; do
    left_digit=${left%"${left#?}"}
    right_digit=${right%"${right#?}"}
    if [ "$left_digit" != "$right_digit" ]; then
      [ "$left_digit" -lt "$right_digit" ]
      return
    fi
    left=${left#?}
    right=${right#?}
  done
  return 1
}

# Succeeds when version $1 is older than version $2.
version_older() {
  for n in 1 2 3; do
    version_part "$1" "$n"
    older_a=$part
    version_part "$2" "$n"
    older_b=$part
    if [ "$older_a" != "$older_b" ]; then
      number_less "$older_a" "$older_b"
      return
    fi
  done
  return 1
}

# Sets $path to the first executable file named $1 in an absolute PATH
# entry. Empty and relative entries are skipped: they name the working
# directory, and a program there must not hide the real one later on PATH. A
# name holding a "/" is taken as it is when it is an absolute path.
find_program() {
  path=
  case "$1" in
    /*)
      if [ -f "$1" ] && [ -x "$1" ]; then path=$1; return 0; fi
      return 1
      ;;
    */*) return 1 ;;
  esac
  saved_ifs=$IFS
  IFS=:
  set -f
  # shellcheck disable=SC2086 # splitting PATH at ":" is the point
  set -- "$1" ${PATH-}
  set +f
  IFS=$saved_ifs
  name=$1
  shift
  for entry in "$@"; do
    case "$entry" in
      /*) ;;
      *) continue ;;
    esac
    if [ -f "$entry/$name" ] && [ -x "$entry/$name" ]; then
      path=$entry/$name
      return 0
    fi
  done
  return 1
}

if ! find_program "$program"; then
  answer missing "没有找到 Node.js" "" ""
  exit 0
fi

# Opens a new file of this user's alone (mode 0600, a name no one else can
# guess) in the Startkit's cache folder, else in TMPDIR or /tmp, on
# descriptor 3 for reading and 4 for writing, and removes its name at once:
# the probe's output lives only as long as something holds it open, and
# nothing of it is left on disk whatever ends this script. Fails when no
# such file can be made.
open_probe_output() {
  for base in "${STARTKIT_CACHE_DIR:-}" "${TMPDIR:-}" /tmp; do
    case $base in
      /*) ;;
      *) continue ;;
    esac
    file=$(mktemp "$base/detect-node.XXXXXX" 2>/dev/null) || continue
    # shellcheck disable=SC2094 # written by the probe, read once it is over
    exec 4>"$file" 3<"$file"
    rm -f -- "$file"
    return 0
  done
  return 1
}

# Runs the version probe; sets $status to its exit status and $timed_out to
# whether the time bound ended it, its output being on descriptor 3.
#
# The output goes to a file, never through a pipe: something the probe
# leaves behind in a session of its own (out of reach of any signal to a
# process group) could hold a pipe open for as long as it likes, and reading
# the pipe to its end would wait for it.
#
# What the probe may write is bounded (ulimit -f, which everything it starts
# inherits and cannot raise again): past the bound a write fails and the
# writer gets SIGXFSZ, so the file stays small and reading it takes no time.
# It dumps no core either. (The shell may say on standard error that the
# probe exceeded the file size limit.)
#
# The probe runs in this script's own process group, which the runner ends
# when the script ends or is stopped: nothing the probe started there
# outlives the script. timeout --foreground keeps it in that group and, at
# the bound, kills the probe, its own child (never a pid that may already be
# another's). Without timeout the probe runs unbounded in time; the runner's
# time limit still ends it with the script.
# shellcheck disable=SC3045 # ulimit -c: dash, bash, zsh and BusyBox have it
run_probe() {
  timed_out=false
  bounded=false
  set -- "$path" "$version_arg"
  if command -v timeout >/dev/null 2>&1; then
    bounded=true
    set -- timeout --foreground -s KILL "$probe_secs" "$@"
  fi
  (
    ulimit -c 0
    ulimit -f "$probe_blocks"
    exec "$@"
  ) >&4 2>/dev/null </dev/null 3<&- 4>&-
  status=$?
  exec 4>&-
  # 137: the bound killed the probe; 124: the probe ended by itself just as
  # the bound was reached.
  if [ "$bounded" = true ] && { [ "$status" -eq 137 ] || [ "$status" -eq 124 ]; }; then timed_out=true; fi
}

if ! open_probe_output; then
  answer error "无法检测 Node.js：没有可以写入的临时文件夹" "" "$path"
  exit 0
fi
run_probe
first_version <&3
exec 3<&-
if [ "$timed_out" = true ]; then
  answer broken "Node.js 在 $probe_secs 秒内没有回应版本查询" "" "$path"
  exit 0
fi
if [ "$status" -ne 0 ] || [ -z "$version" ]; then
  answer broken "Node.js 无法运行或没有报告版本" "" "$path"
  exit 0
fi

if [ -n "$min_version" ] && version_older "$version" "$min_version"; then
  answer outdated "Node.js $version 太旧，需要 $min_version 或更新版本" "$version" "$path"
  exit 0
fi

answer ok "Node.js $version" "$version" "$path"
