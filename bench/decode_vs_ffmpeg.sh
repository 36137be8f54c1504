#!/usr/bin/env bash
# Against `ffmpeg -threads 1 -v quiet -i FILE -f null -` on the same generated
# 10-minute 44.1 kHz stereo files (WAV, FLAC, MP3, Ogg Vorbis, AAC), each side
# a whole process from start to exit, in alternating pairs (bench/run_pairs:
# wall and CPU seconds of each side with medians and ranges, and the medians
# of the per-pair ratios ours / ffmpeg):
#   decode    decode + overview (decode_one)
#   playable  the load the UI starts (decode, overview, loudness, tags) until
#             the track can play (load_one, which ends there)
# Ours may use many threads, so its CPU seconds are shown beside its wall
# seconds. Also the peak memory of the load against the decoded size + 60 MB.
# With LONG=1, 2-hour WAV, FLAC and MP3 files as well (about 2 GB on disk).
# ONLY="mp3 flac" keeps the files of those types; STEPS="playable" keeps
# that measurement. The load average is printed before and after each file.
# Usage: [LONG=1] [ONLY=...] [STEPS=...] bench/decode_vs_ffmpeg.sh BUILD_DIR [PAIRS]
set -euo pipefail
BUILD=${1:?build dir}
PAIRS=${2:-9}
STEPS=${STEPS:-decode playable}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
for tool in run_pairs decode_one load_one; do
  [[ -x "$BUILD/$tool" ]] || { echo "missing $BUILD/$tool (build the target $tool)" >&2; exit 1; }
done
wanted() { [[ -z "${ONLY:-}" || " $ONLY " == *" ${1##*.} "* ]]; }
# make NAME SECONDS CODEC-ARGS...
make_file() {
  local name=$1 secs=$2
  shift 2
  wanted "$name" || return 0
  ffmpeg -nostdin -v error -y -f lavfi \
    -i "anoisesrc=color=pink:sample_rate=44100:duration=$secs:amplitude=0.3" -ac 2 "$@" "$TMP/$name"
  FILES+=("$TMP/$name")
}
FILES=()
make_file 10min.wav 600 -c:a pcm_s16le
make_file 10min.flac 600 -c:a flac -sample_fmt s16
make_file 10min.mp3 600 -c:a libmp3lame -b:a 256k
make_file 10min.ogg 600 -c:a libvorbis -q:a 5
make_file 10min.m4a 600 -c:a aac -b:a 192k
if [[ "${LONG:-0}" == 1 ]]; then
  make_file 2h.wav 7200 -c:a pcm_s16le
  make_file 2h.flac 7200 -c:a flac -sample_fmt s16
  make_file 2h.mp3 7200 -c:a libmp3lame -b:a 256k
fi
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
FFMPEG=(ffmpeg -nostdin -threads 1 -v quiet -i)
echo "pairs: $PAIRS; A = ours, B = ffmpeg -threads 1; wall and CPU in seconds, median (range)"
for f in "${FILES[@]}"; do
  echo
  echo "$(basename "$f") — load average before: $(loadavg)"
  for step in $STEPS; do
    case $step in
      decode) ours=("$BUILD/decode_one" "$f") ;;
      playable) ours=("$BUILD/load_one" "$f") ;;
      *) echo "unknown step $step" >&2; exit 1 ;;
    esac
    echo " $step (${ours[0]##*/}):"
    out=$("$BUILD/run_pairs" "$PAIRS" -- "${ours[@]}" -- "${FFMPEG[@]}" "$f" -f null -)
    grep -v '^result ' <<< "$out"
    if [[ $step == playable ]]; then
      read -r _ _ _ _ _ _ _ peak < <(grep '^result ' <<< "$out")
      read -r _ _ size < <("$BUILD/load_one" "$f")
      printf '  peak memory of the load / (decoded %.0f MB + 60 MB): %.3f\n' \
        "$(echo "$size / 1000000" | bc -l)" "$(echo "$peak / ($size + 60000000)" | bc -l)"
    fi
  done
  echo " load average after: $(loadavg)"
done
