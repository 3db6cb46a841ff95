#!/usr/bin/env bash
# vekcertprov-status --verify against the example agent doing the same steps
# (the server certificate's download over IPMI with HXKRVEKServerCertRetrieve,
# then one mutual-TLS request to the controller's TLS endpoint with the
# bundle), interleaved in one run, with a plain (offline) vekcertprov-status
# beside them. Target: --verify at most 1.05 times the agent. Not a test:
# never run from CTest (CI runs it once as a smoke run, judging no figure).
# Builds the Release programs in build/bench, the tree bench/run-benchmarks.sh
# uses too (their fixed paths inside build/bench/run), starts its own simulated controller and TLS
# endpoint on free loopback ports, provisions once, and prints medians and
# ratios. Settings: VEK_BENCH_RUNS (rounds, default 41); VEK_BENCH_SMOKE=1
# judges no target. Takes about a minute.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/bench
. "$bench/release-tree.sh"
build=$bench_build
run=$bench_run
runs=${VEK_BENCH_RUNS:-41}

for program in ipmi_sim python3; do
  command -v "$program" >/dev/null || { echo "verify-benchmark: $program is needed" >&2; exit 1; }
done

vek_bench_release_tree vekcertprov vekcertprov_status vek_example_agent vek_tls_endpoint \
  vek_ipmi_sim_module krsupt krvekkcs vek_measure

rm -rf "$run"
mkdir -p "$run"/etc "$run"/tmp "$run"/agent/ini
record=$run/results.jsonl

export VEK_TLS_ENDPOINT=$build/simulator/vek_tls_endpoint
. "$root/simulator/start-simulator.sh"
user=benchadmin
trap 'kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null || true' EXIT
vek_start_simulator "$run/controller" "$build/simulator/vek_ipmi_sim_module.so" "$user"

# The IPMI command library's settings reach every measured program alike.
export LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs"
export KRSUPT_AGENT_DIR="$run/agent"
export KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$simulator_port" KRVEKKCS_LAN_USER="$user"
export KRVEKKCS_LAN_PASSWORD_FILE="$simulator_password_file" KRVEKKCS_LAN_CIPHER_SUITE=3
tool=$build/src/vekcertprov
status=$build/src/vekcertprov-status
agent=$build/examples/agent/vek_example_agent
endpoint=127.0.0.1:$tls_endpoint_port

bundle_password_file=$run/bundle-password
(umask 077 && printf 'qupa\n' >"$bundle_password_file")

echo "== Provisioning once, then a sanity check of both"
"$tool" -install || { echo "vekcertprov -install failed"; cat "$run/controller/ipmi_sim.log"; exit 1; }
"$status" --verify --endpoint "$endpoint" || { echo "vekcertprov-status --verify is not OK" >&2; exit 1; }
"$agent" --bundle "$run/etc/rceclient.p12" --password-file "$bundle_password_file" \
  --server-certificate "$run/tmp/agent-server-certificate.pem" --connect "$endpoint" >/dev/null ||
  { echo "the example agent was not let in" >&2; exit 1; }

echo
python3 "$bench/interleave.py" --measure "$build/bench/vek_measure" --record "$record" \
  --title "6. live proof" --runs "$runs" \
  "status-verify=$status --verify --endpoint $endpoint" \
  "example-agent=$agent --bundle $run/etc/rceclient.p12 --password-file $bundle_password_file --server-certificate $run/tmp/agent-server-certificate.pem --connect $endpoint" \
  "status-plain=$status"

python3 - "$record" "${VEK_BENCH_SMOKE:-}" <<'EOF'
import json
import sys

results = {}
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    results[entry["name"]] = entry["median_ms"]
verify, agent, plain = results["status-verify"], results["example-agent"], results["status-plain"]
ratio = verify / agent
judged = "not judged in a smoke run" if sys.argv[2] else ("met" if ratio <= 1.05 else "MISSED")
print("== Summary (medians)")
print(f"6. --verify {verify:.1f} ms, the example agent's same steps {agent:.1f} ms, "
      f"ratio {ratio:.3f} (target <= 1.05): {judged}; plain status {plain:.1f} ms")
EOF
