#!/usr/bin/env bash
# The whole test suite of a built preset, each test once: every GoogleTest
# binary whole and in a shuffled order (split over shards, so the largest
# binary does not run alone), then through CTest the tests that are not
# GoogleTest cases (scripts, packages, guests, the fleet). `ctest --preset
# debug` runs the same tests with one GoogleTest case per process.
#
#   scripts/run-tests.sh [preset]     (default: debug)
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
readonly preset=${1:-debug}
readonly build=build/$preset

status=0
python3 scripts/run-whole-gtest-binaries.py "$build" --jobs 4 --shards 3 || status=1
others=$(python3 scripts/run-whole-gtest-binaries.py "$build" --others-regex) || exit 1
ctest --preset "$preset" -R "$others" || status=1
exit "$status"
