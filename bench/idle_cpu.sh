#!/usr/bin/env bash
# CPU time the running program uses while nothing happens: starts it under a
# virtual display on a folder with one file, lets it settle, then reads its
# user+system clock ticks over 10 idle seconds.
# Usage: bench/idle_cpu.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?build dir}
TMP=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=2" "$TMP/tone.wav"
export XDG_CONFIG_HOME="$TMP/config" SDL_AUDIODRIVER=dummy
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 2200x1200x24" "$0" "$@"; fi
"$BUILD/quillendrift" "$TMP" &
PID=$!
for _ in $(seq 100); do xdotool search --name quillendrift >/dev/null 2>&1 && break; sleep 0.2; done
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
a=$(ticks); sleep 10; b=$(ticks)
echo "idle CPU over 10 s: $((b - a)) ticks ($(getconf CLK_TCK) ticks per second)"
