#!/usr/bin/env bash
# Peak memory of holding the Down key over a folder of ten 10-minute files
# (ten steps 50 ms apart, background analysis on) against the peak of one
# load of such a file, in alternating pairs (median and range of the
# per-pair ratios), for each of WAV, MP3, FLAC and Ogg Vorbis: the
# compressed formats decode in ranges on several threads, WAV does not.
# Target: at most 2.
# Usage: bench/load_steps.sh BUILD_DIR [PAIRS] [DIR]
# DIR (optional) is a folder of audio files to use instead of the generated
# ones; it must hold at least ten files.
set -euo pipefail
BUILD=${1:?build dir}
PAIRS=${2:-9}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DIRS=()
if [[ -n "${3:-}" ]]; then
  DIRS=("$3")
else
  # Two different songs per format, each copied five times: the copies
  # decode alike, but each is a file of its own.
  for fmt in wav:pcm_s16le mp3:libmp3lame flac:flac ogg:libvorbis; do
    ext=${fmt%%:*}
    mkdir -p "$TMP/$ext"
    for s in 0 1; do
      ffmpeg -nostdin -v error -y -f lavfi \
        -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3:seed=$((s + 1))" \
        -af "volume=0.5+0.5*sin(2*PI*t/7):eval=frame" -ac 2 -c:a "${fmt#*:}" "$TMP/src$s.$ext"
    done
    for i in 0 1 2 3 4 5 6 7 8 9; do cp "$TMP/src$((i % 2)).$ext" "$TMP/$ext/track$i.$ext"; done
    rm -f "$TMP"/src?."$ext"
    DIRS+=("$TMP/$ext")
  done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for DIR in "${DIRS[@]}"; do
  echo "== $(basename "$DIR")"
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
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
