#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, package and demo the
# tool. Run as root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config libssl-dev openssl
  libfreeipmi-dev
  # tests: GoogleTest, the controller simulator and the IPMI clients that cross-check it
  libgtest-dev googletest openipmi libopenipmi-dev ipmitool freeipmi-tools binutils
  curl  # the mutual-TLS tests and the demo

  # fault tests: kills and errors injected into system calls
  strace
  # fuzzing and benchmarks
  clang libclang-rt-14-dev libbenchmark-dev
  # packaging
  dpkg-dev file groff-base
  # the in-band test: a QEMU guest with a KCS interface
  qemu-system-x86 busybox-static linux-image-amd64 python3
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
