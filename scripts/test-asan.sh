#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, build-asan/) and runs the unit tests and the
# end-to-end tests against it. Any sanitizer report fails the run. WebKit's
# and GStreamer's helper processes are not instrumented. Extra arguments go
# to both ctest runs (e.g. -R fault).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan

# Debian's libraries have no frame pointers: unwinding fully on each malloc
# gives LeakSanitizer the stacks that tests/lsan.supp is matched against.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=40"
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd build-asan
xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
  ctest --output-on-failure -L unit "$@"

# The end-to-end tests run the player in a world that is deleted afterwards:
# its reports go to files kept here, and any report fails the run even where
# the test itself passed. Leaks are left to the unit tests above: most
# end-to-end runs end the player with SIGTERM, which skips the check, and at
# a clean exit LeakSanitizer's own tracer now and then dies (signal 11) while
# GStreamer's and WebKit's threads are still about; the full stacks the
# suppressions need would also slow the player past the tests' timing.
reports="$PWD/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/player" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/player" \
  ctest --output-on-failure -L e2e "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "=== $report" >&2
    cat "$report" >&2
  done
  echo "sanitizer reports from the end-to-end run: $reports" >&2
  status=1
fi
exit "$status"
