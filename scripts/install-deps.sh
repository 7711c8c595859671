#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kortavo need.
# Only what is missing is installed, so a second run costs a dpkg query.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-charts-dev qt6-svg-dev
  qt6-image-formats-plugins libqt6svg6 libgl1-mesa-dev
  nlohmann-json3-dev libssl-dev libsecret-1-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-noto-color-emoji fonts-dejavu-core fonts-liberation2
  ffmpeg espeak-ng libpulse-dev
  xvfb xauth pulseaudio pulseaudio-utils dbus-x11 dbus-daemon python3-dbus python3-gi
  # A screen reader's side of accessibility (the AT-SPI bus and registry), for
  # the test that finds the window there.
  at-spi2-core
  python3 python3-pip-whl openssl
  libjpeg62-turbo-dev libwebp-dev libqrencode-dev zbar-tools webp libjpeg-turbo-progs
  libpoppler-qt6-dev libxcb1-dev libxcb-damage0-dev libsndfile1-dev libfontconfig-dev
  libcpp-httplib-dev libsqlite3-dev nginx chromium
  # The downloader's tests pack Debian's yt-dlp module into a wheel for their
  # loopback package index; the program itself installs yt-dlp with pip.
  yt-dlp
  # make format lays out the changed lines with it.
  clang-format
  # systemd-analyze checks the sample kortavo-host service.
  systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Instalando pacotes: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
