#!/usr/bin/env bash
# Checks formatting and clang-tidy over the program's and the tests' sources.
# Needs a configured build/ (compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files 'base/*.h' 'core/*.cc' 'core/*.h' 'app/*.cc' 'window/*.cc' 'pages/*.cc' 'stream/*.cc' 'app/*.h' 'window/*.h' \
  'pages/*.h' 'stream/*.h' 'tests/unit/*.cc' 'tests/unit/*.h' 'bench/*.cc')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '^(app|core|window|pages|stream)/.*\.cc$')
build="${1:-build}"
status=0
for f in "${units[@]}"; do
  clang-tidy -p "$build" --quiet "$f" 2>/dev/null || status=1
done
exit $status
