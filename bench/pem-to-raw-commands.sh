#!/usr/bin/env bash
# Writes the certificate upload of FILE as ipmitool "exec" lines: one
# "raw 0x30 0xdb ..." command per 25-byte chunk, with the request layout the
# tool uses (direction 0x00, client certificate 0x01, then the total length,
# the chunk length and the offset, each 16-bit little-endian, then the bytes).
#   pem-to-raw-commands.sh FILE > COMMANDS
set -euo pipefail
total=$(stat -c %s "$1")
od -An -v -tx1 "$1" | awk -v total="$total" '
  { for (i = 1; i <= NF; i++) byte[count++] = $i }
  END {
    for (offset = 0; offset < count; offset += 25) {
      length_ = count - offset < 25 ? count - offset : 25
      line = sprintf("raw 0x30 0xdb 0x00 0x01 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x",
                     total % 256, int(total / 256), length_, 0, offset % 256, int(offset / 256))
      for (i = 0; i < length_; i++) line = line " 0x" byte[offset + i]
      print line
    }
  }'
