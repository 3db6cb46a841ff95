#!/usr/bin/env bash
# Fleet benchmark: the collection's rollout (quibro.vek.rollout) against a
# minimal hand-written playbook (bench/fleet-peer.yml: copy the packages,
# install them, write the password file, run -install, nothing else), side by
# side in one run, for N = 1, 10, 50 and 200 servers (overlay mounts over the
# fleet test's cached debootstrap root, one simulated controller per server),
# forks 50. For each N, on fresh servers: the peer, the collection's first
# rollout (default batches, and in one batch), then its second rollout (every
# server OK); wall time, CPU time, peak memory and the report play's time of
# each (bench/fleet_benchmark.py). Not a test; prints one line per run and
# writes all figures to build/debug/fleet-benchmark.json.
#
#   bench/fleet-benchmark.sh [N...]          (default: 1 10 50 200)
# Needs a built debug tree (cmake --preset debug && cmake --build --preset debug)
# and root (overlay mounts, chroot).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/debug
sizes=("$@"); ((${#sizes[@]})) || sizes=(1 10 50 200)
exec python3 "$root/bench/fleet_benchmark.py" --source-dir "$root" --build "$build" \
  --output "$build/fleet-benchmark.json" "${sizes[@]}"
