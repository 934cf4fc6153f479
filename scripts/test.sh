#!/usr/bin/env bash
# Installs everything, builds with warnings as errors, and runs the whole
# suite: unit tests under a throw-away X server, end-to-end tests each in a
# private world of their own (root needed for the namespaces). Then the same
# unit and end-to-end tests again against the sanitizer build
# (scripts/test-asan.sh). Extra arguments go to every ctest run (e.g. -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DKELVO_WERROR=ON
(
  cd build
  xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
    ctest --output-on-failure --parallel 2 "$@"
)
exec scripts/test-asan.sh "$@"
