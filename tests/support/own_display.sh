#!/usr/bin/env bash
# Runs a command on a fresh virtual X display of its own. Xvfb picks a free
# display number itself (-displayfd), so tests started at the same time by
# other runs on this machine never end up on one display. -noreset keeps the
# server accepting connections when its last client leaves.
#
# OWN_DISPLAY_SCREEN sets the screen (default 2200x1200x24). OWN_DISPLAY_WM
# names a window manager to run on the display (for example openbox); the
# command starts once it manages the screen, and without it when it is not
# installed (tests that need one look for it themselves).
set -uo pipefail
screen=${OWN_DISPLAY_SCREEN:-2200x1200x24}
numfile=$(mktemp)
trap 'rm -f "$numfile"' EXIT
Xvfb -displayfd 3 -noreset -screen 0 "$screen" -nolisten tcp 3>"$numfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 600); do
  [ -s "$numfile" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then echo "own_display: Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$numfile" ]; then echo "own_display: Xvfb gave no display in 30 s" >&2; kill "$xvfb"; exit 1; fi
export DISPLAY=":$(head -n1 "$numfile")"
wm=
if [ -n "${OWN_DISPLAY_WM:-}" ] && command -v "$OWN_DISPLAY_WM" >/dev/null; then
  "$OWN_DISPLAY_WM" >/dev/null 2>&1 &
  wm=$!
  # Up once it has announced itself on the root window (desktops are counted).
  for _ in $(seq 1200); do
    xdotool get_num_desktops >/dev/null 2>&1 && break
    if ! kill -0 "$wm" 2>/dev/null; then echo "own_display: $OWN_DISPLAY_WM did not start" >&2; break; fi
    sleep 0.05
  done
fi
"$@"
rc=$?
if [ -n "$wm" ]; then
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
fi
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
