#!/usr/bin/env bash
# The tool's job done with the usual tools: a 2048-bit RSA key and a
# self-signed SHA-1 certificate from `openssl req`, the PKCS#12 bundle from
# `openssl pkcs12 -export`, and the certificate's PEM text sent to the
# controller in 25-byte chunks by one `ipmitool ... exec` session.
#   peer-provision.sh WORK_DIR HOST PORT USER PASSWORD_FILE BUNDLE_PASSWORD_FILE REQ_CONFIG [KEY]
# WORK_DIR receives key.pem, cert.pem, rceclient.p12 and upload.cmds. Given
# an existing private KEY, the job is done without key generation (to measure
# what the peers spend besides it).
set -euo pipefail
work=$1 host=$2 port=$3 user=$4 password_file=$5 bundle_password_file=$6 req_config=$7 key=${8:-}
here=$(dirname "${BASH_SOURCE[0]}")

if [ -z "$key" ]; then
  key=$work/key.pem
  new_key=(-newkey rsa:2048 -nodes -keyout "$key")
else
  new_key=(-key "$key")
fi
openssl req -config "$req_config" -x509 "${new_key[@]}" -sha1 -days 3650 \
  -subj "/C=US/O=Quibro Inc./CN=Vek-Client" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$key" -name vekclient \
  -passout "file:$bundle_password_file" -out "$work/rceclient.p12"
"$here/pem-to-raw-commands.sh" "$work/cert.pem" >"$work/upload.cmds"
ipmitool -I lanplus -C 3 -H "$host" -p "$port" -U "$user" -f "$password_file" exec "$work/upload.cmds" >/dev/null
