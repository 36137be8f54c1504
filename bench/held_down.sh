#!/usr/bin/env bash
# The Down key held over a folder of long songs, in the real window: the
# program starts on the first of 20 ten-minute MP3s (background analysis on,
# as after a first start), and once that one is loaded, Down is pressed 19
# times 33 ms apart (a key's auto-repeat), as a user holding it runs down the
# list. Autoplay is off, so that the window stops drawing once the loads and
# the folder's analysis are over (while a song plays, it draws every frame);
# the loads are the same. Measured per run, until the program is idle again (no processor time
# for two seconds, apart from the audio output's thread): its peak resident memory (VmHWM), the most threads it
# had at once (sampled every 5 ms), its CPU seconds, and whether the file it
# ends up playing is the last one pressed. Two builds alternate (A B, B A,
# ...); printed are the medians and ranges of both and of the per-pair
# ratios NEW / BASE, with the load average before and after.
# Needs Xvfb, xdotool and ffmpeg.
# Usage: bench/held_down.sh BASE_BUILD NEW_BUILD [PAIRS] [DIR]
# DIR (optional): a folder of at least 20 audio files to use instead of the
# generated MP3s (the first 20 in name order are listed and pressed through).
# They are hard-linked (copied where DIR is on another file system) into a
# folder of their own as song00 ... song19 with their own extensions, never
# symlinked (a build that lists only regular files would show an empty
# folder), so both builds see the same real files under the same names in
# the same order.
set -euo pipefail
BASE=$(cd "${1:?base build dir}" && pwd)
NEW=$(cd "${2:?new build dir}" && pwd)
PAIRS=${3:-5}
SRC_DIR=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
for b in "$BASE" "$NEW"; do
  [[ -x "$b/quillendrift" ]] || { echo "missing $b/quillendrift" >&2; exit 1; }
done
for prog in Xvfb xdotool ffmpeg; do
  command -v "$prog" > /dev/null || { echo "needs $prog" >&2; exit 1; }
done
if [[ -z "${HELD_DOWN_DISPLAY:-}" ]]; then
  export HELD_DOWN_DISPLAY=1
  OWN_DISPLAY_SCREEN=1366x768x24 exec "$HERE/../tests/support/own_display.sh" "$0" "$BASE" "$NEW" "$PAIRS" "$SRC_DIR"
fi

TMP=$(mktemp -d)
cleanup() {
  [[ -n "${PROG:-}" ]] && kill "$PROG" 2> /dev/null && wait "$PROG" 2> /dev/null
  [[ -n "${POLL:-}" ]] && kill "$POLL" 2> /dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
MUSIC="$TMP/music"
mkdir -p "$MUSIC"
if [[ -n "$SRC_DIR" ]]; then
  i=0
  while IFS= read -r f; do
    ((i < 20)) || break
    name=$(printf 'song%02d' "$i")
    base=$(basename "$f")
    [[ $base == ?*.* ]] && name+=".${base##*.}"
    ln "$f" "$MUSIC/$name" 2> /dev/null || cp "$f" "$MUSIC/$name"
    i=$((i + 1))
  done < <(find "$SRC_DIR" -maxdepth 1 -type f | sort)
  ((i == 20)) || { echo "$SRC_DIR holds $i files, not 20" >&2; exit 1; }
else
  # Two different songs, each copied ten times: the copies decode alike, but
  # every file is read from disk of its own.
  for s in 0 1; do
    ffmpeg -nostdin -v error -y -f lavfi \
      -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3:seed=$((s + 1))" \
      -af "volume=0.5+0.5*sin(2*PI*t/7):eval=frame" -ac 2 -c:a libmp3lame -b:a 256k "$TMP/src$s.mp3"
  done
  for ((i = 0; i < 20; i++)); do cp "$TMP/src$((i % 2)).mp3" "$MUSIC/$(printf 'song%02d' "$i").mp3"; done
fi
FIRST=$(find "$MUSIC" -maxdepth 1 -name 'song00.*' | head -n1)
LAST=$(basename "$(find "$MUSIC" -maxdepth 1 -name 'song19.*' | head -n1)")

ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2> /dev/null || echo 0; }
# The same without the audio output's thread, which renders silence while
# nothing plays (SDL's dummy driver keeps calling it).
work_ticks() {
  local total=0 t n
  for t in /proc/"$1"/task/*; do
    [[ $(cat "$t/comm" 2> /dev/null) == SDLAudio* ]] && continue
    n=$(awk '{print $14 + $15}' "$t/stat" 2> /dev/null) || continue
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

# One run of a build: prints "peak_MiB threads cpu_s last_ok".
run() {
  local build=$1 home="$TMP/home"
  rm -rf "$home"
  mkdir -p "$home/config/quillendrift"
  echo '{"check_updates": false, "autoplay": false, "last_seen_version": "0.9.7", "layout_version": 3,
    "window_size": [1366, 768]}' > "$home/config/quillendrift/config.json"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" SDL_AUDIODRIVER=dummy \
    SDL_VIDEODRIVER=x11 "$build/quillendrift" "$FIRST" > "$TMP/log" 2>&1 &
  PROG=$!
  # The most threads at once, every 5 ms, into a file. Shell built-ins only
  # (no awk or sleep started 200 times a second beside the program): the
  # pause is a read that times out on a pipe nobody writes to.
  (
    most=0
    exec {pause}<> <(:)
    while [[ -d /proc/$PROG ]]; do
      n=0
      while read -r key value _; do
        [[ $key == Threads: ]] && { n=$value; break; }
      done < "/proc/$PROG/status" 2> /dev/null || true
      ((n > most)) && { most=$n; echo "$most" > "$TMP/threads"; }
      read -r -t 0.005 -u "$pause" _ || true
    done
  ) &
  POLL=$!
  local window=""
  for _ in $(seq 1200); do
    window=$(xdotool search --onlyvisible --pid "$PROG" 2> /dev/null | tail -n1) && [[ -n "$window" ]] && break
    sleep 0.05
  done
  [[ -n "$window" ]] || { echo "no window" >&2; exit 1; }
  # The first song is loaded once it is saved as the last file.
  for _ in $(seq 2400); do
    grep -q '"last_file": ".*song00' "$home/config/quillendrift/config.json" 2> /dev/null && break
    sleep 0.05
  done
  xdotool windowfocus --sync "$window" 2> /dev/null || true
  sleep 0.5
  xdotool key --delay 33 --repeat 19 Down
  # Idle again: no processor time for two seconds (the audio thread aside).
  local last now still=0
  last=$(work_ticks "$PROG")
  for _ in $(seq 3000); do
    sleep 0.1
    now=$(work_ticks "$PROG")
    if [[ $now == "$last" ]]; then still=$((still + 1)); else still=0; fi
    last=$now
    ((still >= 20)) && break
  done
  local peak cpu ok=no
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$PROG/status")
  cpu=$(awk -v t="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / t}' "/proc/$PROG/stat")
  # The settings are written within half a second of a change.
  sleep 1
  grep -q "\"last_file\": \".*$LAST\"" "$home/config/quillendrift/config.json" && ok=yes
  [[ $ok == yes ]] || ok=$(grep -o '"last_file": "[^"]*"' "$home/config/quillendrift/config.json" | sed 's/.*\///; s/"$//')
  kill "$PROG" 2> /dev/null
  wait "$PROG" 2> /dev/null || true
  PROG=""
  wait "$POLL" 2> /dev/null || true
  POLL=""
  echo "$((peak / 1024)) $(cat "$TMP/threads" 2> /dev/null || echo 0) $cpu $ok"
  rm -f "$TMP/threads"
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
stats() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f .. %.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
echo "load average before: $(loadavg)"
BP=() NP=() BT=() NT=() BC=() NC=() RP=() RC=()
for ((i = 0; i < PAIRS; i++)); do
  if ((i % 2 == 0)); then b=$(run "$BASE"); n=$(run "$NEW"); else n=$(run "$NEW"); b=$(run "$BASE"); fi
  read -r bp bt bc bo <<< "$b"
  read -r np nt nc no <<< "$n"
  echo "pair $((i + 1)): base ${bp} MiB ${bt} threads ${bc} CPU-s last=$bo | new ${np} MiB ${nt} threads ${nc} CPU-s last=$no (load $(loadavg))"
  BP+=("$bp") NP+=("$np") BT+=("$bt") NT+=("$nt") BC+=("$bc") NC+=("$nc")
  RP+=("$(echo "$np / $bp" | bc -l)") RC+=("$(echo "$nc / $bc" | bc -l)")
done
echo "peak MiB     base $(printf '%s\n' "${BP[@]}" | stats)   new $(printf '%s\n' "${NP[@]}" | stats)   new/base $(printf '%s\n' "${RP[@]}" | stats)"
echo "threads      base $(printf '%s\n' "${BT[@]}" | stats)   new $(printf '%s\n' "${NT[@]}" | stats)"
echo "CPU seconds  base $(printf '%s\n' "${BC[@]}" | stats)   new $(printf '%s\n' "${NC[@]}" | stats)   new/base $(printf '%s\n' "${RC[@]}" | stats)"
echo "load average after: $(loadavg)"
