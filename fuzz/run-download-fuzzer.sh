#!/usr/bin/env bash
# Builds the download fuzzer (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs it for the given number of seconds (default 60).
# Exit status 0: no fault found; otherwise the fuzzer's own status, with the
# crashing input left in the build directory.
set -euo pipefail
seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
out="$root/build/download-fuzz"
mkdir -p "$out/corpus" "$out/seeds" "$out/tmp"

clang++-14 -std=c++17 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I "$root/src" \
  "$here/download_fuzzer.cpp" \
  "$root/src/transfer/server_cert_download.cpp" \
  "$root/src/platform/runtime_helpers_string.cpp" \
  -o "$out/download_fuzzer"

# Seeds: options, refused re-allocation, size of a block passed in, then
# answers of (kind, length choice, up to 33 chunk bytes).
seed() { printf "$2" > "$out/seeds/$1"; }
full='\002\033AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
seed short      '\000\000\000\002\024BBBBBBBBBBBBBBBBBBBB'
seed three      "\000\000\000${full}${full}\002\005CCCCC"
seed multiple   "\004\000\100${full}\002\000"
seed code       "\000\000\000${full}\006\324\000"
seed oversized  "\000\000\000${full}\002\377\377\377"
seed endless    '\041\000\000'
seed refused    "\020\001\000${full}${full}\002\003DDD"

cd "$out"
TMPDIR="$out/tmp" "$out/download_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -print_final_stats=1 "$out/corpus" "$out/seeds"
