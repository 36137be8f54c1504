#!/bin/sh
# Stands in for any program. Appends its arguments as one line "<a><b>..."
# to $QD_FAKE_LOG_DIR/<its own name>.log, then
# - at run number $QD_FAKE_FAIL_AT (counted from 1) writes $QD_FAKE_FAIL_TEXT
#   to standard error and exits with 1,
# - else runs $QD_FAKE_DELEGATE with the same arguments when that is set,
# - else exits with $QD_FAKE_EXIT (default 0).
name=$(basename "$0")
log="$QD_FAKE_LOG_DIR/$name.log"
line=""
for a in "$@"; do line="$line<$a>"; done
printf '%s\n' "$line" >> "$log"
run=$(wc -l < "$log")
if [ -n "$QD_FAKE_FAIL_AT" ] && [ "$run" -eq "$QD_FAKE_FAIL_AT" ]; then
  printf '%s\n' "$QD_FAKE_FAIL_TEXT" >&2
  exit 1
fi
if [ -n "$QD_FAKE_DELEGATE" ]; then exec "$QD_FAKE_DELEGATE" "$@"; fi
exit "${QD_FAKE_EXIT:-0}"
