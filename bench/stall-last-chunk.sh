#!/usr/bin/env bash
# The stalled last chunk, reproduced: a provisioned host runs -install again,
# and the simulated controller is stopped (SIGSTOP) for STALL seconds while
# the upload's last chunk is in flight, then continued. It stores the new
# certificate late, after the IPMI command library gave up. Prints, per run,
# the tool's exit status, the record's controller_may_hold, whether the
# controller holds the bundle's certificate, whether the run kept its
# unconfirmed bundle aside, the verdicts of a plain vekcertprov-status and of
# --verify, and what --verify left (which bundle, and whether the kept one
# is still there). Not a test: never run from CTest or CI.
# Uses the build of bench/verify-benchmark.sh (build/bench; run that
# first). Settings: VEK_STALL_SECONDS (default 25), VEK_STALL_RUNS (default 5).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench
run=$build/run
stall=${VEK_STALL_SECONDS:-25}
runs=${VEK_STALL_RUNS:-5}
[ -x "$build/src/vekcertprov-status" ] || { echo "stall-last-chunk: run bench/verify-benchmark.sh first" >&2; exit 1; }

export VEK_TLS_ENDPOINT=$build/simulator/vek_tls_endpoint
. "$root/simulator/start-simulator.sh"
export LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs"
export KRSUPT_AGENT_DIR="$run/agent"
tool=$build/src/vekcertprov
status=$build/src/vekcertprov-status
verdict() { "$@" --json | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["verdict"], "-", j["summary"][:90])'; }
stored_matches_bundle() {
  local bundle_certificate
  bundle_certificate=$(openssl pkcs12 -in "$run/etc/rceclient.p12" -nokeys -clcerts -passin pass:qupa 2>/dev/null | openssl x509)
  [ "$bundle_certificate" = "$(openssl x509 -in "$simulator_stored" 2>/dev/null)" ] && echo yes || echo no
}

for round in $(seq "$runs"); do
  rm -rf "$run"
  mkdir -p "$run"/etc "$run"/tmp "$run"/agent/ini
  vek_start_simulator "$run/controller" "$build/simulator/vek_ipmi_sim_module.so" stalladmin >/dev/null
  export KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_USER=stalladmin
  export KRVEKKCS_LAN_PASSWORD_FILE="$simulator_password_file"
  endpoint=127.0.0.1:$tls_endpoint_port
  "$tool" -install
  # Chunks from offset 1000 on are held 300 ms, so that the last one is
  # surely in flight when the controller stops.
  printf 'delay_offsets=1000-65535\ndelay_ms=300\n' >"$run/controller/faults"
  log=$run/controller/ipmi_sim.log
  before=$(grep -c "upload chunk at offset" "$log" || true)
  "$tool" -install &
  tool_pid=$!
  # The chunk before the last: offset + 25 short of the total, offset + 50 not.
  while kill -0 "$tool_pid" 2>/dev/null; do
    if tail -n +"$((before + 1))" "$log" | grep "upload chunk at offset" |
      awk '{o=$7; sub(",","",o); t=$10; if (o + 25 < t && o + 50 >= t) found=1} END {exit !found}'; then
      break
    fi
    sleep 0.01
  done
  kill -STOP "$simulator_pid"
  sleep "$stall"
  kill -CONT "$simulator_pid"
  set +e
  wait "$tool_pid"
  exit_status=$?
  set -e
  rm -f "$run/controller/faults"
  sleep 1  # the late answer and the store
  may_hold=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("controller_may_hold"))' \
    "$run/var/lib/vekcertprov/last-run.json")
  echo "run $round: exit $exit_status, controller_may_hold $may_hold, controller holds the bundle's certificate: $(stored_matches_bundle)"
  aside=$run/etc/.rceclient.p12.unconfirmed
  echo "   unconfirmed bundle kept aside: $([ -e "$aside" ] && echo yes || echo no)"
  echo "   plain status:  $(verdict "$status")"
  echo "   --verify:      $(verdict "$status" --verify --endpoint "$endpoint")"
  echo "   afterwards: controller holds the bundle's certificate: $(stored_matches_bundle)," \
    "unconfirmed bundle left: $([ -e "$aside" ] && echo yes || echo no)"
  echo "   plain status:  $(verdict "$status")"
  kill -TERM "$simulator_pid"
  wait "$simulator_pid" 2>/dev/null || true
done
