#!/usr/bin/env bash
# Builds Sonavel and the start-up floor, then times their start-up side by side
# inside a private headless desktop (Xvfb with openbox, keyring, sound server).
# Options go to the benchmark:
#
#   bench/run-startup-bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(scripts/build.sh sonavel startup_floor bench_startup virtmic_feeder | tail -n 1)
exec scripts/headless-session.sh --feeder "$build_dir/tools/virtmic_feeder" -- "$build_dir/bench/bench_startup" "$@"
