# Shared by the bench scripts (sourced, not run): generated levels compiled
# up to the lighting stage.
#
# split_size_arg SIZE[:SLABS]
#   sets n and slabs (1 when no slab count is given) from a size argument.
split_size_arg() {
  n=${1%%:*}
  slabs=1
  [[ $1 == *:* ]] && slabs=${1#*:}
  return 0
}

# compile_grid_level DIR MAP ROWS COLS [SLABS]
#   writes DIR/MAP.map from genmap.py and runs kzcsg, kzbsp and kzvis on it
#   in DIR (with $bin's tools); prints which tool failed and returns 1 if
#   one did. The caller's working directory is left at DIR.
compile_grid_level() {
  local dir=$1 map=$2 rows=$3 cols=$4 slabs=${5:-1} tool
  python3 "$here/genmap.py" --rows "$rows" --cols "$cols" --slabs "$slabs" -o "$dir/$map.map" >/dev/null 2>&1
  cd "$dir" || return 1
  for tool in kzcsg kzbsp kzvis; do
    "$bin/$tool" -nolog "$map" >/dev/null 2>&1 || { echo "$map: $tool failed"; return 1; }
  done
}
