#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite inside a private headless
# desktop (see headless-session.sh). Extra arguments go to ctest.
#
#   scripts/test.sh                       the whole suite
#   scripts/test.sh --sanitize address    the whole suite under ASan + UBSan
#   scripts/test.sh --sanitize thread     the thread-heavy tests under TSan
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize="$2"; shift 2; fi

scripts/setup.sh --tests
if [ -f tests/fakes/sdk-check/package.json ]; then
  (cd tests/fakes/sdk-check && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; })
fi

ctest_args=(--output-on-failure --no-tests=error)
if [ "$sanitize" = "thread" ]; then
  # Only the programs written to exercise our own threads: Qt itself is not
  # built with TSan, so elsewhere its internal locking would be misreported.
  mapfile -t targets < <(ls tests/*/test_*_concurrency.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//')
  [ ${#targets[@]} -gt 0 ] || { echo "test: no concurrency tests to run under TSan"; exit 0; }
  build_dir=$(scripts/build.sh --sanitize thread virtmic_feeder "${targets[@]}" | tail -n 1)
  ctest_args+=(-L tsan)
  # Qt and GLib are not built with TSan; what they do inside is invisible to it
  # and would show as races, while two accesses in our own code are still seen.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
elif [ -n "$sanitize" ]; then
  build_dir=$(scripts/build.sh --sanitize "$sanitize" | tail -n 1)
  # Leak detection stays off: the desktop libraries below Qt (fontconfig, D-Bus,
  # the X client) keep process-lifetime allocations that it would report.
  export ASAN_OPTIONS="detect_leaks=0 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
else
  build_dir=$(scripts/build.sh | tail -n 1)
fi

exec scripts/headless-session.sh --feeder "$build_dir/tools/virtmic_feeder" -- \
  ctest --test-dir "$build_dir" "${ctest_args[@]}" "$@"
