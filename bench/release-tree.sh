# Sourced by the benchmark scripts that share one Release tree, build/bench:
# bench/run-benchmarks.sh, bench/verify-benchmark.sh and
# bench/stall-last-chunk.sh. Its programs keep their fixed paths (bundle,
# export, state directory, status settings) inside build/bench/run, so a
# benchmark never touches the machine's own.
#
#   . bench/release-tree.sh
#   vek_bench_release_tree TARGET...     (configures if needed, builds TARGETs)
# Sets bench_build (the tree) and bench_run (the fixed paths' root; each
# script empties it before it starts its controller).
bench_build=$root/build/bench
bench_run=$bench_build/run

vek_bench_release_tree() {
  echo "== Building in $bench_build"
  mkdir -p "$bench_build"
  cmake -S "$root" -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCHMARKS=ON \
    -DVEK_BUNDLE_PATH="$bench_run/etc/rceclient.p12" -DVEK_EXPORT_PATH="$bench_run/tmp/ClientCert.crt" \
    -DVEK_STATE_DIRECTORY="$bench_run/var/lib/vekcertprov" \
    -DVEK_STATUS_SETTINGS_PATH="$bench_run/etc/vekcertprov/status.conf" >"$bench_build.configure.log" 2>&1 ||
    { cat "$bench_build.configure.log"; return 1; }
  cmake --build "$bench_build" -j"$(nproc)" --target "$@" >"$bench_build.build.log" 2>&1 ||
    { tail -40 "$bench_build.build.log"; return 1; }
}
