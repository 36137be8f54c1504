#!/usr/bin/env bash
# What a user waits for in the real window, two builds against each other in
# alternating runs (A B, then B A, ...) on a virtual display of their own
# with a window manager (openbox), measured by bench/window_waits.cpp (built
# in NEW):
#   close   another process holds the settings lock; looping is turned on,
#           then the window is closed with its frame's message: the time
#           from the close to the window leaving the screen, the time until
#           the process ended, its CPU seconds;
#   slices  "Export slices (64)" with every flush in the export folder taking
#           2 s: the window's longest stall during the export and its part on
#           the UI thread's own account (without the time the thread stood
#           ready while other processes ran), the same over as long a stretch
#           of the idle window before it, the CPU seconds of the UI thread
#           during the export and of the whole process.
# Printed: every pair, then the medians and ranges of both builds, with the
# load average before and after.
# Needs Xvfb, openbox, xdotool, python3 and ffmpeg.
# Usage: bench/window_waits.sh BASE_BUILD NEW_BUILD [PAIRS] [MODES]
# MODES: "close slices" (default), or one of them.
set -euo pipefail
BASE=$(cd "${1:?base build dir}" && pwd)
NEW=$(cd "${2:?new build dir}" && pwd)
PAIRS=${3:-9}
MODES=${4:-close slices}
HERE=$(cd "$(dirname "$0")" && pwd)
for b in "$BASE" "$NEW"; do
  [[ -x "$b/quillendrift" ]] || { echo "missing $b/quillendrift" >&2; exit 1; }
done
TOOL="$NEW/window_waits"
SHIM=$(find "$NEW" -name 'libqd_test_fs_shim.so' | head -n1)
[[ -x "$TOOL" && -n "$SHIM" ]] || { echo "build window_waits and qd_test_fs_shim in $NEW first" >&2; exit 1; }
for prog in Xvfb openbox xdotool python3 ffmpeg; do
  command -v "$prog" > /dev/null || { echo "needs $prog" >&2; exit 1; }
done
if [[ -z "${WINDOW_WAITS_DISPLAY:-}" ]]; then
  export WINDOW_WAITS_DISPLAY=1
  OWN_DISPLAY_SCREEN=1920x1080x24 OWN_DISPLAY_WM=openbox \
    exec "$HERE/../tests/support/own_display.sh" "$0" "$BASE" "$NEW" "$PAIRS" "$MODES"
fi
export SDL_AUDIODRIVER=dummy

one() {  # mode, build: one line of numbers
  if [[ $1 == close ]]; then "$TOOL" close "$2/quillendrift"; else "$TOOL" slices "$2/quillendrift" "$SHIM"; fi
}
# Median and range of column $1 of the lines on standard input.
col() { awk -v c="$1" '{print $c}' | sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f … %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $MODES; do
  b_lines=() n_lines=()
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2 == 0)); then b=$(one "$mode" "$BASE"); n=$(one "$mode" "$NEW"); else n=$(one "$mode" "$NEW"); b=$(one "$mode" "$BASE"); fi
    b_lines+=("$b") n_lines+=("$n")
    echo "$mode pair $((i + 1)): base $b | new $n"
  done
  if [[ $mode == close ]]; then
    names=("close → off the screen, ms" "close → process ended, s" "CPU s of the process")
  else
    names=("longest stall during the export, ms" "  its part on the UI thread's own account, ms"
           "longest stall of the idle window, ms" "  its part on the UI thread's own account, ms"
           "CPU s of the UI thread during the export" "CPU s of the process")
  fi
  for ((c = 1; c <= ${#names[@]}; c++)); do
    printf "%-8s %-42s base %s   new %s\n" "$mode" "${names[c - 1]}" \
      "$(printf '%s\n' "${b_lines[@]}" | col "$c")" "$(printf '%s\n' "${n_lines[@]}" | col "$c")"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
