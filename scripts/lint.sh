#!/usr/bin/env bash
# Lint checks that CI runs: clang-format over every C and C++ file of the tree
# (the root .clang-format), and clang-tidy over src/ (the root .clang-tidy)
# with the compile database of a configured build tree.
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

echo "== clang-tidy (src/)"
git ls-files -z 'src/*.cpp' \
  | xargs -0 -r -n 4 -P "${VEK_LINT_JOBS:-8}" "$clang_tidy" -p "$build" --quiet || status=1

exit $status
