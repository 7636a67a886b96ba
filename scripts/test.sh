#!/bin/sh
# Builds and runs the whole test suite with one CMake preset (default
# "release"; "asan" and "tsan" for the sanitizer builds). Tests labelled
# "slow" (long end-to-end scenarios against real peers) run in the release
# build only: the sanitizer builds check the same code paths through the
# shorter tests.
# Usage: scripts/test.sh [preset] [extra ctest arguments]
set -eu
cd "$(dirname "$0")/.."
preset=${1:-release}
[ $# -gt 0 ] && shift
cmake --preset "$preset"
cmake --build --preset "$preset"
case "$preset" in
  asan|tsan) ctest --preset "$preset" -LE slow "$@" ;;
  *) ctest --preset "$preset" "$@" ;;
esac
