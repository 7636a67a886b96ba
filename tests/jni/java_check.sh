#!/bin/sh
# Runs BridgeCheck (the Java bindings with good and bad arguments) under
# -Xcheck:jni, inside the private namespaces of tests/run_private.sh: a fake
# sysfs tree bound over /sys, a private home, and spmsim-ip as the IP
# terminal on loopback. Passes when the program printed "BridgeCheck OK",
# the JVM exited with 0, said nothing about JNI misuse and wrote no fatal
# error file.
# Usage: java_check.sh JAVA MAKE_FAKE_SYSFS SPMSIM_IP LIBDIR CLASSPATH MODE
set -eu
java=$1 make_sysfs=$2 spmsim_ip=$3 libdir=$4 classpath=$5 mode=$6

work=$(mktemp -d /tmp/java-check.XXXXXX)
"$make_sysfs" "$work/sys"
mount --bind "$work/sys" /sys
export RYN_HOME="$work/home"
mkdir -p "$RYN_HOME/.CalvorinKestova"
printf 'Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0' > "$RYN_HOME/.CalvorinKestova/KestovaLinux.txt"

"$spmsim_ip" --host 127.0.0.1 --retry-max 500 >"$work/sim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

status=0
(cd "$work" && "$java" -Xcheck:jni -XX:-UsePerfData -XX:ErrorFile="$work/hs_err_%p.log" \
  -Djava.library.path="$libdir" -cp "$classpath" BridgeCheck "$mode") >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"

fail=0
[ "$status" -eq 0 ] || { echo "java exited with $status"; fail=1; }
grep -qx "BridgeCheck OK" "$work/out.txt" || { echo "BridgeCheck did not finish"; fail=1; }
if grep -Eq "FATAL ERROR|WARNING in native method|JNI WARNING|SIGSEGV|hs_err" "$work/out.txt"; then
  echo "the JVM reported a JNI problem"; fail=1
fi
if ls "$work"/hs_err_* >/dev/null 2>&1; then
  echo "fatal error file written:"; cat "$work"/hs_err_*; fail=1
fi
exit $fail
