#!/usr/bin/env bash
# Against `ffmpeg -threads 1 -v quiet -i FILE -f null -` on the same generated
# 5-minute 44.1 kHz stereo files, in alternating runs (ours, then ffmpeg;
# median and range of the per-run ratios):
#   decode    decode + overview (decode_one, the whole process)
#   playable  the time until a loaded file can play: decode, overview,
#             loudness and tags, as the file loader does them before it hands
#             the track over (load_one, from the start of the load)
# and peak memory of the load against the decoded size + 60 MB. With LONG=1 a
# 2-hour 44.1 kHz stereo WAV is measured as well (1.3 GB on disk).
# Usage: [LONG=1] bench/decode_vs_ffmpeg.sh BUILD_DIR [PAIRS]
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
FILES=("$TMP/t.wav" "$TMP/t.flac" "$TMP/t.mp3" "$TMP/t.ogg")
if [[ "${LONG:-0}" == 1 ]]; then
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "anoisesrc=color=pink:sample_rate=44100:duration=7200:amplitude=0.3" -ac 2 \
    -c:a pcm_s16le "$TMP/2h.wav"
  FILES+=("$TMP/2h.wav")
fi
now() { date +%s.%N; }
stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f … %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in "${FILES[@]}"; do
  decode=()
  playable=()
  mem=""
  for ((i = 0; i < PAIRS; i++)); do
    a=$(now); "$BUILD/decode_one" "$f" > /dev/null; b=$(now)
    ours=$(echo "$b - $a" | bc -l)
    a=$(now); ffmpeg -nostdin -threads 1 -v quiet -i "$f" -f null - ; b=$(now)
    theirs=$(echo "$b - $a" | bc -l)
    decode+=("$(echo "$ours / $theirs" | bc -l)")
    read -r until_playable rss size < <("$BUILD/load_one" "$f")
    a=$(now); ffmpeg -nostdin -threads 1 -v quiet -i "$f" -f null - ; b=$(now)
    theirs=$(echo "$b - $a" | bc -l)
    playable+=("$(echo "$until_playable / $theirs" | bc -l)")
    mem=$(echo "$rss / ($size + 60000000)" | bc -l)
  done
  printf '%-6s ours/ffmpeg, median of %d: decode %s, playable %s   peak memory / (decoded + 60 MB): %.3f\n' \
    "$(basename "$f")" "$PAIRS" "$(printf '%s\n' "${decode[@]}" | stats)" \
    "$(printf '%s\n' "${playable[@]}" | stats)" "$mem"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
