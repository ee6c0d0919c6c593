#!/usr/bin/env bash
# Configures and builds colloquo-cli into build/ (or the folder given),
# release with debug info; further arguments go to cmake. Only the tool is
# built; with --tests first, the test binary too (scripts/test.sh does that).
#
#   bash scripts/build.sh [--tests] [DIR] [CMAKE_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(--target colloquo-cli)
if [ "${1:-}" = "--tests" ]; then
  targets=()
  shift
fi
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" "${targets[@]}"
