#!/usr/bin/env bash
# Click to sound in the real window: the program runs under an X display of
# its own (tests/support/own_display.sh) with SDL's disk audio driver, shows
# a folder holding a long silent WAV (the file it starts with, playing
# silence) and a 10-minute MP3 (or the AUDIO_FILE given, copied under its own
# extension), and that file's row is clicked with xdotool; measured is the
# time from the click until the first non-zero audio in the disk output
# (bench/first_sound). Against it, on the same file:
# `ffplay -nodisp -autoexit` from its start until its first non-zero audio
# in SDL's disk output. Alternating pairs (ours, ffplay, ours, ...), the
# medians, ranges and the median of the per-pair ratios ours / ffplay, with
# the load average before and after. Each run of ours is a fresh process
# with fresh settings, clicked once the window shows the folder and its
# first file is loaded (plus a second to settle).
# The second row is clicked where a 1366x768 screen without a window manager
# shows it (ROW_X, ROW_Y); a click that plays nothing fails the run.
# Needs Xvfb, xdotool, ffmpeg and ffplay.
# Usage: bench/click_to_sound.sh BUILD_DIR [PAIRS] [AUDIO_FILE]
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
PAIRS=${2:-9}
SRC=${3:-}
HERE=$(cd "$(dirname "$0")" && pwd)
ROW_X=${ROW_X:-400}
ROW_Y=${ROW_Y:-455}
for tool in quillendrift first_sound; do
  [[ -x "$BUILD/$tool" ]] || { echo "missing $BUILD/$tool (build the target $tool)" >&2; exit 1; }
done
for prog in Xvfb xdotool ffmpeg ffplay; do
  command -v "$prog" > /dev/null || { echo "needs $prog" >&2; exit 1; }
done

if [[ -z "${CLICK_TO_SOUND_DISPLAY:-}" ]]; then
  export CLICK_TO_SOUND_DISPLAY=1
  OWN_DISPLAY_SCREEN=1366x768x24 exec "$HERE/../tests/support/own_display.sh" "$0" "$BUILD" "$PAIRS" "$SRC"
fi

TMP=$(mktemp -d)
cleanup() {
  [[ -n "${PROG:-}" ]] && kill "$PROG" 2> /dev/null && wait "$PROG" 2> /dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -p "$TMP/music"
# The file keeps its own extension (the program and ffplay may go by it);
# only its name changes, so that it lists after the silence.
if [[ -n "$SRC" ]]; then
  base=$(basename "$SRC")
  [[ $base == ?*.* ]] || { echo "$SRC: a file name with an extension, please" >&2; exit 1; }
  SONG="$TMP/music/b_song.${base##*.}"
  cp "$SRC" "$SONG"
else
  SONG="$TMP/music/b_song.mp3"
  ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3" \
    -ac 2 -c:a libmp3lame -b:a 256k "$SONG"
fi
# Silence long enough that the program never moves on to the song by itself.
ffmpeg -nostdin -v error -y -f lavfi -i "anullsrc=r=8000:cl=mono" -t 600 -c:a pcm_s16le "$TMP/music/a_silence.wav"

# Seconds from the click on the song's row to its first sound; "none" when
# nothing sounds.
ours() {
  local home="$TMP/home" raw="$TMP/ours.raw"
  rm -rf "$home" "$raw"
  mkdir -p "$home/config/quillendrift"
  echo '{"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3, "window_size": [1366, 768]}' \
    > "$home/config/quillendrift/config.json"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE="$raw" SDL_VIDEODRIVER=x11 "$BUILD/quillendrift" "$TMP/music/a_silence.wav" \
    > "$TMP/ours.log" 2>&1 &
  PROG=$!
  local window=""
  for _ in $(seq 1200); do
    window=$(xdotool search --pid "$PROG" 2> /dev/null | tail -n1) && [[ -n "$window" ]] && break
    sleep 0.05
  done
  # Loaded once it is saved as the last file.
  for _ in $(seq 1200); do
    grep -q '"last_file": ".*a_silence.wav"' "$home/config/quillendrift/config.json" 2> /dev/null && break
    sleep 0.05
  done
  sleep 1
  xdotool mousemove --window "$window" "$ROW_X" "$ROW_Y"
  # A small move of its own makes SDL see the pointer before the press.
  xdotool mousemove_relative 1 0
  xdotool mousemove_relative -- -1 0
  sleep 0.3
  "$BUILD/first_sound" --limit 60 "$raw" -- xdotool click 1 || true
  kill "$PROG" 2> /dev/null
  wait "$PROG" 2> /dev/null || true
  PROG=""
}

theirs() {
  local raw="$TMP/ffplay.raw"
  rm -f "$raw"
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$raw" \
    "$BUILD/first_sound" --kill --limit 60 "$raw" -- ffplay -nodisp -autoexit -loglevel quiet "$SONG" || true
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f .. %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
echo "load average before: $(loadavg)"
A=() B=() R=()
for ((i = 0; i < PAIRS; i++)); do
  a=$(ours)
  b=$(theirs)
  echo "pair $((i + 1)): click -> sound $a s, ffplay -> sound $b s (load $(loadavg))"
  if [[ $a == none || $b == none ]]; then
    echo "no sound: the click missed the row, or nothing played ($TMP/ours.log)" >&2
    exit 1
  fi
  A+=("$a") B+=("$b") R+=("$(echo "$a / $b" | bc -l)")
done
echo "click on the row -> first sound (ours): $(printf '%s\n' "${A[@]}" | stats) s"
echo "ffplay start -> first sound:            $(printf '%s\n' "${B[@]}" | stats) s"
echo "ours / ffplay, median of $PAIRS pairs:     $(printf '%s\n' "${R[@]}" | stats)"
echo "load average after: $(loadavg)"
