#!/usr/bin/env bash
# Provisioning end to end against the bundled simulated controller: builds the
# tool with its fixed paths inside demo/, starts OpenIPMI's ipmi_sim with the
# certificate command module on a free loopback port, runs
# `vekcertprov -install` against it over LAN 2.0 and shows what the controller
# received, the bundle's certificate and the agent's INI file. Nothing outside
# demo/ and build/demo/ is touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=$root/demo
build=$root/build/demo
cd "$root"

cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null

rm -rf "$demo"
mkdir -p "$demo"/etc "$demo"/tmp "$demo"/agent/ini "$demo"/controller/state
chmod 700 "$demo"/controller

# A free loopback UDP port: ipmi_sim starts silently on a busy one.
port_in_use() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp; }
port=$((20000 + RANDOM % 20000))
while port_in_use "$port"; do port=$((port + 1)); done

user=demoadmin
password_file=$demo/controller/password
umask 077
od -An -tx1 -N8 /dev/urandom | tr -d ' \n' >"$password_file"
umask 022
stored=$demo/controller/stored-client-certificate.pem
{
  echo 'name "vek-demo"'
  echo 'set_working_mc 0x20'
  echo '  startlan 1'
  echo "    addr 127.0.0.1 $port"
  echo '    priv_limit admin'
  echo '    allowed_auths_callback md5'
  echo '    allowed_auths_user md5'
  echo '    allowed_auths_operator md5'
  echo '    allowed_auths_admin md5'
  echo '    guid a123456789abcdefa123456789abcdef'
  echo '  endlan'
  echo "  user 2 true \"$user\" \"$(cat "$password_file")\" admin 10 md5"
  echo "loadlib \"$build/simulator/vek_ipmi_sim_module.so\" \"store=$stored server_cert=$demo/controller/server-certificate.pem faults=$demo/controller/faults\""
} >"$demo/controller/lan.conf"
chmod 600 "$demo/controller/lan.conf"
printf 'mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\nmc_enable 0x20\n' \
  >"$demo/controller/emu.cmd"

ipmi_sim -n -c "$demo/controller/lan.conf" -f "$demo/controller/emu.cmd" -s "$demo/controller/state" -p \
  </dev/null >"$demo/controller/ipmi_sim.log" 2>&1 &
simulator=$!
trap 'kill -TERM "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null || true' EXIT
for _ in $(seq 100); do port_in_use "$port" && break; sleep 0.05; done
port_in_use "$port" || { echo "ipmi_sim did not start:"; cat "$demo/controller/ipmi_sim.log"; exit 1; }

echo "== vekcertprov -install against the simulated controller on 127.0.0.1:$port"
status=0
env LD_LIBRARY_PATH="$build/standins/krsupt:$build/standins/krvekkcs" \
  KRSUPT_AGENT_DIR="$demo/agent" \
  KRVEKKCS_INTERFACE=lan KRVEKKCS_LAN_HOST="127.0.0.1:$port" KRVEKKCS_LAN_USER="$user" \
  KRVEKKCS_LAN_PASSWORD_FILE="$password_file" KRVEKKCS_LAN_CIPHER_SUITE=3 \
  "$build/src/vekcertprov" -install || status=$?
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
exit "$status"
