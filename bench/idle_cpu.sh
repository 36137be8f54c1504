#!/usr/bin/env bash
# CPU time the running program uses while nothing happens, and while it plays:
# starts it under a virtual display, lets it settle, then reads its
# user+system clock ticks over 10 seconds. Idle: a folder with one file, none
# loaded. Playing: a 2-minute file passed on the command line, which starts
# playing at once (autoplay).
# Usage: bench/idle_cpu.sh BUILD_DIR [idle|playing|both] [runs]
#   runs > 1 repeats the measurement and prints every run.
set -euo pipefail
BUILD=${1:?build dir}
WHAT=${2:-both}
RUNS=${3:-1}
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 2200x1200x24 -noreset" "$0" "$@"; fi
TMP=$(mktemp -d)
PID=
trap 'if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; fi; rm -rf "$TMP"' EXIT
mkdir -p "$TMP/idle" "$TMP/play"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=2" "$TMP/idle/tone.wav"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=120" -ac 2 "$TMP/play/long.wav"
export SDL_AUDIODRIVER=dummy

ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

# measure NAME ARG: starts the program on ARG with a fresh configuration and
# prints its ticks over 10 s once it has settled.
measure() {
  rm -rf "$TMP/config"
  XDG_CONFIG_HOME="$TMP/config" "$BUILD/quillendrift" "$2" &
  PID=$!
  for _ in $(seq 100); do xdotool search --pid "$PID" >/dev/null 2>&1 && break; sleep 0.2; done
  sleep 3
  local a b
  a=$(ticks); sleep 10; b=$(ticks)
  echo "$1 CPU over 10 s: $((b - a)) ticks ($(getconf CLK_TCK) ticks per second); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  kill "$PID"
  wait "$PID" 2>/dev/null || true
  PID=
}

for _ in $(seq "$RUNS"); do
  if [ "$WHAT" != playing ]; then measure idle "$TMP/idle"; fi
  if [ "$WHAT" != idle ]; then measure playing "$TMP/play/long.wav"; fi
done
