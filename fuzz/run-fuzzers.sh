#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time.
#
#   fuzz/run-fuzzers.sh <seconds per fuzzer> [fuzzer...]
#
# Fuzzers: runtime_helpers_fuzzer, download_fuzzer, record_fuzzer (default: all),
# run side by side, each with its output in build/fuzz/logs/<fuzzer>.log,
# shown when they have all ended. Each keeps its corpus in
# build/fuzz/corpus/<fuzzer>; a crashing input is left in
# build/fuzz/artifacts/<fuzzer>/. Exits non-zero when the build fails or any
# fuzzer finds a fault.
set -euo pipefail

usage() { echo "usage: $0 <seconds per fuzzer> [runtime_helpers_fuzzer|download_fuzzer|record_fuzzer]..." >&2; exit 2; }
[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] || usage
seconds=$1
shift
all_fuzzers=(runtime_helpers_fuzzer download_fuzzer record_fuzzer)
fuzzers=("$@")
((${#fuzzers[@]} > 0)) || fuzzers=("${all_fuzzers[@]}")
for fuzzer in "${fuzzers[@]}"; do
  [[ " ${all_fuzzers[*]} " == *" $fuzzer "* ]] || { echo "$0: no fuzzer '$fuzzer'" >&2; usage; }
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/fuzz
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Seeds of the download fuzzer: options, refused re-allocation, size of a
# block passed in, then answers of (kind, length choice, up to 33 chunk bytes).
download_seeds() {
  local seeds=$1
  mkdir -p "$seeds"
  seed() { printf "$2" >"$seeds/$1"; }
  local full='\002\033AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'
  seed short      '\000\000\000\002\024BBBBBBBBBBBBBBBBBBBB'
  seed three      "\000\000\000${full}${full}\002\005CCCCC"
  seed multiple   "\004\000\100${full}\002\000"
  seed code       "\000\000\000${full}\006\324\000"
  seed oversized  "\000\000\000${full}\002\377\377\377"
  seed endless    '\041\000\000'
  seed refused    "\020\001\000${full}${full}\002\003DDD"
}

# Seeds of the record fuzzer: a whole record, the shapes that must stay
# defined (empty, not an object, a wrong type, a future format), and a proof.
record_seeds() {
  local seeds=$1
  mkdir -p "$seeds"
  local times='"started":"2026-12-21T06:15:08Z","finished":"2026-12-21T06:15:10Z"'
  local sha=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
  printf '%s' "{\"format\":1,\"tool_version\":\"1.0.0\",\"mode\":\"install\",$times,\"duration_ms\":2000,\"outcome\":\"failed\",\"exit_status\":255,\"failed_stage\":\"upload\",\"class\":\"controller-refused\",\"reason\":\"refused\",\"bundle\":\"previous restored\",\"ini_flag\":\"not written\",\"ini_reason\":null,\"completion_code\":204,\"offset\":50,\"certificate\":{\"sha256\":\"$sha\",\"serial\":\"01\",\"not_before\":\"2026-12-20T06:15:08Z\",\"not_after\":\"2036-12-18T06:15:08Z\",\"subject\":\"CN=Vek-Client\"},\"confirmed\":{\"sha256\":\"$sha\",\"time\":\"2026-12-20T06:15:08Z\"}}" >"$seeds/whole"
  printf '' >"$seeds/empty"
  printf '[1,2]' >"$seeds/array"
  printf '{"format":"1"}' >"$seeds/typed"
  printf '{"format":2}' >"$seeds/future"
  printf '%s' "{\"format\":1,\"time\":\"2026-12-21T06:15:08Z\",\"endpoint\":\"10.0.0.5:443\",\"bundle_sha256\":\"$sha\",\"server_certificate_sha256\":null,\"outcome\":\"refused\",\"accepted\":false,\"alert\":\"bad certificate\",\"reason\":\"refused\"}" >"$seeds/proof"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
pids=()
for fuzzer in "${fuzzers[@]}"; do
  corpus=$build/corpus/$fuzzer
  artifacts=$build/artifacts/$fuzzer
  mkdir -p "$corpus" "$artifacts" "$build/tmp/$fuzzer"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  inputs=("$corpus")
  case $fuzzer in
    runtime_helpers_fuzzer) options+=(-max_len=2048) ;;
    download_fuzzer)
      options+=(-max_len=4096 -timeout=20)
      download_seeds "$build/seeds/$fuzzer"
      inputs+=("$build/seeds/$fuzzer")
      ;;
    record_fuzzer)
      options+=(-max_len=70000 -timeout=20)
      record_seeds "$build/seeds/$fuzzer"
      inputs+=("$build/seeds/$fuzzer")
      ;;
  esac
  echo "== $fuzzer for ${seconds}s"
  # The download writes its output file below TMPDIR.
  (cd "$build/tmp/$fuzzer" && TMPDIR=$PWD exec "$build/fuzz/$fuzzer" "${options[@]}" "${inputs[@]}") \
    >"$build/logs/$fuzzer.log" 2>&1 &
  pids+=($!)
done
failed=()
for index in "${!fuzzers[@]}"; do
  wait "${pids[$index]}" || failed+=("${fuzzers[$index]}")
  echo "== ${fuzzers[$index]}"
  tail -n 40 "$build/logs/${fuzzers[$index]}.log"
done
if ((${#failed[@]} > 0)); then
  echo "fuzzers that found a fault: ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
