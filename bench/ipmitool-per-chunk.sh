#!/usr/bin/env bash
# One ipmitool process, and so one LAN 2.0 session, per command of an exec file.
#   ipmitool-per-chunk.sh HOST PORT USER PASSWORD_FILE COMMAND_FILE
set -euo pipefail
host=$1 port=$2 user=$3 password_file=$4 commands=$5
while read -r -a command; do
  ipmitool -I lanplus -C 3 -H "$host" -p "$port" -U "$user" -f "$password_file" "${command[@]}" >/dev/null
done <"$commands"
