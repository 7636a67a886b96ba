#!/bin/sh
# The long reliability run (docs/reliability.md): every fuzz target at
# least EXECS executions under ASan+UBSan from its seed corpus, the fault
# campaign's end-to-end tests (release build, "slow" included), and the
# goodput-under-loss bench. Takes hours for the full fuzz run: pick parts.
# Usage: scripts/reliability.sh [fuzz|campaign|bench|all] [EXECS] [TARGET...]
#   fuzz      every fuzz target (or the TARGETs named) EXECS times each
#             (default 1000000); a summary line per target
#   campaign  the campaign's tests: line faults, start/stop, hostile
#             arguments, noisy payments (release preset)
#   bench     bench_loss_goodput (0%, 0.1%, 1% frame loss)
set -eu
cd "$(dirname "$0")/.."
what=${1:-all}
execs=${2:-1000000}
[ $# -gt 2 ] && shift 2 || set --
status=0

run_fuzz() {
  cmake --preset fuzz >/dev/null
  targets=$*
  cmake --build --preset fuzz --target ${targets:-ryn_fuzzers}
  [ -n "$targets" ] || targets=$(for f in build/fuzz/fuzzers/fuzz_*; do [ -x "$f" ] && basename "$f"; done)
  for name in $targets; do
    f=build/fuzz/fuzzers/$name
    work=build/fuzz/long/$name
    mkdir -p "$work/corpus"
    seeds=""
    [ -d "fuzz/corpus/$name" ] && seeds="fuzz/corpus/$name"
    start=$(date +%s)
    if "$f" -runs="$execs" -rss_limit_mb=2048 -artifact_prefix="$work/" "$work/corpus" $seeds >"$work/log.txt" 2>&1; then
      runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log.txt" | tail -1)
      cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log.txt" | tail -1 | sed 's/.*cov: *\([0-9]*\).*/\1/')
      echo "$name: clean, ${runs:-?} executions in $(( $(date +%s) - start )) s, coverage ${cov:-?}"
    else
      echo "$name: FAILED (log: $work/log.txt)"; tail -30 "$work/log.txt"; status=1
    fi
  done
}

run_campaign() {
  cmake --preset release >/dev/null
  cmake --build --preset release
  ctest --preset release --output-on-failure \
    -R 'line_faults|LineFaults|start_stop|hostile_arguments|noisy_line' || status=1
}

run_bench() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target bench_loss_goodput
  build/release/tests/stack_e2e/bench_loss_goodput || status=1
}

case "$what" in
  fuzz) run_fuzz "$@" ;;
  campaign) run_campaign ;;
  bench) run_bench ;;
  all) run_fuzz "$@"; run_campaign; run_bench ;;
  *) echo "usage: $0 [fuzz|campaign|bench|all] [EXECS] [TARGET...]" >&2; exit 2 ;;
esac
exit $status
