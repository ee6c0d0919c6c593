#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) into
# build-fuzz/ and runs every target in parallel for the given seconds each
# (default 60; 0 only replays the corpora). Usage:
#   scripts/fuzz.sh [seconds] [target...]
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (read only)
# and what it learns is kept in build-fuzz/corpus/<target>/ for the next run.
# A crash, leak, sanitizer report, time-out (-timeout) or memory blow-up
# (-rss_limit_mb) fails the run; the input that caused it is saved under
# build-fuzz/findings/<target>/ (and printed in base64, so that a finding on
# another machine can be replayed from its log) and should be added to the
# seed corpus once mended. Exits non-zero when any target found something.
# COLLOQUO_FUZZ_SEED fixes libFuzzer's random seed (the test script uses 1, so
# that every CI run tries the same inputs); unset, each run tries new ones.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2; exit 2 ;;
esac

# Target and the largest input it is given, from fuzz/targets.txt.
limits=()
while read -r name max_len; do
  case "$name" in '' | '#'*) continue ;; esac
  limits+=("$name:$max_len")
done <fuzz/targets.txt
wanted=("$@")
selected=()
for entry in "${limits[@]}"; do
  name="${entry%%:*}"
  if [ "${#wanted[@]}" -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]]; then
    selected+=("$entry")
  fi
done
if [ "${#selected[@]}" -eq 0 ]; then
  echo "scripts/fuzz.sh: no such target: ${wanted[*]}" >&2
  exit 2
fi

# Absolute, since a target may change its working folder.
build="$PWD/build-fuzz"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCOLLOQUO_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target fuzzers

# The targets write their inputs to files; keep those in memory where possible
# and remove them whatever happens.
scratch="$(mktemp -d /dev/shm/colloquo-fuzz.XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:handle_abort=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# How long each target runs, and with which seed.
if [ "$seconds" -eq 0 ]; then
  run_flags=(-runs=0)
else
  run_flags=(-max_total_time="$seconds")
fi
if [ -n "${COLLOQUO_FUZZ_SEED:-}" ]; then
  run_flags+=(-seed="$COLLOQUO_FUZZ_SEED")
fi

mkdir -p "$build/logs"
touch "$build/logs/started"
pids=()
for entry in "${selected[@]}"; do
  name="${entry%%:*}"
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  "$build/${name}_fuzzer" "${run_flags[@]}" -max_len="${entry##*:}" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" \
    "$build/corpus/$name" "$PWD/fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-18s %12s %10s %8s  %s\n' target executions exec/s corpus result
for i in "${!selected[@]}"; do
  name="${selected[$i]%%:*}"
  log="$build/logs/$name.log"
  status=0
  wait "${pids[$i]}" || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  units="$(find "$build/corpus/$name" "fuzz/corpus/$name" -type f | wc -l)"
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status; log $log)"
    failed=1
  fi
  printf '%-18s %12s %10s %8s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "$units" "$result"
done

if [ "$failed" -ne 0 ]; then
  for entry in "${selected[@]}"; do
    name="${entry%%:*}"
    log="$build/logs/$name.log"
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY|.*runtime error:|colloquo fuzz:)|deadly signal|Test unit written' "$log"; then
      echo "---- $name: $log"
      grep -E 'ERROR|runtime error|colloquo fuzz:|SUMMARY|#[0-9]+ 0x|Test unit written|deadly signal|uncaught' "$log" | head -40
      find "$build/findings/$name" -type f -newer "$build/logs/started" | while read -r finding; do
        echo "---- $name: base64 of $finding"
        base64 -w 0 "$finding"
        echo
      done
    fi
  done
  exit 1
fi
