#!/bin/sh
# Builds the Debian package, installs it with apt-get into this machine's
# system, uses it (ldconfig finds the library; the installed examples build
# with pkg-config and with find_package without any path given, and run a
# payment against the IP simulator in private namespaces), then removes it
# and checks that nothing of it is left.
#
# It changes the system's package database, so it runs only where that is
# wanted: RYN_ALLOW_SYSTEM_INSTALL=1 (CI sets it), as root, and only when
# the package is not installed already. Otherwise it reports "skipped" (77).
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR SPMSIM_IP
set -eu
build=$1 source=$2 spmsim_ip=$3
if [ "${RYN_ALLOW_SYSTEM_INSTALL:-}" != 1 ]; then
  echo "skipped: installs a package into this system; set RYN_ALLOW_SYSTEM_INSTALL=1 to allow it"; exit 77
fi
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (apt-get)"; exit 77; fi
if dpkg-query -W -f '${Status}' rynservice 2>/dev/null | grep -q 'install ok'; then
  echo "skipped: rynservice is installed on this system already; it is left alone"; exit 77
fi
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
installed=0
cleanup() {
  [ $installed = 1 ] && apt-get remove -y --purge rynservice >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

echo "== cpack -G DEB"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/rynservice_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >"$work/files"
check "the package holds the library, its headers, the tool" \
  sh -c "grep -qx /usr/lib/libRYNService.so.1 '$work/files' && grep -qx /usr/include/RYNService/RYNService.h '$work/files' && grep -qx /usr/bin/ryn '$work/files'"
dpkg-deb -f "$deb" Depends >"$work/depends"
check "its dependencies were computed (libc6, libssl3)" sh -c "grep -q libc6 '$work/depends' && grep -q libssl3 '$work/depends'"

echo "== apt-get install ./$(basename "$deb")"
installed=1
(cd "$(dirname "$deb")" && apt-get install -y "./$(basename "$deb")") >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
check "ldconfig -p finds libRYNService.so.1" sh -c "ldconfig -p | grep -q 'libRYNService.so.1 '"
check "ldconfig -p finds libRynBridge.so.1" sh -c "ldconfig -p | grep -q 'libRynBridge.so.1 '"
check "pkg-config knows rynservice" sh -c "pkg-config --modversion rynservice | grep -qx '$(dpkg-deb -f "$deb" Version)'"

examples=/usr/share/doc/rynservice/examples
mkdir "$work/demo"
make -s -C "$work/demo" -f "$examples/demo/Makefile" CFLAGS="-O2 -Wall -Wextra -Werror" >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; fail "the demo does not build against the package"; }
cmake -S "$examples/cmake" -B "$work/cmake" -G Ninja >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the CMake example does not build against the package"; }
check "find_package found the package under /usr" \
  grep -qx "RYNService_DIR:PATH=/usr/lib/cmake/RYNService" "$work/cmake/CMakeCache.txt"

cat >"$work/run.sh" <<'RUN'
#!/bin/sh
# Inside private namespaces: the simulator on loopback, both examples and the installed ryn.
set -u
work=$1 spmsim_ip=$2 checks=$3
mkdir -p "$work/home/.CalvorinKestova"
printf 'Type=3;AddrIP=127.0.0.1;Name=PACKAGED;UseSsl=0' >"$work/home/.CalvorinKestova/KestovaLinux.txt"
export RYN_HOME="$work/home"
"$spmsim_ip" --host 127.0.0.1 --retry-max 500 >"$work/sim.log" 2>&1 &
sim=$!
"$work/demo/ryn_demo" --amount 2500 --receipt "$work/receipt.png" >"$work/demo.out" 2>&1
"$work/cmake/ryn_pay_example" 1234 >"$work/cmake.out" 2>&1
ryn status --json >"$work/status.json" 2>&1
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
if [ -x "$java" ]; then
  # No library path given: the JVM finds /usr/lib/jni itself.
  "$java" -cp /usr/share/java/rynbridge.jar "$checks/InstalledCheck.java" >"$work/java.out" 2>&1
fi
kill $sim
wait
exit 0
RUN
"$source/tests/run_private.sh" sh "$work/run.sh" "$work" "$spmsim_ip" "$source/tests/package" ||
  fail "the run in private namespaces failed"
check "the demo's payment is approved" grep -q "Payment APPROVED" "$work/demo.out"
check "the CMake example's payment is approved" grep -q "^APPROVED 000000001234 978 code 0000" "$work/cmake.out"
check "ryn (from PATH) sees the terminal" grep -q '"connected":true' "$work/status.json"
[ -f "$work/java.out" ] && check "Java loads the installed bindings" grep -qx "serverStatus -2147483648" "$work/java.out"

echo "== apt-get remove --purge rynservice"
apt-get remove -y --purge rynservice >"$work/apt-remove.log" 2>&1 || { cat "$work/apt-remove.log"; fail "removal failed"; }
installed=0
check "the package is gone from dpkg's database" sh -c "! dpkg-query -W -f '\${Status}' rynservice 2>/dev/null | grep -q 'install ok'"
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done <"$work/files")
check "no file of the package is left" test -z "$left"
[ -z "$left" ] || echo "$left"
check "ldconfig -p no longer lists the library" sh -c "! ldconfig -p | grep -q libRYNService"
check "no folder of the package is left" sh -c "! test -e /usr/include/RYNService && ! test -e /usr/lib/cmake/RYNService && ! test -e /usr/share/doc/rynservice"

if [ $failures -ne 0 ]; then
  for f in demo.out cmake.out status.json java.out sim.log; do [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test: all checks passed"
