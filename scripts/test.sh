#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite twice: once on the
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# then every fuzz target for a short while (their corpora hold each input that
# once found a fault, so a regression fails here).
# A skipped test fails the run unless its reason is a property of the machine
# listed in scripts/check_skips.py (running as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
jobs="$(nproc)"

bash scripts/build.sh --tests build -DCOLLOQUO_WERROR=ON -DCOLLOQUO_TESTS=ON
# The real Whisper engine and its test models, built once and cached.
bash tests/whisper_engine/build_engine.sh >/dev/null
(cd build && ctest --output-on-failure -j "$jobs" --output-junit junit.xml)
python3 scripts/check_skips.py build/junit.xml

bash scripts/build.sh --tests build-asan -DCOLLOQUO_WERROR=ON -DCOLLOQUO_TESTS=ON -DCOLLOQUO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j "$jobs" --output-junit junit.xml)
python3 scripts/check_skips.py build-asan/junit.xml

# All targets run side by side, so this adds about 20 seconds after the build.
# The seed is fixed so that every run tries the same inputs; longer runs with
# new inputs are scripts/fuzz.sh on its own.
COLLOQUO_FUZZ_SEED=1 bash scripts/fuzz.sh 20
