;
printf '\0'
path_dirs=$PATH:
while [ -n "$path_dirs" ]; do
  dir=${path_dirs%%:*}
  path_dirs=${path_dirs#*:}
  [ -n "$dir" ] || dir=.
  candidate="$dir/$name"
  if [ -f "$candidate" ] && [ -x "$candidate" ]; then
    printf '%s\0' "$candidate"
  fi
done
