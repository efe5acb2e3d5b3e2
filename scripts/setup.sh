#!/usr/bin/env bash
# Installs the Debian 12 packages that Sonavel needs. Safe to run again: packages
# already present are left alone and apt is not touched at all when nothing is
# missing.
#
#   scripts/setup.sh          what building and running the program needs
#   scripts/setup.sh --tests  that, plus the headless desktop the tests run in
set -euo pipefail

build_packages=(
  cmake ninja-build g++ pkg-config
  # Rebuilds (a fresh clone, the sanitizer builds) reuse the objects already made.
  ccache
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-qpa-plugins
  portaudio19-dev qtkeychain-qt6-dev libx11-dev libxtst-dev
  # The sound server's list of microphones on Linux (PulseAudio, or PipeWire through it).
  libpulse-dev
  libasound2-plugins gnome-keyring libsecret-1-0 xdg-utils
  fonts-noto-color-emoji
  # The compact upload encodes the take as Ogg Vorbis.
  libvorbis-dev libogg-dev
  # Wayland sessions: the virtual keyboard and the clipboard are spoken through
  # the Wayland client library, with the user's keymap from xkbcommon.
  libwayland-dev libxkbcommon-dev
  # GNOME's custom keyboard shortcuts are written through GSettings (GIO).
  libglib2.0-dev
)
test_packages=(
  xvfb x11-utils xauth xdotool xclip dbus-x11 dbus-daemon libsecret-tools
  pulseaudio pulseaudio-utils espeak-ng sox procps
  desktop-file-utils libglib2.0-bin
  # systemd's autostart generator and unit checker: the run-at-login entry
  # must start the program under systemd sessions as well as GLib's launcher.
  systemd
  # A real window manager for the tests' desktop, so focus behaves as on one.
  openbox
  # The accessibility bus, and the client library screen readers use, through
  # which the tests read the program as a screen reader does.
  at-spi2-core libatspi2.0-dev
  # A system tray (XEmbed) for the tests' desktop, where the tray icon docks.
  trayer
  # The Windows platform cores are cross-built and run under Wine by the tests;
  # the posix-thread compiler, because the win32-thread one lacks std::promise.
  wine wine64 g++-mingw-w64-x86-64-posix
  # The start-up benchmark's breakdown reads what the program opens, and when.
  strace
  # A real Wayland desktop for the tests: headless sway with XWayland, Qt's
  # Wayland platform for a native text window, the Wayland clipboard tools,
  # and xhost to let the program's user into sway's XWayland.
  sway xwayland qt6-wayland wl-clipboard x11-xserver-utils
  # The desktop portal and its GNOME, GTK and KDE backends, as every GNOME or
  # KDE desktop has them: the tests must pass with them installed.
  xdg-desktop-portal xdg-desktop-portal-gnome xdg-desktop-portal-gtk xdg-desktop-portal-kde
  # The real GNOME and KDE compositors, headless, with what their portals and
  # GNOME's custom keybindings need: mutter, gnome-shell and gsd-media-keys;
  # kwin_wayland, and Qt 5's Wayland platform for the KDE portal backend.
  mutter gnome-shell gnome-settings-daemon kwin-wayland qtwayland5
  # GNOME's settings store, which the gnome-shell scene starts for gsd-media-keys.
  dconf-service
  # Terminal emulators as dictation targets: each pastes its own way.
  xterm rxvt-unicode xfce4-terminal stterm foot
)

wanted=("${build_packages[@]}")
if [ "${1:-}" = "--tests" ]; then
  wanted+=("${test_packages[@]}")
  # The protocol check of the fake model server runs the service's official
  # JavaScript SDK, so the tests need Node.js; use the machine's own if present.
  command -v node >/dev/null 2>&1 || wanted+=(nodejs)
  command -v npm >/dev/null 2>&1 || wanted+=(npm)
fi

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
