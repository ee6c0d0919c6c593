#!/usr/bin/env bash
# Installs the Debian 12 packages colloquo-cli needs to build and run:
#
#   bash scripts/setup.sh          # building and running the tool
#   bash scripts/setup.sh --tests  # and the tests, the demo's samples, fuzzing
#   bash scripts/setup.sh --bench  # and the benchmarks
#
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswresample-dev libswscale-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libplist-dev nlohmann-json3-dev uuid-dev libicu-dev libespeak-ng-dev libsqlite3-dev
  # --version names the commit it was built from where the source is a git
  # checkout.
  git
)
tests=(
  libgtest-dev libgmock-dev pocketsphinx-testdata
  # Media fixtures and the demo's sample library are made with these.
  ffmpeg sox espeak-ng python3 python3-numpy
  # The documentation, completion and README checks.
  man-db bash-completion jq
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes, and llvm-symbolizer for readable reports.
  clang libclang-rt-dev llvm
)
for option in "$@"; do
  case "$option" in
    --tests)
      packages+=("${tests[@]}")
      # The end-to-end Whisper tests fetch whisper.cpp's sources with npm.
      command -v npm >/dev/null 2>&1 || packages+=(npm)
      ;;
    --bench) packages+=("${tests[@]}" hyperfine libbenchmark-dev pocketsphinx time) ;;
    *) echo "usage: scripts/setup.sh [--tests] [--bench]" >&2; exit 2 ;;
  esac
done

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
