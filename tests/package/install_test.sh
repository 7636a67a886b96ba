#!/bin/sh
# Installs the build into a fresh prefix and uses it as a user would: the
# layout (versioned libraries with their SONAME, relative run paths, the
# headers, pkg-config and CMake files, the tool, the bindings), then the
# installed examples built against it with pkg-config alone (the demo) and
# with find_package alone (the CMake example), each running a payment
# against the IP terminal simulator, and the installed ryn asking for the
# status. Runs inside tests/run_private.sh (private /tmp, home and network).
# Usage: install_test.sh BUILD_DIR SPMSIM_IP
set -eu
build=$1 spmsim_ip=$2
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
prefix=$work/prefix
sim=
cleanup() { [ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

echo "== cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
lib=$prefix/lib
docs=$prefix/share/doc/rynservice

# The file the dynamic loader takes for NAME when it loads FILE.
resolved() { readlink -f "$(ldd "$1" | sed -n "s/^[[:space:]]*$2 => \([^ ]*\) .*/\1/p")"; }
soname() { readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p'; }
runpath() { readelf -d "$1" | sed -n 's/.*Library \(run\|r\)path: \[\(.*\)\]/\2/p'; }
for l in RYNService RynBridge; do
  check "lib$l.so.1 is the SONAME of the real file" test "$(soname "$lib/lib$l.so.1.0.0")" = "lib$l.so.1"
  check "lib$l.so.1 and lib$l.so link to it" \
    test "$(readlink "$lib/lib$l.so.1")" = "lib$l.so.1.0.0" -a "$(readlink "$lib/lib$l.so")" = "lib$l.so.1"
done
check "the bridge finds the service beside it" test "$(runpath "$lib/libRynBridge.so.1.0.0")" = '$ORIGIN'
check "ryn finds the library in ../lib" test "$(runpath "$prefix/bin/ryn")" = '$ORIGIN/../lib'
for f in $(find "$prefix" -type f \( -name '*.so*' -o -path '*/bin/*' \)); do
  case "$(runpath "$f")" in *"$build"*) fail "$f keeps a run path into the build tree" ;; esac
done
for h in $(cd "$source/include" && ls *.h); do
  [ -f "$prefix/include/RYNService/$h" ] || fail "header $h not installed"
done
check "pkg-config and CMake files" test -f "$lib/pkgconfig/rynservice.pc" -a -f "$lib/pkgconfig/rynbridge.pc" \
  -a -f "$lib/cmake/RYNService/RYNServiceConfig.cmake" -a -f "$lib/cmake/RYNService/RYNServiceConfigVersion.cmake"
if [ -f "$build/rynbridge.jar" ]; then
  check "jar and JNI library" test -f "$prefix/share/java/rynbridge.jar" -a -f "$lib/jni/libRynBridgeJni.so"
  check "the JNI library finds the bridge in the prefix" \
    test "$(resolved "$lib/jni/libRynBridgeJni.so" libRynBridge.so.1)" = "$lib/libRynBridge.so.1.0.0"
fi
check "no static archives or test programs installed" \
  test -z "$(find "$prefix" -name '*.a' -o -name 'spmsim*' -o -name '*_test')"

echo "== the demo, built with pkg-config only"
export PKG_CONFIG_PATH="$lib/pkgconfig"
check "pkg-config points into the prefix" sh -c "pkg-config --cflags --libs rynservice | grep -q '$prefix'"
mkdir "$work/demo"
make -s -C "$work/demo" -f "$docs/examples/demo/Makefile" CFLAGS="-O2 -Wall -Wextra -Werror" >"$work/make.log" 2>&1 ||
  { cat "$work/make.log"; fail "the demo does not build with pkg-config"; }
check "the file sharing demo builds with pkg-config too" test -x "$work/demo/ryn_files_demo"

echo "== the CMake example, built with find_package only"
unset PKG_CONFIG_PATH
cmake -S "$docs/examples/cmake" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the CMake example does not build with find_package"; }
check "find_package found the prefix's package" \
  grep -qx "RYNService_DIR:PATH=$lib/cmake/RYNService" "$work/cmake/CMakeCache.txt"

echo "== payments against the IP terminal simulator"
home=$work/home
mkdir -p "$home/.CalvorinKestova"
printf 'Type=3;AddrIP=127.0.0.1;Name=INSTALLED;UseSsl=0' >"$home/.CalvorinKestova/KestovaLinux.txt"
export RYN_HOME="$home"
"$spmsim_ip" --host 127.0.0.1 --retry-max 500 >"$work/sim.log" 2>&1 &
sim=$!
if [ -x "$work/demo/ryn_demo" ]; then
  check "the demo takes the prefix's library" \
    test "$(LD_LIBRARY_PATH=$lib resolved "$work/demo/ryn_demo" libRYNService.so.1)" = "$lib/libRYNService.so.1.0.0"
  LD_LIBRARY_PATH=$lib "$work/demo/ryn_demo" --amount 2500 --receipt "$work/receipt.png" >"$work/demo.out" 2>&1 || true
  check "the demo's payment is approved" grep -q "Payment APPROVED" "$work/demo.out"
  check "the demo printed the receipt" grep -q "AMOUNT 25.00 978" "$work/demo.out"
fi
if [ -x "$work/cmake/ryn_pay_example" ]; then
  check "the CMake example takes the prefix's library without help" \
    test "$(resolved "$work/cmake/ryn_pay_example" libRYNService.so.1)" = "$lib/libRYNService.so.1.0.0"
  "$work/cmake/ryn_pay_example" 1234 >"$work/cmake.out" 2>&1 || true
  check "the CMake example's payment is approved" grep -q "^APPROVED 000000001234 978 code 0000" "$work/cmake.out"
fi
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
if [ -f "$prefix/share/java/rynbridge.jar" ] && [ -x "$java" ]; then
  check "Java loads the installed bindings" "$java" -Djava.library.path="$lib/jni" \
    -cp "$prefix/share/java/rynbridge.jar" "$(dirname "$0")/InstalledCheck.java"
fi
"$prefix/bin/ryn" status --json >"$work/status.json" 2>&1 || true
check "the installed ryn loads the installed library and sees the terminal" grep -q '"connected":true' "$work/status.json"

if [ $failures -ne 0 ]; then
  for f in demo.out cmake.out status.json sim.log; do [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "install test: all checks passed"
