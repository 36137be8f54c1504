#!/usr/bin/env bash
# Two builds against each other on the same generated files, in alternating
# runs (A B, then B A, ...): the time until a loaded file can play
# (load_one: decode, overview, loudness, tags) and the metadata scan of a
# folder (scan_folder), each with the median and range of the per-pair
# ratios NEW / BASE, the median wall and CPU seconds of both, and the load
# average before and after.
# Usage: bench/builds_paired.sh BASE_BUILD NEW_BUILD [PAIRS]
set -euo pipefail
BASE=${1:?base build dir}
NEW=${2:?new build dir}
PAIRS=${3:-9}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# A load_one that sleeps until the loader's message, or one that polls for it
# (older trees): the two builds' must wait alike, or the comparison measures
# the harness too (most on one CPU).
waits() { grep -aq 'the loader ended without a result' "$1/load_one" 2> /dev/null; }
if [[ $(waits "$BASE" && echo sleeps || echo polls) != $(waits "$NEW" && echo sleeps || echo polls) ]]; then
  echo "warning: one build's load_one polls for the result and the other's sleeps until it; for like" \
    "for like, copy this tree's bench/load_one.cpp into the other's sources and build its load_one"
fi
ff() { ffmpeg -nostdin -v error -y "$@"; }
SRC=(-f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.3" -ac 2)
ff "${SRC[@]}" -c:a pcm_s16le "$TMP/t.wav"
ff "${SRC[@]}" -c:a flac -sample_fmt s16 "$TMP/t.flac"
ff "${SRC[@]}" -c:a libmp3lame -b:a 256k "$TMP/t.mp3"
ff "${SRC[@]}" -c:a libvorbis -q:a 5 "$TMP/t.ogg"
ff "${SRC[@]}" -c:a aac -b:a 192k "$TMP/t.m4a"
ff "${SRC[@]}" -c:a libopus -b:a 128k -f ogg "$TMP/t.opus.ogg"
ff -f lavfi -i "anoisesrc=color=pink:sample_rate=48000:duration=60:amplitude=0.3" -ac 6 -c:a libvorbis "$TMP/t6.ogg"
ff -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=30:amplitude=0.3" -ac 2 -c:a flac "$TMP/tags.flac"
{ echo "TITLE=Many"; for ((i = 0; i < 20000; i++)); do echo "FIELD$i=a value of some length, number $i"; done; } > "$TMP/tags.txt"
metaflac --remove-all-tags --import-tags-from="$TMP/tags.txt" "$TMP/tags.flac"
FILES=("$TMP/t.wav" "$TMP/t.flac" "$TMP/t.mp3" "$TMP/t.ogg" "$TMP/t.m4a" "$TMP/t.opus.ogg" "$TMP/t6.ogg" "$TMP/tags.flac")

# Folders to scan: 2,000 small WAV files, and 100 small files of each of
# eight other kinds.
mkdir -p "$TMP/scan_wav" "$TMP/scan_mixed"
SHORT=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.5" -ac 2 -metadata title=T -metadata artist=A)
ff "${SHORT[@]}" -c:a pcm_s16le "$TMP/s.wav"
for ((i = 0; i < 2000; i++)); do cp "$TMP/s.wav" "$TMP/scan_wav/s$i.wav"; done
for kind in flac:flac mp3:libmp3lame ogg:libvorbis m4a:aac aiff:pcm_s16be caf:pcm_s16le mka:flac webm:libopus; do
  ext=${kind%%:*}
  ff "${SHORT[@]}" -c:a "${kind#*:}" "$TMP/s.$ext"
  for ((i = 0; i < 100; i++)); do cp "$TMP/s.$ext" "$TMP/scan_mixed/s$i.$ext"; done
done

cpu() { awk '{print $1 + $2}' "$TMP/time"; }
# One run: prints "wall cpu" of the program's own timing and its CPU.
run() { /usr/bin/time -o "$TMP/time" -f "%U %S" "$@" > "$TMP/out"; echo "$(cut -d' ' -f1 "$TMP/out") $(cpu)"; }
stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f … %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

compare() {  # name, program, argument
  local name=$1 prog=$2 arg=$3 ratios=() bw=() nw=() bc=() nc=() b n
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2 == 0)); then b=$(run "$BASE/$prog" "$arg"); n=$(run "$NEW/$prog" "$arg")
    else n=$(run "$NEW/$prog" "$arg"); b=$(run "$BASE/$prog" "$arg"); fi
    bw+=("${b% *}") nw+=("${n% *}") bc+=("${b#* }") nc+=("${n#* }")
    ratios+=("$(echo "${n% *} / ${b% *}" | bc -l)")
  done
  printf "%-14s new/base %s   wall base %s new %s   cpu base %s new %s\n" "$name" \
    "$(printf '%s\n' "${ratios[@]}" | stats)" "$(printf '%s\n' "${bw[@]}" | median)" \
    "$(printf '%s\n' "${nw[@]}" | median)" "$(printf '%s\n' "${bc[@]}" | median)" "$(printf '%s\n' "${nc[@]}" | median)"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in "${FILES[@]}"; do compare "load $(basename "$f")" load_one "$f"; done
compare "scan wav" scan_folder "$TMP/scan_wav"
compare "scan mixed" scan_folder "$TMP/scan_mixed"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
