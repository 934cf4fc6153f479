#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmark use.
# Idempotent: prints nothing and touches nothing when all is there.
set -euo pipefail

packages=(
  # build (debian/control's Build-Depends are all here)
  build-essential cmake ninja-build pkgconf git
  libglib2.0-dev libglib2.0-dev-bin libx11-dev libgtkmm-3.0-dev libwebkit2gtk-4.1-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libsoup-3.0-dev
  googletest libgtest-dev libgmock-dev clang-format clang-tidy
  # packaging: dpkg-buildpackage, debhelper's dh, lintian
  dpkg-dev debhelper lintian
  # run time: https source, decoders (MP3, AAC, Vorbis, Opus, FLAC), HLS, pulse
  # sink, TLS backend
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-pulseaudio gstreamer1.0-tools glib-networking ca-certificates
  # run time: the pages' sandbox (each web process in bubblewrap, its D-Bus
  # traffic through xdg-dbus-proxy)
  bubblewrap xdg-dbus-proxy
  # end-to-end world
  xvfb xauth openbox xdotool wmctrl x11-utils x11-apps imagemagick
  # the screen reader's view of the window: the session bus, the accessibility
  # bus and its registry, and the tests' AT-SPI client
  dbus-daemon dbus-bin at-spi2-core gir1.2-atspi-2.0 python3-gi
  # the desktop around the window: a media-controls client, and stand-ins for
  # logind and the session manager on the tests' own buses
  playerctl python3-dbusmock
  # the pages' test videos: x264enc makes the H.264 clip; libav's decoders and
  # GStreamer's GL elements are what many desktops also have, which the pages'
  # video and the player's own choice of decoders are tested with
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl
  pulseaudio pulseaudio-utils sox
  icecast2 nginx-light openssl iproute2 util-linux procps psmisc curl python3
  # packaging checks
  desktop-file-utils appstream
  # drawing the pictures (assets/render.sh)
  librsvg2-bin fonts-dejavu-core
  # benchmark references
  mpv gstreamer1.0-plugins-base-apps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
