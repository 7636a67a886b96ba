#!/bin/sh
# File sharing demonstration (scripts/demo.sh --files): an example
# application in plain C (examples/demo/ryn_files_demo.c) starts the library's
# file sharing server, uploads a file into the simulated terminal's files,
# lists the terminal directory, downloads the file back and compares both
# copies. The terminal is a bundled simulator serving a throwaway directory
# as its files: on the LAN (spmsim-ip --files, here on loopback) or, with
# --serial, on a pseudo-terminal (spmsim --terminal --files), where the
# terminal reaches the library's server through the library's bridge on
# the PPP link.
#
# Usage: scripts/demo-files.sh [--serial]
# The activation file lives in a throwaway home (RYN_HOME); the library's
# trace is /tmp/RYNLog.txt.
set -eu
cd "$(dirname "$0")/.."
serial=0
for a in "$@"; do
  case $a in
    --serial) serial=1 ;;
    --files) ;;
    *) echo "usage: scripts/demo.sh --files [--serial]"; exit 2 ;;
  esac
done
port=5190
simulator=spmsim-ip
[ $serial = 1 ] && simulator=spmsim
echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target ryn_files_demo $simulator >/dev/null

work=$(mktemp -d)
sim=
cleanup() { [ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT INT TERM
mkdir -p "$work/home/.CalvorinKestova" "$work/terminal/HOST" "$work/back"
# Something worth sending: 256 KiB of random bytes.
head -c 262144 /dev/urandom > "$work/demo-upload.bin"

if [ $serial = 1 ]; then
  echo "== starting the serial terminal simulator (PPP on a pseudo-terminal) with its files in $work/terminal"
  build/release/tools/spmsim/spmsim --link "$work/line" --terminal --no-stdin \
    --files "$work/terminal" --files-port $port > "$work/simulator.log" 2>&1 &
  sim=$!
  tries=0
  until grep -q '^READY ' "$work/simulator.log"; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 $sim 2>/dev/null; then
      echo "the simulator did not start:"; cat "$work/simulator.log"; exit 1
    fi
    sleep 0.1
  done
  printf 'Name=%s;Type=0' "$work/line" > "$work/home/.CalvorinKestova/KestovaLinux.txt"
  demoargs=--serial
else
  echo "== starting the terminal simulator with its files in $work/terminal"
  build/release/tools/spmsim-ip/spmsim-ip --host 127.0.0.1 \
    --files "$work/terminal" --files-port $port > "$work/simulator.log" 2>&1 &
  sim=$!
  printf 'Type=3;AddrIP=127.0.0.1;Name=DEMO TERMINAL;UseSsl=0' > "$work/home/.CalvorinKestova/KestovaLinux.txt"
  demoargs=
fi

echo "== upload, list, download back, compare"
status=0
env RYN_HOME="$work/home" build/release/tools/demo/ryn_files_demo $demoargs --port $port \
  --file "$work/demo-upload.bin" --terminal-dir /HOST --into "$work/back" || status=$?
echo "== what the terminal saw"
grep -E '^FILES (CONNECTED|IDENTIFIED|JOB|PUT|LIST|GET|END)' "$work/simulator.log" | sed 's/^/   /' || true
exit $status
