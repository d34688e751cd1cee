#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  nlohmann-json3-dev libbrotli-dev libsqlite3-dev libssl-dev libsodium-dev libsecret-1-dev libcurl4-gnutls-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev libetpan-dev libgmime-3.0-dev libgnutls28-dev
  dovecot-imapd dovecot-lmtpd dovecot-submissiond msmtp-mta openssl
  postgresql libpq-dev
  libical-dev libxml2-dev radicale
  nodejs npm
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdotool xdg-utils ca-certificates chromium python3 notification-daemon
  gnome-keyring python3-gi python3-cairo fonts-dejavu-core
  orca speech-dispatcher at-spi2-core python3-pyatspi gir1.2-atspi-2.0 gsettings-desktop-schemas libglib2.0-bin
  fonts-noto-color-emoji
  libpoppler-cpp-dev libtesseract-dev libleptonica-dev tesseract-ocr-eng libpocketsphinx-dev pocketsphinx-en-us
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libzip-dev libcairo2-dev espeak-ng
  minisign
  gstreamer1.0-pulseaudio gstreamer1.0-plugins-bad gstreamer1.0-plugins-base-apps gstreamer1.0-tools
  pulseaudio pulseaudio-utils
  clang-19 libclang-rt-19-dev libomp-19-dev llvm-19
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may bring its own node; only install Debian's when none is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
