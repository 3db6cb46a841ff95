#!/usr/bin/env bash
# Builds the runtime helpers' libFuzzer target with clang and runs it for a
# bounded time.
#
#   fuzz/build-and-run.sh <seconds> [build directory]
#
# The build directory defaults to build/fuzz in the source tree; the corpus
# grows in a folder inside it. Exits non-zero when the build fails or the
# fuzzer finds a fault (its crash input is left in the build directory).
set -euo pipefail

seconds=${1:?usage: $0 <seconds> [build directory]}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${2:-$source_dir/build/fuzz}
clangxx=${CLANGXX:-$(command -v clang++-14 || command -v clang++)}

mkdir -p "$build_dir/corpus"
"$clangxx" -std=c++17 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$source_dir/src" \
    "$source_dir/fuzz/runtime_helpers_fuzzer.cpp" \
    "$source_dir/src/platform/runtime_helpers_string.cpp" \
    "$source_dir/src/platform/runtime_helpers_format.cpp" \
    -o "$build_dir/runtime_helpers_fuzzer"

cd "$build_dir"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ./runtime_helpers_fuzzer -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/" corpus
