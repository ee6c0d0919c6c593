#!/usr/bin/env bash
# Speed of a two-track recording's transcript with a Whisper engine
# (`transcript --engine whisper`, both sides at once, the machine's threads
# shared between the two engine runs) against the same engine run by hand on
# the two sides' WAVs one after the other with its default threads, in one
# run. The engine is whisper.cpp's CLI built from source with a random-weight
# model of tiny-model size (tests/whisper_engine/build_engine.sh, cached).
# Each side is 28 s: one 30-second window of the engine. Reports the median
# of REPS runs of each and their ratio (target: at least 1.6x), and as a
# control the two engine runs by hand at once with the tool's thread split:
# when that is no faster than one after the other, the machine has no idle
# cores (other work is running) and the ratio says nothing.
#
# Usage: bench/whisper_sides_bench.sh [colloquo-cli] [REPS]
set -euo pipefail

bench=whisper_sides_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reps="${2:-3}"
bench_require ffmpeg python3
cache="$(bash "$bench_root/tests/whisper_engine/build_engine.sh")"
engine="$cache/bin/whisper-cli"
model="$cache/models/bench.bin"

bench_work
mkdir -p "$work/home" "$work/tmp" "$work/bin"
ln -s "$engine" "$work/bin/whisper-cli"

recording="$work/interview.mov"
ffmpeg -nostdin -y -hide_banner -loglevel error \
  -f lavfi -i "sine=frequency=440:duration=28" -f lavfi -i "anoisesrc=d=28:a=0.1" \
  -map 0:a -map 1:a -c:a aac "$recording"
for side in 0 1; do
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$recording" -map "0:a:$side" \
    -ar 16000 -ac 1 -c:a pcm_s16le "$work/side$side.wav"
done

seconds() { python3 -c 'import time; print(time.monotonic())'; }
by_hand() {
  local side
  for side in 0 1; do
    "$engine" -m "$model" -f "$work/side$side.wav" -l en -oj -of "$work/side$side" \
      >/dev/null 2>&1
  done
}
by_hand_at_once() {
  local side threads=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
  for side in 0 1; do
    "$engine" -t "$threads" -m "$model" -f "$work/side$side.wav" -l en -oj -of "$work/side$side" \
      >/dev/null 2>&1 &
  done
  wait
}
tool() {
  HOME="$work/home" TMPDIR="$work/tmp" PATH="$work/bin:/usr/bin:/bin" \
    COLLOQUO_WHISPER_MODEL="$model" \
    "$binary" transcript "$recording" --engine whisper --lang en-US --force >/dev/null
}

anchor_times=()
tool_times=()
control_times=()
for ((i = 0; i < reps; i++)); do
  start="$(seconds)"; by_hand; end="$(seconds)"
  anchor_times+=("$(python3 -c "print($end - $start)")")
  start="$(seconds)"; tool; end="$(seconds)"
  tool_times+=("$(python3 -c "print($end - $start)")")
  start="$(seconds)"; by_hand_at_once; end="$(seconds)"
  control_times+=("$(python3 -c "print($end - $start)")")
done
python3 - "${anchor_times[*]}" "${tool_times[*]}" "$(nproc)" "${control_times[*]}" <<'PY'
import statistics, sys
anchor = [float(x) for x in sys.argv[1].split()]
tool = [float(x) for x in sys.argv[2].split()]
control = [float(x) for x in sys.argv[4].split()]
a, t, c = statistics.median(anchor), statistics.median(tool), statistics.median(control)
print(f"whisper-cli by hand, two sides one after the other (default threads): {a:6.2f} s median of {len(anchor)}")
print(f"colloquo-cli transcript --engine whisper, both sides at once:          {t:6.2f} s median of {len(tool)}")
print(f"ratio {a / t:.2f}x on {sys.argv[3]} hardware threads (target: at least 1.6x)")
print(f"control: the two runs by hand at once, half the threads each:          {c:6.2f} s ({a / c:.2f}x)")
PY
