#!/usr/bin/env bash
# Runs one command inside a private headless desktop and tears it down afterwards:
#   - Xvfb on a display it picks itself, with openbox as its window manager,
#   - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked,
#     and the accessibility (AT-SPI) bus,
#   - PulseAudio with a virtual microphone ("virtmic", a pipe source set as the
#     default source, described "Sonavel Test Microphone"), fed in real time by
#     the feeder program so it behaves like a live microphone, and a second one
#     that is not the default ("virtmic_headset", "Sonavel Test Headset"), fed by
#     a feeder of its own.
# HOME and XDG_RUNTIME_DIR are fresh temporary folders, so nothing of the
# machine's own state leaks in and nothing leaks out.
#
# Usage: scripts/headless-session.sh --feeder PATH/virtmic_feeder -- COMMAND [ARG...]
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER,
# SONAVEL_VIRTMIC_QUEUE (the folder to drop speech into, see the feeder) and
# SONAVEL_VIRTMIC_HEADSET_QUEUE (the same for the second microphone).
set -euo pipefail

feeder=""
while [ $# -gt 0 ]; do
  case "$1" in
    --feeder) feeder="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "headless-session: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 --feeder PATH -- COMMAND [ARG...]" >&2; exit 2; }
[ -x "$feeder" ] || { echo "headless-session: feeder program not found: $feeder" >&2; exit 2; }

root=$(mktemp -d /tmp/sonavel-session.XXXXXX)
pids=()
dbus_pid=""

stop_all() {
  local status=$?
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
  for pid in "${pids[@]}" $dbus_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
  exit $status
}
trap stop_all EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "headless-session: $what did not come up; its log:" >&2
  cat "$root"/*.log >&2 2>/dev/null || true
  return 1
}

export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY SESSION_MANAGER QT_QPA_PLATFORM

# X server on a display number that Xvfb picks itself (-displayfd): it writes
# the number once it accepts connections, so two sessions starting at the same
# moment cannot take the same one, and a server still shutting down from the
# last session is never mistaken for ours.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
pids+=($xvfb_pid)
display_written() { kill -0 "$xvfb_pid" && [ -n "$(cat "$root/display")" ]; }
wait_for 15 "Xvfb" display_written
export DISPLAY=":$(head -n 1 "$root/display")"
wait_for 15 "Xvfb" xdpyinfo

# A real window manager, so that focus behaves as on a desktop: a click
# activates the window it lands on, and _NET_ACTIVE_WINDOW on the root window
# tells which one that is. A busy X server now and then refuses a connection
# at once, and openbox gives up on the first refusal: it is started again.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
for attempt in 1 2 3; do
  openbox --sm-disable >"$root/openbox.log" 2>&1 &
  openbox_pid=$!
  for _ in $(seq 150); do
    wm_running && break
    kill -0 "$openbox_pid" 2>/dev/null || break
    sleep 0.1
  done
  if wm_running; then pids+=($openbox_pid); break; fi
  kill "$openbox_pid" 2>/dev/null || true
  echo "headless-session: openbox did not come up (try $attempt): $(cat "$root/openbox.log")" >&2
  sleep 0.5
done
wait_for 1 "openbox" wm_running

# Private session bus, then the Secret Service on it, unlocked with a throwaway password.
eval "$(dbus-launch --sh-syntax)"
dbus_pid="$DBUS_SESSION_BUS_PID"
printf 'sonavel-test-session' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  --control-directory="$XDG_RUNTIME_DIR/keyring" >"$root/keyring.log" 2>&1 &
pids+=($!)
# Ask the bus before touching the service: a call that arrives before our daemon
# owns the name would have D-Bus start a second, locked keyring daemon, which then
# waits forever for a password prompt.
secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
}
wait_for 15 "the Secret Service" secrets_owned
probe_secret() {
  printf 'probe' | timeout 10 secret-tool store --label=probe sonavel-session probe &&
    [ "$(timeout 10 secret-tool lookup sonavel-session probe)" = probe ] &&
    timeout 10 secret-tool clear sonavel-session probe
}
wait_for 15 "the Secret Service" probe_secret

# The accessibility bus on the session bus, as a desktop starts it: programs
# run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 publish their widgets on it, and
# the tests read them there as a screen reader does.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$root/at-spi.log" 2>&1 &
pids+=($!)
a11y_bus_up() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress |
    grep -q 'unix:'
}
wait_for 15 "the accessibility bus" a11y_bus_up

# PulseAudio without the system's default script: only what the tests need.
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
mkdir -p "$XDG_RUNTIME_DIR/pulse"
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
  --load="module-null-sink sink_name=nullsink" \
  >"$root/pulse.log" 2>&1 &
pids+=($!)
wait_for 15 "PulseAudio" pactl info
# Described as a desktop's sound settings would show them; the description is
# quoted once for the module's arguments and once for the property list.
load_virtmic() {  # load_virtmic SOURCE_NAME DESCRIPTION
  pactl load-module module-pipe-source source_name="$1" file="$root/$1" format=s16le rate=16000 channels=1 \
    "source_properties=\"device.description='$2'\"" >/dev/null
}
load_virtmic virtmic "Sonavel Test Microphone"
load_virtmic virtmic_headset "Sonavel Test Headset"
pactl set-default-source virtmic
pactl set-default-sink nullsink

export SONAVEL_VIRTMIC_QUEUE="$root/virtmic-queue"
export SONAVEL_VIRTMIC_HEADSET_QUEUE="$root/virtmic-headset-queue"
mkdir -p "$SONAVEL_VIRTMIC_QUEUE" "$SONAVEL_VIRTMIC_HEADSET_QUEUE"
"$feeder" "$root/virtmic" "$SONAVEL_VIRTMIC_QUEUE" 16000 >"$root/feeder.log" 2>&1 &
pids+=($!)
"$feeder" "$root/virtmic_headset" "$SONAVEL_VIRTMIC_HEADSET_QUEUE" 16000 >"$root/feeder-headset.log" 2>&1 &
pids+=($!)

set +e
"$@"
status=$?
set -e
exit $status
