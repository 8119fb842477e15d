#!/bin/sh
# Finds Node.js on PATH, reads its version and compares it with
# STARTKIT_MIN_VERSION. Prints one JSON line on standard output:
#   {"status":"ok"|"outdated"|"missing"|"broken", ...}
# Everything else this script might print goes to standard error.

program="${STARTKIT_PROGRAM:-node}"
version_arg="${STARTKIT_VERSION_ARG:---version}"
min_version="${STARTKIT_MIN_VERSION:-}"

# Escapes a text for use inside a JSON string; control characters are dropped.
json_escape() {
  printf '%s' "$1" | tr -d '\000-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

# Prints the answer line. $1 status, $2 message, $3 version, $4 path.
answer() {
  line="{\"status\":\"$1\",\"message\":\"$(json_escape "$2")\""
  if [ -n "$3" ]; then line="$line,\"version\":\"$(json_escape "$3")\""; fi
  if [ -n "$4" ]; then line="$line,\"path\":\"$(json_escape "$4")\""; fi
  if [ "$1" != ok ] && [ "${STARTKIT_CAN_INSTALL:-false}" = true ]; then
    line="$line,\"actions\":[\"install\"]"
  fi
  printf '%s}\n' "$line"
}

# Prints the numeric part ($2: 1 major, 2 minor, 3 patch) of a version such
# as "v22.1.0" or "22.1.0-nightly"; a missing part is 0.
version_part() {
  printf '%s' "$1" | sed -e 's/^[vV]//' -e 's/[-+].*$//' | awk -F. -v n="$2" '{
    v = $n; sub(/[^0-9].*$/, "", v); if (v == "") v = 0; print v + 0 }'
}

# Succeeds when version $1 is older than version $2.
version_older() {
  for n in 1 2 3; do
    a=$(version_part "$1" "$n")
    b=$(version_part "$2" "$n")
    if [ "$a" -lt "$b" ]; then return 0; fi
    if [ "$a" -gt "$b" ]; then return 1; fi
  done
  return 1
}

# Prints the first executable file named $1 in an absolute PATH entry. Empty
# and relative entries are skipped: they name the working directory, and a
# program there must not hide the real one later on PATH. A name holding a
# "/" is taken as it is when it is an absolute path.
find_program() {
  case "$1" in
    /*)
      if [ -f "$1" ] && [ -x "$1" ]; then printf '%s\n' "$1"; return 0; fi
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
      printf '%s\n' "$entry/$name"
      return 0
    fi
  done
  return 1
}

if ! path=$(find_program "$program"); then
  answer missing "没有找到 Node.js" "" ""
  exit 0
fi

raw=$("$path" "$version_arg" 2>/dev/null)
status=$?
version=$(printf '%s\n' "$raw" | sed -n 's/^[[:space:]]*[vV]\{0,1\}\([0-9][0-9]*\(\.[0-9][0-9]*\)*\).*$/\1/p' | head -n 1)
if [ "$status" -ne 0 ] || [ -z "$version" ]; then
  answer broken "Node.js 无法运行或没有报告版本" "" "$path"
  exit 0
fi

if [ -n "$min_version" ] && version_older "$version" "$min_version"; then
  answer outdated "Node.js $version 太旧，需要 $min_version 或更新版本" "$version" "$path"
  exit 0
fi

answer ok "Node.js $version" "$version" "$path"
