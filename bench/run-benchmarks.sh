#!/usr/bin/env bash
# Benchmarks of vekcertprov against the usual tools, side by side, for
# docs/benchmarks.md. Not a test: never run from CTest (CI runs it once as a
# smoke run, judging no figure). Builds what it
# needs in build/bench (Release, the tool's fixed paths inside build/bench/run,
# shared with bench/verify-benchmark.sh: bench/release-tree.sh),
# starts its own simulated controller (ipmi_sim with the certificate command
# module) on a free loopback UDP port, and prints medians and ratios of:
#   1. whole run: `vekcertprov -install` against openssl req + openssl pkcs12 +
#      ipmitool exec (bench/peer-provision.sh), interleaved;
#   2. upload alone: the tool's upload, a bare libfreeipmi loop, ipmitool exec,
#      and one ipmitool process per chunk, all sending the same commands;
#   3. the stages beyond key generation: Google Benchmark (warm) and one run
#      stage by stage in fresh processes (cold);
#   4. peak resident size of a run against openssl req's;
#   5. whole run of the same build confined and with confinement turned off,
#      and the same without key generation (a controller without the feature).
# Takes about three minutes. Settings: VEK_BENCH_WHOLE_RUNS (whole runs,
# default 81: key generation's spread needs many), VEK_BENCH_RUNS (uploads and
# the rest, default 41), VEK_BENCH_CHUNK_RUNS (one process per chunk, default 11),
# VEK_BENCH_MEMORY_RUNS (peak memory, default 11). CI sets them all to a
# handful for a smoke run that only checks that everything still runs, with
# VEK_BENCH_SMOKE=1 so that the summary judges no target.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/bench
. "$bench/release-tree.sh"
build=$bench_build
run=$bench_run
whole_runs=${VEK_BENCH_WHOLE_RUNS:-81}
runs=${VEK_BENCH_RUNS:-41}
chunk_runs=${VEK_BENCH_CHUNK_RUNS:-11}
memory_runs=${VEK_BENCH_MEMORY_RUNS:-11}

for program in ipmi_sim ipmitool openssl python3 od awk; do
  command -v "$program" >/dev/null || { echo "run-benchmarks: $program is needed" >&2; exit 1; }
done

vek_bench_release_tree vekcertprov vek_ipmi_sim_module krsupt krvekkcs \
  vek_stage_benchmark vek_run_breakdown vek_upload_once vek_bare_upload vek_measure
[ -x "$build/bench/vek_stage_benchmark" ] || { echo "bench/ was not built (Google Benchmark missing?)" >&2; exit 1; }

rm -rf "$run"
mkdir -p "$run"/etc "$run"/tmp "$run"/agent/ini "$run"/peer "$run"/upload
record=$run/results.jsonl

. "$root/simulator/start-simulator.sh"
user=benchadmin
trap 'kill -TERM "$simulator_pid" 2>/dev/null; wait "$simulator_pid" 2>/dev/null || true' EXIT
vek_start_simulator "$run/controller" "$build/simulator/vek_ipmi_sim_module.so" "$user"
port=$simulator_port
password_file=$simulator_password_file
stored=$simulator_stored

# The IPMI command library's settings reach every measured program alike.
export LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs"
export KRSUPT_AGENT_DIR="$run/agent"
export KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$port" KRVEKKCS_LAN_USER="$user"
export KRVEKKCS_LAN_PASSWORD_FILE="$password_file" KRVEKKCS_LAN_CIPHER_SUITE=3
tool=$build/src/vekcertprov
ipmitool_connection="-I lanplus -C 3 -H 127.0.0.1 -p $port -U $user -f $password_file"

bundle_password_file=$run/bundle-password
(umask 077 && printf 'qupa\n' >"$bundle_password_file")
# No request extensions, so that openssl's certificate is the tool's kind (and length).
printf '[req]\ndistinguished_name = dn\n[dn]\n' >"$run/peer/req.cnf"

# The controller must hold exactly the certificate that `what` just made.
check_stored() {
  local what=$1 expected=$2
  cmp -s "$stored" "$expected" || { echo "run-benchmarks: the controller does not hold $what's certificate" >&2; exit 1; }
}

echo "== Sanity run of the tool against 127.0.0.1:$port"
"$tool" -install || { echo "vekcertprov -install failed"; cat "$run/controller/ipmi_sim.log"; exit 1; }
openssl pkcs12 -in "$run/etc/rceclient.p12" -nokeys -clcerts -passin "file:$bundle_password_file" 2>/dev/null |
  openssl x509 >"$run/upload/certificate.pem"
check_stored vekcertprov "$run/upload/certificate.pem"
"$bench/peer-provision.sh" "$run/peer" 127.0.0.1 "$port" "$user" "$password_file" "$bundle_password_file" \
  "$run/peer/req.cnf"
check_stored peer-provision.sh "$run/peer/cert.pem"
echo "   tool and peer both provisioned the controller"

interleave() { python3 "$bench/interleave.py" --measure "$build/bench/vek_measure" --record "$record" "$@"; }

echo
peer="$bench/peer-provision.sh $run/peer 127.0.0.1 $port $user $password_file $bundle_password_file $run/peer/req.cnf"
interleave --title "1. whole run" --runs "$whole_runs" \
  "vekcertprov=$tool -install" "openssl+ipmitool=$peer"
# What the peers spend besides key generation; the tool's share is in 3b.
cp "$run/peer/key.pem" "$run/peer/fixed-key.pem"
echo
interleave --title "1b. the peers without key generation" --runs "$runs" \
  "openssl+ipmitool-fixed-key=$peer $run/peer/fixed-key.pem"
check_stored peer-provision.sh "$run/peer/cert.pem"

# The same commands for every uploader: the tool's certificate in 25-byte chunks.
upload_text=$run/upload/certificate.pem
"$bench/pem-to-raw-commands.sh" "$upload_text" >"$run/upload/all.cmds"
head -n 1 "$run/upload/all.cmds" >"$run/upload/one.cmds"
head -c 25 "$upload_text" >"$run/upload/one-chunk.txt"
commands=$(wc -l <"$run/upload/all.cmds")
bare="$build/bench/vek_bare_upload 127.0.0.1:$port $user $password_file"
echo
echo "   upload: $(wc -c <"$upload_text") bytes, $commands commands; one session per process"
# A lone 25-byte chunk is a complete upload that is not a certificate: the
# controller answers it with 0xCC (204), after the same work as any chunk.
interleave --title "2. upload alone" --runs "$runs" \
  "tool-upload=$build/bench/vek_upload_once $upload_text" \
  "bare-libfreeipmi=$bare $run/upload/all.cmds" \
  "ipmitool-exec=ipmitool $ipmitool_connection exec $run/upload/all.cmds" \
  "tool-upload-1cmd=$build/bench/vek_upload_once $run/upload/one-chunk.txt 204" \
  "bare-libfreeipmi-1cmd=$bare $run/upload/one.cmds" \
  "ipmitool-exec-1cmd=ipmitool $ipmitool_connection exec $run/upload/one.cmds"
check_stored "the last upload" "$upload_text"
echo
interleave --title "2b. upload, one ipmitool process per chunk" --runs "$chunk_runs" \
  "ipmitool-per-chunk=$bench/ipmitool-per-chunk.sh 127.0.0.1 $port $user $password_file $run/upload/all.cmds" \
  "tool-upload=$build/bench/vek_upload_once $upload_text"
check_stored "the last upload" "$upload_text"

echo
echo "== 3. stages, warm (Google Benchmark)"
"$build/bench/vek_stage_benchmark" --benchmark_out="$run/stage_benchmark.json" --benchmark_out_format=json \
  2>&1 | grep -v '^\*\*\*'
echo
echo "== 3b. one run stage by stage, cold, $runs fresh processes (ms; hwm = peak KiB after the stage)"
for _ in $(seq "$runs"); do "$build/bench/vek_run_breakdown"; done >"$run/breakdown.txt"
# Without a mode the tool exits at once: loading it and its libraries, and exit.
interleave --title "3c. process start and exit alone" --runs "$runs" \
  "vekcertprov-no-mode:255=$tool" "true=true"

echo
interleave --title "4. peak memory (and time) against openssl req" --runs "$memory_runs" \
  "vekcertprov=$tool -install" \
  "openssl-req=openssl req -config $run/peer/req.cnf -x509 -newkey rsa:2048 -sha1 -nodes -days 3650 -subj '/C=US/O=Quibro Inc./CN=Vek-Client' -keyout $run/peer/req-key.pem -out $run/peer/req-cert.pem"

echo
# The same build confined and with confinement turned off, started alike.
interleave --title "5. whole run, confined and not" --runs "$whole_runs" \
  "confined=env VEKCERTPROV_UNCONFINED=0 $tool -install" \
  "unconfined=env VEKCERTPROV_UNCONFINED=1 $tool -install"
# Key generation's spread hides a cost this small; a controller without the
# feature ends the run after the probe, with no key, where confinement's
# share is the largest.
printf 'unsupported=0xC1\n' >"$run/controller/faults"
echo
interleave --title "5b. -install against an unsupported controller, confined and not" --runs "$runs" \
  "confined=env VEKCERTPROV_UNCONFINED=0 $tool -install" \
  "unconfined=env VEKCERTPROV_UNCONFINED=1 $tool -install"
rm -f "$run/controller/faults"

echo
python3 "$bench/summarize.py" ${VEK_BENCH_SMOKE:+--smoke} "$record" "$run/breakdown.txt" \
  "$run/stage_benchmark.json" "$commands"
