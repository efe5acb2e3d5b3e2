#!/usr/bin/env bash
# Sets up, builds and starts Sonavel. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
Sonavel is a desktop program and there is no display here (DISPLAY is not set).
Start it from a desktop session, or under a virtual X server:

    xvfb-run -a ./scripts/run.sh

(xvfb-run comes with the Debian package xvfb.)
MSG
  exit 1
fi

scripts/setup.sh
build_dir=$(scripts/build.sh | tail -n 1)
exec "$build_dir/sonavel" "$@"
