#!/usr/bin/env bash
# The runs that end without provisioning, side by side with an earlier
# version of the tool, and the whole -install run against bare key
# generation. Not a test: never run from CTest. Builds the Release tool in
# build/bench-early/current and the given earlier commit (default b33ec64, the
# last one before the run record) from `git archive` in
# build/bench-early/baseline, both with their fixed paths inside
# build/bench-early/run, starts its own simulated controller, and prints
# medians and ratios (bench/interleave.py) of:
#   1. an unsupported controller (0xC1 to the probe) over an earlier bundle:
#      exit 0, nothing touched;
#   2. no IPMI device (in-band, no /dev/ipmi0): the run goes ahead, its upload
#      fails and the earlier bundle is put back. On a host this is also what a
#      server without ipmi_devintf meets: the library finds no device node
#      either way. Skipped where the host has a device;
#   3. the whole -install run against `openssl genpkey` of an RSA-2048 key.
# Both versions load this tree's stand-in libraries, so only the tool differs.
# Settings: VEK_EARLY_RUNS (rounds of 1 and 2, default 61), VEK_WHOLE_RUNS
# (rounds of 3, default 61). Takes about three minutes.
#
#   bench/early-exits.sh [COMMIT]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/bench
baseline_commit=${1:-b33ec64}
top=$root/build/bench-early
run=$top/run
early_runs=${VEK_EARLY_RUNS:-61}
whole_runs=${VEK_WHOLE_RUNS:-61}

for program in ipmi_sim openssl python3 git; do
  command -v "$program" >/dev/null || { echo "early-exits: $program is needed" >&2; exit 1; }
done

# build NAME SOURCE TARGETS...: a Release build with the fixed paths in $run/NAME.
build() {
  local name=$1 source=$2
  shift 2
  local directory=$top/$name
  mkdir -p "$directory"
  cmake -S "$source" -B "$directory" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF \
    -DVEK_BUILD_BENCHMARKS=ON -DVEK_BUNDLE_PATH="$run/$name/etc/rceclient.p12" \
    -DVEK_EXPORT_PATH="$run/$name/tmp/ClientCert.crt" \
    -DVEK_STATE_DIRECTORY="$run/$name/var/lib/vekcertprov" >"$directory.configure.log" 2>&1 ||
    { cat "$directory.configure.log"; exit 1; }
  cmake --build "$directory" -j8 --target "$@" >"$directory.build.log" 2>&1 ||
    { tail -40 "$directory.build.log"; exit 1; }
}

echo "== Building this tree and $baseline_commit in $top"
rm -rf "$top/baseline-source"
mkdir -p "$top/baseline-source"
git -C "$root" archive "$baseline_commit" | tar -x -C "$top/baseline-source"
build current "$root" vekcertprov vek_ipmi_sim_module krsupt krvekkcs vek_measure
build baseline "$top/baseline-source" vekcertprov

rm -rf "$run"
for name in current baseline; do mkdir -p "$run/$name/etc" "$run/$name/tmp"; done
mkdir -p "$run/agent/ini"
current=$top/current/src/vekcertprov
baseline=$top/baseline/src/vekcertprov
record=$run/results.jsonl

. "$root/simulator/start-simulator.sh"
trap 'kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null || true' EXIT
vek_start_simulator "$run/controller" "$top/current/simulator/vek_ipmi_sim_module.so" benchadmin
faults=$run/controller/faults

export LD_LIBRARY_PATH="$top/current/standins/krsupt:$top/current/standins/krvekkcs"
export KRSUPT_AGENT_DIR="$run/agent"
export KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_USER=benchadmin
export KRVEKKCS_LAN_PASSWORD_FILE="$simulator_password_file" KRVEKKCS_LAN_CIPHER_SUITE=3
unset VEKCERTPROV_DEBUG

echo "== Earlier bundles: one provisioning run of each version"
for tool in "$current" "$baseline"; do
  "$tool" -install || { echo "early-exits: $tool -install failed" >&2; exit 1; }
done
# Each early exit must leave the earlier bundle as it was.
sums() { sha256sum "$run"/current/etc/rceclient.p12 "$run"/baseline/etc/rceclient.p12; }
before=$(sums)

interleave() { python3 "$bench/interleave.py" --measure "$top/current/bench/vek_measure" --record "$record" "$@"; }

echo
printf 'unsupported=0xC1\n' >"$faults"
interleave --title "1. unsupported controller over an earlier bundle" --runs "$early_runs" \
  "current=$current -install" "$baseline_commit=$baseline -install"
rm -f "$faults"
[ "$(sums)" = "$before" ] || { echo "early-exits: an unsupported run changed a bundle" >&2; exit 1; }

echo
if [ -e /dev/ipmi0 ] || [ -e /dev/ipmi/0 ] || [ -e /dev/ipmidev/0 ]; then
  echo "== 2. no IPMI device: skipped, this host has one"
else
  KRVEKKCS_INTERFACE=inband interleave --title "2. no IPMI device (in-band, no /dev/ipmi0)" \
    --runs "$early_runs" "current:255=$current -install" "$baseline_commit:255=$baseline -install"
  [ "$(sums)" = "$before" ] || { echo "early-exits: a run without a device changed a bundle" >&2; exit 1; }
fi

echo
interleave --title "3. whole -install run against bare key generation" --runs "$whole_runs" \
  "current=$current -install" \
  "openssl-genpkey=openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $run/genpkey.pem"
