#!/usr/bin/env bash
# Lint checks that CI runs: clang-format over every C and C++ file of the tree
# (the root .clang-format), and clang-tidy (the root .clang-tidy) with the
# compile database of a configured build tree over everything that ships (the
# tool in src/, the stand-ins, the simulator's module) and the simulator's TLS
# endpoint and the examples. Only the project's own findings are shown:
# clang-tidy's counts of the warnings it suppressed in system headers are not.
#
#   scripts/lint.sh [build directory]      (default: build/debug)
#
# Exits non-zero on any format difference or clang-tidy finding.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/debug}
cd "$root"
clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format)}
clang_tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy)}
[[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json (configure first)" >&2; exit 1; }

status=0
echo "== clang-format"
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -r "$clang_format" --dry-run -Werror || status=1

echo "== clang-tidy (src/, standins/, simulator/, examples/; not their tests)"
tidy_log=$(mktemp)
tidy_database=$(mktemp -d)
trap 'rm -rf "$tidy_log" "$tidy_database"' EXIT
# Test executables that compile sources of src/ force-include GCC's
# precompiled GoogleTest header, which clang cannot read: clang-tidy gets the
# compile database without it.
python3 - "$build/compile_commands.json" "$tidy_database/compile_commands.json" <<'EOF'
import json
import re
import sys

entries = json.load(open(sys.argv[1]))
for entry in entries:
    entry["command"] = re.sub(r" -include \S*cmake_pch\.hxx\b| -Winvalid-pch\b", "", entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
EOF
git ls-files -z 'src/*.cpp' 'standins/*.cpp' 'simulator/*.cpp' 'examples/*.cpp' \
  | grep -zvE '/(tests|testing)/' \
  | xargs -0 -r -n 4 -P "${VEK_LINT_JOBS:-8}" "$clang_tidy" -p "$tidy_database" --quiet >"$tidy_log" 2>&1 \
  || status=1
grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=' "$tidy_log" || true

exit $status
