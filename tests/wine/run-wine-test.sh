#!/usr/bin/env bash
# Runs the Windows cores' driver (windows_cores_driver.exe) under Wine, inside
# the headless session's X server (scripts/headless-session.sh):
#   - a fresh Wine prefix in the session's private folder, made by wineboot,
#   - one wineserver kept running (-p) for the whole test,
#   - Wine's browser launcher pointed at log-browser.sh, so no real browser starts.
# Prints the driver's report and exits with its status. Everything Wine starts
# writes to files, never to our output: Wine's services would keep a pipe open
# long after the test.
#
# Usage: tests/wine/run-wine-test.sh PATH/windows_cores_driver.exe
set -euo pipefail

driver="${1:?usage: $0 PATH/windows_cores_driver.exe}"
here="$(cd "$(dirname "$0")" && pwd)"
[ -f "$driver" ] || { echo "wine test: driver not built: $driver" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "wine test: no X display; run it inside scripts/headless-session.sh" >&2; exit 1; }
for tool in wine wineserver wineboot xdotool; do
  command -v "$tool" >/dev/null || { echo "wine test: $tool is missing; run scripts/setup.sh --tests" >&2; exit 1; }
done

work=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/sonavel-wine.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: without them wineboot would ask to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

server_pid=""
driver_pid=""
# Wine's processes of this run: they carry its prefix, a fresh folder of ours.
prefix_processes() {
  local pid
  for pid in $(ps -eo pid=); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
finish() {
  local status=$?
  if [ -n "$driver_pid" ]; then kill "$driver_pid" 2>/dev/null || true; fi
  # wineserver -k ends every process of this prefix, then the server itself.
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$server_pid" ]; then
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  # A process whose server went first would wait for ever.
  for pid in $(prefix_processes); do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

seconds_since() { echo "$(( $(date +%s%N) / 1000000 - $1 ))" | awk '{ printf "%.1f", $1 / 1000 }'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

started=$(now_ms)
wineserver -p -f >"$work/wineserver.log" 2>&1 &
server_pid=$!
if ! wineboot -i >"$work/wineboot.log" 2>&1 </dev/null; then
  echo "wine test: wineboot failed; its log:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
echo "Wine prefix ready in $(seconds_since "$started") s"

export SONAVEL_LOG_BROWSER="$here/log-browser.sh" SONAVEL_BROWSER_LOG="$work/browser.log"
export SONAVEL_XDOTOOL="$here/xdotool-marked.sh" SONAVEL_WINE_WORK="$work"
# The pointer starts off every window; the session's window manager (openbox)
# gives the focus to the window clicked, and the driver clicks each window it
# needs the keyboard in.
xdotool mousemove 0 0
ran=$(now_ms)
# In the background, so that a signal to this script is handled at once.
SONAVEL_WINE_REPORT="$(printf 'Z:%s' "$work/report.txt" | tr / '\\')" \
  timeout 480 wine "$driver" >"$work/driver.log" 2>"$work/driver.err" </dev/null &
driver_pid=$!
set +e
wait "$driver_pid"
status=$?
set -e
driver_pid=""
cat "$work/report.txt" 2>/dev/null || echo "wine test: the driver wrote no report"
grep -q '^Totals: ' "$work/report.txt" 2>/dev/null || { echo "wine test: the driver stopped before its totals"; [ $status -ne 0 ] || status=1; }
if [ $status -ne 0 ]; then
  echo "--- Wine's standard error:"
  grep -v '^wine: ' "$work/driver.err" | tail -n 40 || true
fi
echo "Driver ran for $(seconds_since "$ran") s"
exit $status
