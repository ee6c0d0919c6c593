#!/usr/bin/env bash
# Installs the Debian 12 packages colloquo-cli needs to build, test and run.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswresample-dev libswscale-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  pocketsphinx-testdata
  libplist-dev nlohmann-json3-dev uuid-dev libicu-dev libespeak-ng-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  ffmpeg sox espeak-ng python3 python3-numpy man-db bash-completion jq
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes, and llvm-symbolizer for readable reports.
  clang libclang-rt-dev llvm
)
# The end-to-end Whisper tests fetch whisper.cpp's sources with npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${1:-}" = "--bench" ]; then
  packages+=(hyperfine libbenchmark-dev pocketsphinx time)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
