;
path_dirs=$PATH:
while [ -n "$path_dirs" ]; do
  dir=${path_dirs%%:*}
  path_dirs=${path_dirs#*:}
  [ -n "$dir" ] || dir=.
  candidate="$dir/$name"
  if [ -x "$candidate" ] && [ ! -d "$candidate" ]; then
    printf '%s\n' "$candidate"
  fi
done
