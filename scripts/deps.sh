#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests) needs; quiet when nothing is missing.
set -euo pipefail
pkgs=(cmake ninja-build pkg-config g++ libwxgtk3.2-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
      libboost-dev libzip-dev portaudio19-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
      libsoundtouch-dev libsndfile1-dev libspeechd-dev libx11-dev libxcb1-dev libgtk-3-dev libmimalloc-dev ffmpeg mold)
if [ "${1:-}" = test ]; then
  pkgs+=(libgtest-dev libgmock-dev xvfb xauth xdotool x11-utils imagemagick curl clang libclang-rt-14-dev
        python3-pyatspi at-spi2-core dbus-daemon python3-dbus python3-gi trayer speech-dispatcher)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
