# Sourced by start-simulator.sh. Defines:
#
#   vek_start_tls_endpoint DIRECTORY ENDPOINT SIMULATOR_PID
#
# Starts the simulated controller's TLS endpoint ENDPOINT (vek_tls_endpoint)
# on a free loopback TCP port. It writes its fresh server certificate to
# DIRECTORY/server-certificate.pem, which the certificate module serves for
# download, trusts only DIRECTORY/stored-client-certificate.pem, and stops by
# itself when SIMULATOR_PID ends. Waits until the port is announced; sets
# tls_endpoint_pid, tls_endpoint_port and tls_endpoint_certificate.

tls_endpoint_pid=

vek_start_tls_endpoint() {
  local directory=$1 endpoint=$2 watched_pid=$3
  local port_file=$directory/tls-endpoint.port
  rm -f "$port_file"
  tls_endpoint_certificate=$directory/server-certificate.pem
  "$endpoint" --server-certificate "$tls_endpoint_certificate" \
    --client-certificate "$directory/stored-client-certificate.pem" \
    --port-file "$port_file" --watch-pid "$watched_pid" \
    </dev/null >>"$directory/tls-endpoint.log" 2>&1 &
  tls_endpoint_pid=$!
  local _
  for _ in $(seq 100); do
    if [ -s "$port_file" ]; then
      tls_endpoint_port=$(cat "$port_file")
      return 0
    fi
    kill -0 "$tls_endpoint_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the TLS endpoint did not start:" >&2
  cat "$directory/tls-endpoint.log" >&2
  return 1
}

# The hook of vek_start_simulator: starts the endpoint beside the simulator
# whose pid is in simulator_pid when VEK_TLS_ENDPOINT names the program.
vek_start_tls_endpoint_if_asked() {
  [ -z "${VEK_TLS_ENDPOINT:-}" ] || vek_start_tls_endpoint "$1" "$VEK_TLS_ENDPOINT" "$simulator_pid"
}
