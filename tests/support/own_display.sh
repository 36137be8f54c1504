#!/usr/bin/env bash
# Runs a command on a fresh virtual X display of its own. Xvfb picks a free
# display number itself (-displayfd), so tests started at the same time by
# other runs on this machine never end up on one display. -noreset: a server
# that resets when its last client leaves refuses connections for a moment,
# and a test that connects just then would fail by chance.
set -uo pipefail
numfile=$(mktemp)
trap 'rm -f "$numfile"' EXIT
Xvfb -displayfd 3 -screen 0 2200x1200x24 -nolisten tcp -noreset 3>"$numfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 600); do
  [ -s "$numfile" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then echo "own_display: Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$numfile" ]; then echo "own_display: Xvfb gave no display in 30 s" >&2; kill "$xvfb"; exit 1; fi
export DISPLAY=":$(head -n1 "$numfile")"
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
