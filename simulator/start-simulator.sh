# Sourced by scripts that need a simulated controller by hand (the demo, the
# benchmarks). Defines:
#
#   vek_start_simulator DIRECTORY MODULE USER
#
# Fills in the shared configuration template (ipmi_sim.conf.in) into
# DIRECTORY/lan.conf, with an ADMIN user USER whose fresh random password is
# in DIRECTORY/password (mode 0600), starts ipmi_sim with the shared emulator
# commands (bmc.emu) and the certificate command module MODULE on a free
# loopback UDP port (the port rule of free_port.py), and returns once that
# ipmi_sim alone holds the port. Sets simulator_pid, simulator_port,
# simulator_password_file and simulator_stored (where the module stores an
# accepted client certificate). Stopping it is the caller's: kill -TERM "$simulator_pid".
#
# With VEK_TLS_ENDPOINT naming the vek_tls_endpoint program, the controller's
# TLS endpoint starts beside it and ends with it (tls-endpoint/start-tls-endpoint.sh).

simulator_pid=
vek_simulator_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$vek_simulator_dir/tls-endpoint/start-tls-endpoint.sh"

# Module options: where the module keeps what it stores and serves, and its
# fault file, all inside DIRECTORY.
vek_simulator_module_options() {
  local directory=$1
  printf 'store=%s server_cert=%s faults=%s' "$directory/stored-client-certificate.pem" \
    "$directory/server-certificate.pem" "$directory/faults"
}

# Writes DIRECTORY/lan.conf from the template; the password is read from the
# password file so that it never appears on a command line.
vek_write_simulator_config() {
  local directory=$1 module=$2 user=$3 port=$4
  local options password
  options=$(vek_simulator_module_options "$directory")
  password=$(cat "$simulator_password_file")
  (
    umask 077
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line//@LAN_PORT@/$port}
      line=${line//@SYSTEM_INTERFACE@/}
      line=${line//@ADMIN_USER@/$user}
      line=${line//@ADMIN_PASSWORD@/$password}
      line=${line//@MODULE_OPTIONS@/$options}
      line=${line//@MODULE@/$module}
      printf '%s\n' "$line"
    done <"$vek_simulator_dir/ipmi_sim.conf.in" >"$directory/lan.conf"
  )
}

vek_start_simulator() {
  local directory=$1 module=$2 user=$3
  case "$directory$module$user" in
    *[[:space:]\"\'\\]*)
      echo "simulator paths and user must not contain blanks, quotes or backslashes" >&2
      return 1
      ;;
  esac
  mkdir -p "$directory/state"
  chmod 700 "$directory"
  simulator_password_file=$directory/password
  simulator_stored=$directory/stored-client-certificate.pem
  (umask 077 && od -An -tx1 -N8 /dev/urandom | tr -d ' \n' >"$simulator_password_file")
  local attempt _
  for attempt in 1 2 3 4 5; do
    simulator_port=$(python3 "$vek_simulator_dir/free_port.py" udp) || return 1
    vek_write_simulator_config "$directory" "$module" "$user" "$simulator_port"
    ipmi_sim -n -c "$directory/lan.conf" -f "$vek_simulator_dir/bmc.emu" -s "$directory/state" -p \
      </dev/null >>"$directory/ipmi_sim.log" 2>&1 &
    simulator_pid=$!
    for _ in $(seq 100); do
      if python3 "$vek_simulator_dir/free_port.py" owned "$simulator_pid" udp "$simulator_port"; then
        vek_start_tls_endpoint_if_asked "$directory"
        return
      fi
      kill -0 "$simulator_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$simulator_pid" 2>/dev/null
    wait "$simulator_pid" 2>/dev/null
    simulator_pid=
  done
  echo "ipmi_sim did not start:" >&2
  cat "$directory/ipmi_sim.log" >&2
  return 1
}
