#!/bin/sh
# Builds every libFuzzer target with clang (ASan+UBSan) and runs them all
# within one shared time budget (default 480 s, split evenly, at least 10 s
# each). Seeds live in fuzz/corpus/<target>/ when present.
# Usage: scripts/fuzz.sh [total seconds]
set -eu
cd "$(dirname "$0")/.."
budget=${1:-480}
cmake --preset fuzz
cmake --build --preset fuzz --target ryn_fuzzers
count=0
for f in build/fuzz/fuzzers/fuzz_*; do
  [ -x "$f" ] && count=$((count + 1))
done
if [ $count = 0 ]; then echo "no fuzz targets built"; exit 0; fi
seconds=$((budget / count))
[ $seconds -ge 10 ] || seconds=10
status=0
for f in build/fuzz/fuzzers/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=build/fuzz/work/$name
  mkdir -p "$work"
  seeds=""
  [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
  echo "== $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" $seeds >"$work/log.txt" 2>&1; then
    echo "FAILED: $name"; tail -40 "$work/log.txt"; status=1
  else
    grep -E '^(#[0-9]+ +DONE|Done)' "$work/log.txt" | tail -1 || true
  fi
done
exit $status
