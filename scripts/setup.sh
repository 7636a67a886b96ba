#!/bin/sh
# One-time set-up of a fresh Debian 12 machine: build tools, test peers, and
# lwIP's source for the terminal simulator. Run as root (or with sudo).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "setup: run as root (apt-get install)"; exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config \
  clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
  openssl iproute2 util-linux procps socat ncat curl python3 \
  dpkg-dev xz-utils ca-certificates \
  openjdk-17-jdk-headless \
  doxygen
# The macOS framework's Objective-C classes, built against GNUstep Base,
# and dnsmasq, the DHCP and DNS server of their tests.
apt-get install -y --no-install-recommends gobjc++ libgnustep-base-dev dnsmasq-base
# tshark reads the link captures back in the tests. Its package asks whether
# non-root users may capture: the non-interactive answer (no) is what we want.
apt-get install -y --no-install-recommends tshark
# It must read a capture as root (the tests run as root): an empty one of
# link type 50.
empty=$(mktemp)
printf '\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\377\377\000\000\062\000\000\000' >"$empty"
tshark -r "$empty" >/dev/null 2>&1 || { echo "setup: tshark cannot read a capture"; rm -f "$empty"; exit 1; }
rm -f "$empty"
"$here/fetch-lwip.sh"
