#!/usr/bin/env bash
# What a whole load costs where CPUs are few or busy: the load the UI starts
# (load_one: decode, overview, loudness, tags, until the track can play) of
# generated 10-minute 44.1 kHz stereo files (WAV, MP3, FLAC, Ogg Vorbis,
# Opus), each side a whole process, in alternating pairs (bench/run_pairs).
#
#   NEW against BASE on all CPUs, on two (taskset -c 0,1) and on one
#   (taskset -c 0), each on a quiet machine and on one kept busy by three
#   spinning processes per CPU (load about 3 x cores): wall and CPU seconds
#   and the medians of the per-pair ratios NEW / BASE.
#
#   The busy machine: each spinner is a shell loop started with setsid, so
#   it is a program of its own, in a session (and process group) apart from
#   this script and the loads it starts, and on any CPU. With the kernel's
#   automatic grouping by session (sched_autogroup_enabled, as on desktops)
#   the scheduler then shares time between the programs, as it does between
#   a desktop's other programs and this one, not between their threads: a
#   load does not win time by starting more threads. (Spinners in the loads'
#   own session would compete thread against thread, the one arrangement
#   where more threads get a larger share.) The header of the loaded rows
#   gives the autogroup setting.
#   NEW on all CPUs against NEW on one CPU (which takes the one-thread path)
#   on the quiet machine: the CPU seconds that decoding in ranges costs on
#   top of the one-thread path.
#
# Rows: "<format> <cpus> <quiet|loaded>  wall new/base R (lo .. hi)  cpu new/base R
#        wall base B new N  cpu base B new N".
# Usage: [ONLY="mp3 flac"] [CPUSETS="all 2 1"] [LOADS="quiet loaded"]
#        bench/load_cost.sh BASE_BUILD NEW_BUILD [PAIRS]
set -euo pipefail
BASE=${1:?base build dir}
NEW=${2:?new build dir}
PAIRS=${3:-9}
CPUSETS=${CPUSETS:-all 2 1}
LOADS=${LOADS:-quiet loaded}
TMP=$(mktemp -d)
SPINNERS=()
stop_spinners() {
  if ((${#SPINNERS[@]})); then
    kill "${SPINNERS[@]}" 2>/dev/null || true
    # Not all of them need be children of this shell (setsid may fork).
    for pid in "${SPINNERS[@]}"; do
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    done
  fi
  SPINNERS=()
  rm -f "$TMP/spinners"
}
trap 'stop_spinners; rm -rf "$TMP"' EXIT
trap 'exit 130' INT TERM HUP
for b in "$BASE" "$NEW"; do
  [[ -x "$b/load_one" ]] || { echo "missing $b/load_one (build the target load_one)" >&2; exit 1; }
done
[[ -x "$NEW/run_pairs" ]] || { echo "missing $NEW/run_pairs" >&2; exit 1; }
# A load_one that sleeps until the loader's message, or one that polls for it
# (older trees): the two builds' must wait alike, or the comparison measures
# the harness too (most on one CPU).
waits() { grep -aq 'the loader ended without a result' "$1/load_one" 2> /dev/null; }
if [[ $(waits "$BASE" && echo sleeps || echo polls) != $(waits "$NEW" && echo sleeps || echo polls) ]]; then
  echo "warning: one build's load_one polls for the result and the other's sleeps until it; for like" \
    "for like, copy this tree's bench/load_one.cpp into the other's sources and build its load_one"
fi
wanted() { [[ -z "${ONLY:-}" || " $ONLY " == *" $1 "* ]]; }

ff() { ffmpeg -nostdin -v error -y "$@"; }
SRC=(-f lavfi -i "anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.3" -af
  "volume=0.5+0.5*sin(2*PI*t/7):eval=frame" -ac 2)
FILES=()
for kind in wav:pcm_s16le mp3:libmp3lame flac:flac ogg:libvorbis opus:libopus; do
  ext=${kind%%:*}
  wanted "$ext" || continue
  ff "${SRC[@]}" -c:a "${kind#*:}" "$TMP/t.$ext"
  FILES+=("$TMP/t.$ext")
done

cpus_of() {
  case $1 in
    all) echo "" ;;
    2) echo "taskset -c 0,1" ;;
    1) echo "taskset -c 0" ;;
  esac
}
start_spinners() {
  local n=$(($(nproc) * 3))
  for ((i = 0; i < n; i++)); do
    # Each spinner writes its own process id: setsid forks where it cannot
    # make a new session in place, and then $! is not the spinner. Out of
    # this script's session, an interrupt at the terminal does not reach
    # them: they also stop by themselves once this script is gone.
    setsid sh -c 'echo $$ >> "$1"
      while kill -0 "$2" 2> /dev/null; do i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done; done' \
      spinner "$TMP/spinners" $$ < /dev/null > /dev/null 2>&1 &
  done
  for _ in $(seq 200); do
    (($(wc -l 2>/dev/null < "$TMP/spinners" || echo 0) >= n)) && break
    sleep 0.05
  done
  mapfile -t SPINNERS < "$TMP/spinners"
  ((${#SPINNERS[@]} == n)) || { echo "only ${#SPINNERS[@]} of $n spinners started" >&2; exit 1; }
  local pid
  for pid in "${SPINNERS[@]}"; do
    [[ $(ps -o sid= -p "$pid" | tr -d ' ') == "$pid" ]] || { echo "spinner $pid has no session of its own" >&2; exit 1; }
  done
  sleep 2
}
row() {  # label, then run_pairs arguments
  local label=$1
  shift
  local out
  out=$("$NEW/run_pairs" "$PAIRS" "$@" 2>&1) || { echo "$label: failed: $out"; return; }
  local ratio
  ratio=$(grep "A/B" <<< "$out" | sed 's/.*wall //; s/, CPU.*//')
  read -r _ wr cr aw ac bw bc _ < <(tail -n 1 <<< "$out")
  printf "%-22s wall new/base %s  cpu new/base %.3f   wall base %.3f new %.3f   cpu base %.3f new %.3f\n" \
    "$label" "$ratio" "$cr" "$bw" "$aw" "$bc" "$ac"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
for load in $LOADS; do
  [[ $load == loaded ]] && start_spinners
  if [[ $load == loaded ]]; then
    echo "-- $load: ${#SPINNERS[@]} spinners, each in a session of its own; autogroup $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo '?') (load average $(cut -d' ' -f1 /proc/loadavg))"
  else
    echo "-- $load (load average $(cut -d' ' -f1 /proc/loadavg))"
  fi
  for cpus in $CPUSETS; do
    read -r -a pin <<< "$(cpus_of "$cpus")"
    for f in "${FILES[@]}"; do
      row "${f##*.} $cpus $load" -- "${pin[@]}" "$NEW/load_one" "$f" -- "${pin[@]}" "$BASE/load_one" "$f"
    done
  done
  [[ $load == loaded ]] && stop_spinners
done
echo "-- new on all CPUs / new on one CPU (the one-thread path), quiet"
for f in "${FILES[@]}"; do
  row "${f##*.} all/one" -- "$NEW/load_one" "$f" -- taskset -c 0 "$NEW/load_one" "$f"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
