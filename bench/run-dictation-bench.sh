#!/usr/bin/env bash
# Builds Sonavel, then runs the dictation latency and endurance benchmark inside a
# private headless desktop (Xvfb, Secret Service, virtual microphone). Options go
# to the benchmark:
#
#   bench/run-dictation-bench.sh [--runs N] [--recordings 10,60|none] [--rss-slack-kib K] [--shortcut-runs N]
#                                [--command-runs N]
#
# The full run (two long recordings, 50 dictations by clicks, 20 with the dictation shortcut held and
# 20 with sonavel --toggle)
# takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(scripts/build.sh)
exec scripts/headless-session.sh --feeder "$build_dir/tools/virtmic_feeder" -- "$build_dir/bench/bench_dictation" "$@"
