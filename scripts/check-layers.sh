#!/usr/bin/env bash
# Fails when a layer includes one above it, or one feature the other:
#
#   app/                     the program: may include every layer
#   pages/   stream/         the two features, apart from each other
#   window/                  the platform layer over the toolkit
#   core/  base/             the bottom: pure window arithmetic, tables and
#                            the controls' interfaces; GLib ownership
#
# Run from anywhere; checks the tree at $1 (default: this repository).
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# The folders of ours a file may include, by where the file lies.
allowed() {
  case "$1" in
    base/*) echo "base" ;;
    core/*) echo "core" ;;
    window/*) echo "base core window" ;;
    pages/*) echo "base core window pages" ;;
    stream/*) echo "base core window stream" ;;
    app/*) echo "base core window pages stream app assets" ;;
  esac
}

status=0
while IFS= read -r file; do
  read -r -a layers <<<"$(allowed "$file")"
  while IFS=: read -r line include; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$include")
    ok=0
    for layer in "${layers[@]}"; do
      [[ "$target" == "$layer"/* ]] && ok=1
    done
    if ((!ok)); then
      echo "$file:$line: includes \"$target\", above its layer or in the other feature" >&2
      status=1
    fi
  done < <(grep -nE '^#include "' "$file" || true)
done < <(find base core window pages stream app -name '*.h' -o -name '*.cc' 2>/dev/null | sort)
exit "$status"
