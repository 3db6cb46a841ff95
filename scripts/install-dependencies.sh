#!/usr/bin/env bash
# Installs the Debian 12 packages that a task needs. Run as root.
#
#   scripts/install-dependencies.sh [--demo] [--test]
#
#   --demo  build the tool and run scripts/demo.sh against the simulated
#           controller
#   --test  build, run the whole test suite (the in-band test's QEMU guest
#           included), package, lint, fuzz and benchmark
# Without an option, both.
set -euo pipefail

usage() { echo "usage: $0 [--demo] [--test]" >&2; exit 2; }

want_demo=0 want_test=0
for argument in "$@"; do
  case $argument in
    --demo) want_demo=1 ;;
    --test) want_test=1 ;;
    -h | --help) usage ;;
    *) echo "$0: unknown option '$argument'" >&2; usage ;;
  esac
done
if ((want_demo == 0 && want_test == 0)); then want_demo=1 want_test=1; fi

# Building the tool, the stand-ins and the simulator module, and running the
# simulated controller.
# curl: the demo's and the tests' mutual-TLS request.
# python3: the simulator's free-port rule (simulator/free_port.py).
# nlohmann-json3-dev: the run record and vekcertprov-status's JSON.
packages=(build-essential cmake pkg-config libssl-dev openssl libfreeipmi-dev openipmi libopenipmi-dev curl python3
  nlohmann-json3-dev
  # libseccomp-dev: builds the system call filter of the tool and the status program
  libseccomp-dev)

if ((want_test)); then
  packages+=(
    # GoogleTest and the IPMI clients that cross-check the simulated controller
    libgtest-dev googletest ipmitool freeipmi-tools binutils
    # fault tests: kills and errors injected into system calls
    strace
    # vekcertprov-status --prometheus scraped by a real node_exporter; the
    # shipped alert rules checked and tested with promtool (prometheus); the
    # sudoers example checked with visudo and run with sudo
    prometheus-node-exporter prometheus sudo
    # fuzzing, lint and benchmarks
    clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev
    # packaging: dpkg-shlibdeps, the man page check, lintian, a shell for the
    # maintainer scripts in the scratch root the packages are installed into,
    # and systemd-analyze for the shipped units (systemd)
    dpkg-dev file groff-base lintian busybox-static systemd
    # the in-band test: a QEMU guest with a KCS interface
    qemu-system-x86 linux-image-amd64
    # the fleet test: the Ansible collection, its lint, and the servers' base
    # root (community.general, with the chroot connection, comes with ansible);
    # the modules' unit tests and the style checks of the collection (git:
    # ansible-test sanity lists its files from git)
    ansible ansible-lint debootstrap python3-pytest pycodestyle pylint yamllint git
  )
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
