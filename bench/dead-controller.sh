#!/usr/bin/env bash
# How long the tool takes to fail when no controller answers: the IPMI
# library stand-in gives up on a controller that never answered the process,
# so the probe's failed session is the only wait of a run; and on one that
# opens sessions but answers no certificate command, after one command's
# window the later commands get one short try each. Not a test: never
# run from CTest or CI. Builds the Release tool in build/bench (its fixed
# paths inside build/bench/dead-controller) and prints, per case, the median
# and worst wall time of VEK_DEAD_RUNS runs (default 5) and their exit status:
#   1. LAN, nothing listening on the port, default settings (20 s session time-out);
#   2. LAN, a controller that refuses the password (ipmi_sim);
#   3. LAN, a controller that opens sessions but never answers the
#      certificate command (ipmi_sim with answer_nothing=1 in its fault file);
#   4. in-band, no /dev/ipmi0 (skipped where the host has one);
#   5. LAN, a slow controller: every certificate command held 1 s, and
#      one chunk of the upload held 3 s (-install, which must succeed).
# Each run starts with an earlier bundle in place. Takes about 15 minutes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench
run=$build/dead-controller
runs=${VEK_DEAD_RUNS:-5}

for program in ipmi_sim python3; do
  command -v "$program" >/dev/null || { echo "dead-controller: $program is needed" >&2; exit 1; }
done

echo "== Building in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCHMARKS=ON \
  -DVEK_BUNDLE_PATH="$run/etc/rceclient.p12" -DVEK_EXPORT_PATH="$run/tmp/ClientCert.crt" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j6 --target vekcertprov vek_ipmi_sim_module krsupt krvekkcs >"$build.build.log" 2>&1 ||
  { tail -40 "$build.build.log"; exit 1; }
# The bundle path is fixed at configure time; run-benchmarks.sh configures the same tree with its own.
grep -q "$run/etc/rceclient.p12" "$build/CMakeCache.txt" ||
  { echo "dead-controller: $build was configured for other paths" >&2; exit 1; }

rm -rf "$run"
mkdir -p "$run"/etc "$run"/tmp "$run"/agent/ini
tool=$build/src/vekcertprov
export LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs"
export KRSUPT_AGENT_DIR="$run/agent"
unset KRVEKKCS_LAN_SESSION_TIMEOUT_MS KRVEKKCS_LAN_CIPHER_SUITE VEKCERTPROV_DEBUG
(umask 077 && printf 'not-the-password\n' >"$run/wrong-password")
head -c 1500 /dev/urandom >"$run/earlier-bundle"

# Wall seconds of one run, then its exit status. $before_run, when set, names
# a function that prepares the controller first (not timed).
before_run=
time_run() {
  if [ -n "$before_run" ]; then "$before_run" >/dev/null 2>&1; fi
  cp "$run/earlier-bundle" "$run/etc/rceclient.p12"
  local started ended status=0
  started=$(date +%s.%N)
  "$tool" "$1" >/dev/null 2>&1 || status=$?
  ended=$(date +%s.%N)
  echo "$(python3 -c "print(f'{$ended - $started:.3f}')") $status"
}

# Median and worst of $runs runs of one case.
measure() {
  local title=$1 mode=$2 times=() statuses=() line
  for _ in $(seq "$runs"); do
    line=$(time_run "$mode")
    times+=("${line% *}")
    statuses+=("${line#* }")
  done
  python3 - "$title" "$mode" "${times[*]}" "${statuses[*]}" <<'PY'
import statistics, sys
title, mode, times, statuses = sys.argv[1], sys.argv[2], [float(t) for t in sys.argv[3].split()], sys.argv[4].split()
print(f"{title:<46} {mode:<9} median {statistics.median(times):7.3f} s  worst {max(times):7.3f} s  exit {','.join(sorted(set(statuses)))}")
PY
}

free_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== $runs runs per case"
export KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$free_port" KRVEKKCS_LAN_USER=admin
export KRVEKKCS_LAN_PASSWORD_FILE="$run/wrong-password"
measure "1. LAN, nothing on 127.0.0.1:$free_port" -install
measure "1. LAN, nothing on 127.0.0.1:$free_port" -delete

. "$root/simulator/start-simulator.sh"
trap 'kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null || true; stop_silent_controller' EXIT
vek_start_simulator "$run/controller" "$build/simulator/vek_ipmi_sim_module.so" benchadmin
export KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_USER=benchadmin
measure "2. LAN, wrong password" -install

# The module holds a silent answer back for 10 s and ipmi_sim serves one
# request at a time, so the simulator stays stalled by the retransmissions of
# a run for long after it; each run gets a fresh one, whose sessions open
# until the first certificate command arrives.
# Each run is timed in a subshell, so the fresh simulator's pid goes through a file.
stop_silent_controller() {
  [ -f "$run/silent.pid" ] && kill -TERM "$(cat "$run/silent.pid")" 2>/dev/null
  rm -f "$run/silent.pid"
}
silent_controller() {
  stop_silent_controller
  rm -rf "$run/silent"
  vek_start_simulator "$run/silent" "$build/simulator/vek_ipmi_sim_module.so" benchadmin
  echo "$simulator_pid" >"$run/silent.pid"
  printf 'answer_nothing=1\n' >"$run/silent/faults"
  export KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_PASSWORD_FILE="$simulator_password_file"
}
before_run=silent_controller
measure "3. LAN, certificate command never answered" -install
measure "3. LAN, certificate command never answered" -delete
before_run=
stop_silent_controller

export KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_PASSWORD_FILE="$simulator_password_file"
printf 'delay_ms=1000\n' >"$run/controller/faults"
measure "5. LAN, every certificate command takes 1 s" -install
printf 'delay_ms=3000\ndelay_offsets=500\n' >"$run/controller/faults"
measure "5. LAN, the chunk at offset 500 takes 3 s" -install
rm -f "$run/controller/faults"

unset KRVEKKCS_INTERFACE KRVEKKCS_LAN_HOST KRVEKKCS_LAN_USER KRVEKKCS_LAN_PASSWORD_FILE
if [ -e /dev/ipmi0 ] || [ -e /dev/ipmi/0 ] || [ -e /dev/ipmidev/0 ]; then
  echo "4. in-band: skipped, this host has an IPMI device node"
else
  measure "4. in-band, no /dev/ipmi0" -install
  measure "4. in-band, no /dev/ipmi0" -delete
fi
