#!/usr/bin/env bash
# Peak memory of holding the Down key over a folder of ten 10-minute files
# (ten steps 50 ms apart, background analysis on) against the peak of one
# load of such a file, in alternating pairs (median and range of the
# per-pair ratios). Target: at most 2.
# Usage: bench/load_steps.sh BUILD_DIR [PAIRS] [DIR]
# DIR (optional) is a folder of audio files to use instead of the generated
# one; it must hold at least ten files.
set -euo pipefail
BUILD=${1:?build dir}
PAIRS=${2:-9}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DIR=${3:-}
if [[ -z "$DIR" ]]; then
  DIR="$TMP/files"
  mkdir -p "$DIR"
  for i in 0 1 2 3 4 5 6 7 8 9; do
    ffmpeg -nostdin -v error -y -f lavfi \
      -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3:seed=$((i + 1))" \
      -af "volume=0.5+0.5*sin(2*PI*t/7):eval=frame" -ac 2 -c:a pcm_s16le "$DIR/track$i.wav"
  done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for ((i = 0; i < PAIRS; i++)); do
  read -r one one_s < <("$BUILD/load_steps" one "$DIR")
  read -r steps steps_s < <("$BUILD/load_steps" steps "$DIR" 10 50)
  ratio=$(echo "$steps / $one" | bc -l)
  ratios+=("$ratio")
  printf 'pair %d: one load %.0f MiB (%.2f s), ten steps %.0f MiB (%.2f s), ratio %.3f\n' \
    "$i" "$(echo "$one / 1048576" | bc -l)" "$one_s" "$(echo "$steps / 1048576" | bc -l)" "$steps_s" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {printf "peak ratio (ten steps / one load), median of %d pairs: %.3f (range %.3f .. %.3f)\n", NR, a[int((NR+1)/2)], a[1], a[NR]}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
