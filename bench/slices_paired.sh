#!/usr/bin/env bash
# Exporting 64 half-second slices (bench/slice_export.cpp) with this build
# against an older one, in alternating runs (A B, then B A, ...): the median
# and range of the per-pair ratios NEW / BASE of the wall time of one
# export, with the median wall and CPU seconds of both and the load average
# before and after.
#
# The older tree needs only its own build of load_steps (for its compile
# and link commands); slice_export is compiled against its libraries here,
# in its build folder, and nothing in its tree is changed.
# Usage: bench/slices_paired.sh BASE_SRC BASE_BUILD NEW_BUILD [PAIRS] [RUNS]
set -euo pipefail
BASE_SRC=$(realpath "${1:?source tree of the base}")
BASE=$(realpath "${2:?build folder of the base}")
NEW=$(realpath "${3:?build folder of this tree}")
PAIRS=${4:-11}
RUNS=${5:-5}
HERE=$(cd "$(dirname "$0")" && pwd)

# slice_export in the base: load_steps' own commands, with this source.
ninja -C "$BASE" load_steps >/dev/null
compile=$(ninja -C "$BASE" -t commands load_steps | grep -F 'bench/load_steps.cpp' | grep -F ' -c ' | tail -n1)
link=$(ninja -C "$BASE" -t commands load_steps | grep -F -- '-o load_steps' | tail -n1)
obj="$BASE/slice_export.o"
# The compile command names its object and dependency file: both redirected.
(cd "$BASE" && eval "$(echo "$compile" | sed -e "s#[^ ]*bench/load_steps.cpp\$#$HERE/slice_export.cpp#" \
  -e "s#-o [^ ]*load_steps.cpp.o#-o $obj#" -e "s#-MF [^ ]*#-MF $BASE/slice_export.d#" \
  -e "s#-MT [^ ]*#-MT $obj#" -e 's#^: && ##' -e 's# && :$##')")
(cd "$BASE" && eval "$(echo "$link" | sed -e "s#[^ ]*load_steps.cpp.o#$obj#" -e "s#-o load_steps#-o slice_export#" \
  -e 's#^: && ##' -e 's# && :$##')")
ninja -C "$NEW" slice_export >/dev/null

run() { "$1/slice_export" "$RUNS"; }  # prints "wall cpu"
stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f … %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -g | awk '{a[NR]=$1} END {printf "%.4f", a[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=() bw=() nw=() bc=() nc=()
for ((i = 0; i < PAIRS; i++)); do
  if ((i % 2 == 0)); then b=$(run "$BASE"); n=$(run "$NEW"); else n=$(run "$NEW"); b=$(run "$BASE"); fi
  bw+=("${b% *}") nw+=("${n% *}") bc+=("${b#* }") nc+=("${n#* }")
  ratios+=("$(echo "${n% *} / ${b% *}" | bc -l)")
  echo "pair $((i + 1)): base ${b% *} s (cpu ${b#* }), new ${n% *} s (cpu ${n#* })"
done
printf "64 slices: new/base %s   wall base %s s new %s s   cpu base %s s new %s s\n" \
  "$(printf '%s\n' "${ratios[@]}" | stats)" "$(printf '%s\n' "${bw[@]}" | median)" \
  "$(printf '%s\n' "${nw[@]}" | median)" "$(printf '%s\n' "${bc[@]}" | median)" "$(printf '%s\n' "${nc[@]}" | median)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
