#!/usr/bin/env bash
# A click while a load nobody wants any more still finishes its last steps
# (key and tempo of a 10-minute MP3), on few CPUs: the seconds from the click
# until the clicked file's track (a 3-s WAV) has arrived, for two builds
# (bench/stale_click, the loads as the UI starts them). Each run is a fresh
# process that clicks at 0, 100, 200, 400 and 800 ms after the long file's
# track arrived, and once more each with nothing under way (the reference,
# `fresh`). Builds alternate (A B, B A, ...); printed per CPU set: the
# medians and ranges over all clicks of each build, the median of the
# per-pair ratios of the runs' medians NEW / BASE, the CPU seconds over the
# clicks beside the wall seconds, and the milliseconds the clicking thread
# spent handing the load over; the load average before and after.
# Both builds need the target stale_click (bench/stale_click.cpp builds
# against older trees as it is).
# Usage: [CPUSETS="0 0,1"] bench/stale_click.sh BASE_BUILD NEW_BUILD [PAIRS]
set -euo pipefail
BASE=$(cd "${1:?base build dir}" && pwd)
NEW=$(cd "${2:?new build dir}" && pwd)
PAIRS=${3:-9}
CPUSETS=${CPUSETS:-0 0,1}
for b in "$BASE" "$NEW"; do
  [[ -x "$b/stale_click" ]] || { echo "missing $b/stale_click (build the target stale_click)" >&2; exit 1; }
done
command -v ffmpeg > /dev/null || { echo "needs ffmpeg" >&2; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3" \
  -af "volume=0.5+0.5*sin(2*PI*t/7):eval=frame" -ac 2 -c:a libmp3lame -b:a 256k "$TMP/long.mp3"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=3" -ac 2 -ar 44100 "$TMP/short.wav"
DELAYS=(0 100 200 400 800)

stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f .. %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One run: "wall cpu handover" lines, one per click.
run() {
  local build=$1 cpus=$2
  shift 2
  taskset -c "$cpus" "$build/stale_click" "$TMP/long.mp3" "$TMP/short.wav" "$@" | awk '{print $2, $3, $4}'
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(loadavg)"
for cpus in $CPUSETS; do
  : > "$TMP/base" && : > "$TMP/new" && : > "$TMP/base_fresh" && : > "$TMP/new_fresh" && : > "$TMP/ratios"
  for ((i = 0; i < PAIRS; i++)); do
    order=("$BASE" "$NEW")
    ((i % 2 == 1)) && order=("$NEW" "$BASE")
    for b in "${order[@]}"; do
      side=new
      [[ $b == "$BASE" ]] && side=base
      run "$b" "$cpus" "${DELAYS[@]}" > "$TMP/one"
      cat "$TMP/one" >> "$TMP/$side"
      awk '{print $1}' "$TMP/one" | median > "$TMP/${side}_median"
      run "$b" "$cpus" fresh "${DELAYS[@]}" >> "$TMP/${side}_fresh"
    done
    echo "$(cat "$TMP/new_median") / $(cat "$TMP/base_median")" | bc -l >> "$TMP/ratios"
    echo "pair $((i + 1)): click median base $(cat "$TMP/base_median") s, new $(cat "$TMP/new_median") s (load $(loadavg))"
  done
  echo "CPUs $cpus, click after a stale load (${#DELAYS[@]} clicks per run, $PAIRS pairs):"
  for side in base new; do
    echo "  $side wall s $(awk '{print $1}' "$TMP/$side" | stats)   CPU s $(awk '{print $2}' "$TMP/$side" | stats)" \
      "  hand-over ms $(awk '{print $3 * 1000}' "$TMP/$side" | stats)"
  done
  echo "  new/base (median of the per-pair ratios of the runs' medians) $(stats < "$TMP/ratios")"
  echo "  fresh click, nothing else under way:"
  for side in base new; do
    echo "  $side wall s $(awk '{print $1}' "$TMP/${side}_fresh" | stats)" \
      "  CPU s $(awk '{print $2}' "$TMP/${side}_fresh" | stats)" \
      "  hand-over ms $(awk '{print $3 * 1000}' "$TMP/${side}_fresh" | stats)"
  done
done
echo "load average after: $(loadavg)"
