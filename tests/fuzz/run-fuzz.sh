#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time, starting from the stored corpus (which it never
# changes) and a scratch corpus. Fails when the fuzzer finds a crash, a leak, a sanitizer report
# or a slow input; the input that failed is kept beside the fuzzer binary and shown in hex.
# usage: run-fuzz.sh FUZZER CORPUS_DIR DICTIONARY SECONDS
set -euo pipefail
fuzzer=$1 corpus=$2 dict=$3 seconds=$4
artifacts="$(dirname "$fuzzer")/artifacts/"
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/pordavix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
  -dict="$dict" -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$corpus" >"$work.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work.log"
  for f in "$artifacts"*; do
    [ -f "$f" ] || continue
    echo "== failing input $f =="
    od -A d -t x1z "$f" | head -40
  done
  rm -f "$work.log"
  exit "$status"
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work.log" || true
rm -f "$work.log"
