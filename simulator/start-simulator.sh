# Sourced by scripts that need a simulated controller by hand (the demo, the
# benchmarks). Defines:
#
#   vek_start_simulator DIRECTORY MODULE USER
#
# Writes a private lan.conf (ADMIN user USER with a fresh random password in
# DIRECTORY/password, mode 0600) and emu.cmd into DIRECTORY, starts ipmi_sim
# with the certificate command module MODULE on a free loopback UDP port and
# waits until the port is bound. Sets simulator_pid, simulator_port,
# simulator_password_file and simulator_stored (where the module stores an
# accepted client certificate). Stopping it is the caller's: kill -TERM "$simulator_pid".
#
# With VEK_TLS_ENDPOINT naming the vek_tls_endpoint program, the controller's
# TLS endpoint starts beside it and ends with it (tls-endpoint/start-tls-endpoint.sh).

simulator_pid=
. "$(dirname "${BASH_SOURCE[0]}")/tls-endpoint/start-tls-endpoint.sh"

# ipmi_sim starts silently on a busy port, so the port is checked first.
vek_port_in_use() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp; }

vek_start_simulator() {
  local directory=$1 module=$2 user=$3
  mkdir -p "$directory/state"
  chmod 700 "$directory"
  simulator_port=$((20000 + RANDOM % 20000))
  while vek_port_in_use "$simulator_port"; do simulator_port=$((simulator_port + 1)); done
  simulator_password_file=$directory/password
  simulator_stored=$directory/stored-client-certificate.pem
  # IPMI passwords are at most 20 bytes.
  (umask 077 && od -An -tx1 -N8 /dev/urandom | tr -d ' \n' >"$simulator_password_file")
  (
    umask 077
    cat >"$directory/lan.conf" <<CONF
name "vek-sim"
set_working_mc 0x20
  startlan 1
    addr 127.0.0.1 $simulator_port
    priv_limit admin
    allowed_auths_callback md5
    allowed_auths_user md5
    allowed_auths_operator md5
    allowed_auths_admin md5
    guid a123456789abcdefa123456789abcdef
  endlan
  user 2 true "$user" "$(cat "$simulator_password_file")" admin 10 md5
loadlib "$module" "store=$simulator_stored server_cert=$directory/server-certificate.pem faults=$directory/faults"
CONF
  )
  printf 'mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\nmc_enable 0x20\n' \
    >"$directory/emu.cmd"
  ipmi_sim -n -c "$directory/lan.conf" -f "$directory/emu.cmd" -s "$directory/state" -p \
    </dev/null >"$directory/ipmi_sim.log" 2>&1 &
  simulator_pid=$!
  local _
  for _ in $(seq 100); do
    vek_port_in_use "$simulator_port" && { vek_start_tls_endpoint_if_asked "$directory"; return; }
    sleep 0.05
  done
  echo "ipmi_sim did not start:" >&2
  cat "$directory/ipmi_sim.log" >&2
  return 1
}
