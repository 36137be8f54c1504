#!/usr/bin/env bash
# Decode + overview against `ffmpeg -threads 1 -v quiet -i FILE -f null -` on the same
# generated 5-minute 44.1 kHz stereo files, in alternating pairs (median of
# the per-pair ratios), and peak memory against the decoded size + 60 MB.
# Usage: bench/decode_vs_ffmpeg.sh BUILD_DIR [PAIRS]
set -euo pipefail
BUILD=${1:?build dir}
PAIRS=${2:-9}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
SRC=(-f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.3" -ac 2)
ffmpeg -nostdin -v error -y "${SRC[@]}" -c:a pcm_s16le "$TMP/t.wav"
ffmpeg -nostdin -v error -y "${SRC[@]}" -c:a flac -sample_fmt s16 "$TMP/t.flac"
ffmpeg -nostdin -v error -y "${SRC[@]}" -c:a libmp3lame -b:a 256k "$TMP/t.mp3"
ffmpeg -nostdin -v error -y "${SRC[@]}" -c:a libvorbis -q:a 5 "$TMP/t.ogg"
now() { date +%s.%N; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for ext in wav flac mp3 ogg; do
  f="$TMP/t.$ext"
  ratios=()
  mem=""
  for ((i = 0; i < PAIRS; i++)); do
    a=$(now); read -r _ rss size < <("$BUILD/decode_one" "$f"); b=$(now)
    ours=$(echo "$b - $a" | bc -l)
    a=$(now); ffmpeg -nostdin -threads 1 -v quiet -i "$f" -f null - ; b=$(now)
    theirs=$(echo "$b - $a" | bc -l)
    ratios+=("$(echo "$ours / $theirs" | bc -l)")
    mem=$(echo "$rss / ($size + 60000000)" | bc -l)
  done
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
  median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  low=$(echo "$sorted" | head -1)
  high=$(echo "$sorted" | tail -1)
  printf '%-5s time ratio (ours/ffmpeg, median of %d pairs): %.3f (%.3f … %.3f)   peak memory / (decoded + 60 MB): %.3f\n' \
    "$ext" "$PAIRS" "$median" "$low" "$high" "$mem"
done
