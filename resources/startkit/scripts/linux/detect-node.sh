#!/bin/sh
# Finds Node.js on PATH, reads its version and compares it with
# STARTKIT_MIN_VERSION. Prints one JSON line on standard output:
#   {"status":"ok"|"outdated"|"missing"|"broken", ...}
# Everything else this script might print goes to standard error.
#
# Apart from the version probe and its private folder, everything happens in
# the shell itself: the scan runs this script for every check, and tools such
# as sed or awk would cost a process each.

program="${STARTKIT_PROGRAM:-node}"
version_arg="${STARTKIT_VERSION_ARG:---version}"
min_version="${STARTKIT_MIN_VERSION:-}"

# How long the version probe may take. A Node.js that does not answer by
# then counts as broken: it must not hold the scan, nor an install run.
probe_secs=5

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

# Sets $probe_dir to a new folder of this user's alone (mode 0700, a name no
# one else can guess), in the Startkit's cache folder, else in TMPDIR or
# /tmp, holding the lifeline FIFO of the probe (below). Fails when none can
# be made.
make_probe_dir() {
  for base in "${STARTKIT_CACHE_DIR:-}" "${TMPDIR:-}" /tmp; do
    case $base in
      /*) ;;
      *) continue ;;
    esac
    probe_dir=$(mktemp -d "$base/detect-node.XXXXXX" 2>/dev/null) || continue
    if mkfifo "$probe_dir/lifeline" 2>/dev/null; then return 0; fi
    rm -rf "$probe_dir"
  done
  return 1
}

# Runs the version probe; sets $status to its exit status and $timed_out to
# whether the bound ended it, its output being in $probe_dir/out.
#
# The output goes to a file, never through a pipe: something the probe
# leaves behind in a session of its own (out of reach of any signal to a
# process group) could hold a pipe open for as long as it likes, and reading
# the pipe to its end would wait for it.
#
# timeout (coreutils) runs the probe in a process group of its own and at the
# bound kills that whole group, so nothing the probe started there outlives
# it. A stop of this script (the runner kills this script's process group)
# does not reach that group by itself; the lifeline carries it over: a FIFO
# that this script alone holds open for writing, and a watcher in the
# probe's group that waits on it. The script writes a line when the probe is
# over; should the script end before that (killed), the FIFO closes without
# one and the watcher kills the probe's group (and removes the private
# folder, which the script no longer can).
#
# Without timeout the probe runs unbounded, in this script's process group,
# where a stop of the script reaches it.
run_probe() {
  timed_out=false
  if ! command -v timeout >/dev/null 2>&1; then
    "$path" "$version_arg" >"$probe_dir/out" 2>/dev/null </dev/null
    status=$?
    return 0
  fi
  exec 3<>"$probe_dir/lifeline"
  # The probe's shell: $PPID is timeout, whose pid names the group. It opens
  # the lifeline before the probe starts, so that the script cannot have
  # written its line (or ended) before the watcher holds the FIFO.
  # shellcheck disable=SC2016 # expanded by the probe's shell
  timeout -s KILL "$probe_secs" /bin/sh -c '
    exec 4<"$1"
    {
      if ! read -r _ <&4; then
        rm -rf "$2"
        kill -s KILL -- "-$PPID"
      fi
    } </dev/null >/dev/null 2>&1 &
    shift 2
    exec "$@" 4<&-
  ' detect-node-probe "$probe_dir/lifeline" "$probe_dir" "$path" "$version_arg" \
    >"$probe_dir/out" 2>/dev/null </dev/null 3>&-
  status=$?
  # 137: timeout killed itself with its group; 124: its child ended by the
  # kill first.
  if [ "$status" -eq 137 ] || [ "$status" -eq 124 ]; then timed_out=true; fi
  echo >&3
  exec 3>&-
}

if ! make_probe_dir; then
  answer error "无法检测 Node.js：没有可以写入的临时文件夹" "" "$path"
  exit 0
fi
run_probe
first_version <"$probe_dir/out"
rm -rf "$probe_dir"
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
