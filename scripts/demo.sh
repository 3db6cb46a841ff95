#!/usr/bin/env bash
# Provisioning end to end against the bundled simulated controller: builds the
# tool with its fixed paths inside demo/, starts OpenIPMI's ipmi_sim with the
# certificate command module on a free loopback port, runs
# `vekcertprov -install` against it over LAN 2.0 and shows what the controller
# received, the bundle's certificate and the agent's INI file. It ends with
# the credential at work: the example agent fetches the controller's server
# certificate over IPMI and makes a mutual-TLS request to the controller's TLS
# endpoint with the bundle, and curl does the same with the bundle file itself.
# Nothing outside demo/ and build/demo/ is touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=$root/demo
build=$root/build/demo
cd "$root"

cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null

rm -rf "$demo"
mkdir -p "$demo"/etc "$demo"/tmp "$demo"/agent/ini

. "$root/simulator/start-simulator.sh"
user=demoadmin
trap 'kill -TERM "$simulator_pid" $tls_endpoint_pid 2>/dev/null; wait "$simulator_pid" $tls_endpoint_pid 2>/dev/null || true' EXIT
# The controller's TLS endpoint starts with the simulator.
export VEK_TLS_ENDPOINT=$build/simulator/vek_tls_endpoint
vek_start_simulator "$demo/controller" "$build/simulator/vek_ipmi_sim_module.so" "$user"
port=$simulator_port
password_file=$simulator_password_file
stored=$simulator_stored

# The settings of the platform libraries, as the agent's host would have them.
platform_environment=(LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs"
  KRSUPT_AGENT_DIR="$demo/agent"
  KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$port" KRVEKKCS_LAN_USER="$user"
  KRVEKKCS_LAN_PASSWORD_FILE="$password_file" KRVEKKCS_LAN_CIPHER_SUITE=3)

echo "== vekcertprov -install against the simulated controller on 127.0.0.1:$port"
status=0
env "${platform_environment[@]}" "$build/src/vekcertprov" -install || status=$?
echo "exit status: $status"

# The demo build keeps the default bundle password; hand it to openssl in a
# private file rather than on its command line.
bundle_password=$demo/controller/bundle-password
(umask 077 && printf 'qupa\n' >"$bundle_password")
bundle_certificate() {
  openssl pkcs12 -in "$demo/etc/rceclient.p12" -nokeys -clcerts -passin "file:$bundle_password" 2>/dev/null | openssl x509
}

echo
echo "== What the controller stored ($stored)"
cat "$stored" 2>/dev/null || echo "(nothing)"
echo
echo "== The certificate in the bundle ($demo/etc/rceclient.p12)"
bundle_certificate | openssl x509 -noout -subject -issuer -serial -dates -fingerprint -sha256 || echo "(no bundle)"
if [ -f "$stored" ] && [ -f "$demo/etc/rceclient.p12" ]; then
  if bundle_certificate | cmp -s - "$stored"; then
    echo "The controller holds exactly the bundle's certificate."
  else
    echo "MISMATCH between the bundle and the controller"; status=1
  fi
fi
echo
echo "== The agent's INI file ($demo/agent/ini/krvekdy32.ini)"
cat "$demo/agent/ini/krvekdy32.ini" 2>/dev/null || echo "(none)"
echo
echo "== vekcertprov-status: the run record ($demo/var/lib/vekcertprov/last-run.json), bundle and flag"
env LD_LIBRARY_PATH="$build/standins/krsupt" KRSUPT_AGENT_DIR="$demo/agent" \
  "$build/src/vekcertprov-status" || status=1

tls_url=https://127.0.0.1:$tls_endpoint_port/
server_certificate=$demo/agent/controller-server-certificate.pem
echo
echo "== The example agent: the controller's server certificate over IPMI, then mutual TLS to $tls_url"
env "${platform_environment[@]}" "$build/examples/agent/vek_example_agent" \
  --bundle "$demo/etc/rceclient.p12" --password-file "$bundle_password" \
  --server-certificate "$server_certificate" \
  --connect "127.0.0.1:$tls_endpoint_port" --server-name bmc.vek-sim.test || status=1
echo
echo "== curl --cert-type P12 --cert rceclient.p12:<password> --cacert $(basename "$server_certificate") $tls_url"
# The same options as a private config file, so the password stays off the command line.
curl_config=$demo/controller/curl-bundle.conf
(umask 077 && printf 'cert-type = "P12"\ncert = "%s:%s"\n' "$demo/etc/rceclient.p12" "$(cat "$bundle_password")" >"$curl_config")
curl --silent --show-error --max-time 20 --config "$curl_config" --cacert "$server_certificate" "$tls_url" || status=1
exit "$status"
