#!/bin/sh
# Stands in for curl. Appends its arguments as one line "<a><b>..." to
# $QD_FAKE_LOG_DIR/curl.log. With "-o FILE" it copies $QD_FAKE_CURL_BODY
# (a file) to FILE, else it writes that file to standard output. It then
# writes $QD_FAKE_CURL_STDERR to standard error and exits with
# $QD_FAKE_CURL_EXIT (default 0); on a non-zero exit with "-o" the output
# file holds a partial body. With $QD_FAKE_CURL_SIGNAL (a signal name) it
# ends by that signal instead, after writing part of the body and its
# error output.
line=""
out=""
prev=""
for a in "$@"; do
  line="$line<$a>"
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
printf '%s\n' "$line" >> "$QD_FAKE_LOG_DIR/curl.log"
code="${QD_FAKE_CURL_EXIT:-0}"
if [ -n "$QD_FAKE_CURL_SIGNAL" ]; then
  printf 'partial'
  if [ -n "$QD_FAKE_CURL_STDERR" ]; then printf '%s\n' "$QD_FAKE_CURL_STDERR" >&2; fi
  kill -s "$QD_FAKE_CURL_SIGNAL" $$
fi
if [ -n "$out" ]; then
  if [ "$code" -eq 0 ]; then cat "$QD_FAKE_CURL_BODY" > "$out"; else printf 'partial' > "$out"; fi
elif [ "$code" -eq 0 ] && [ -n "$QD_FAKE_CURL_BODY" ]; then
  cat "$QD_FAKE_CURL_BODY"
fi
if [ -n "$QD_FAKE_CURL_STDERR" ]; then printf '%s\n' "$QD_FAKE_CURL_STDERR" >&2; fi
exit "$code"
