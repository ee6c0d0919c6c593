#!/usr/bin/env bash
# Speed, memory and accuracy of on-device transcription of two-track
# recordings (`transcript --engine apple`) against PocketSphinx's own
# command-line decoder on the same audio, in one run:
#   (a) ffmpeg to two 16 kHz WAVs, then `pocketsphinx_continuous -infile` on
#       each, one after the other;
#   (b) the same WAVs cut into 45-second pieces, `nproc` decoders at a time
#       (xargs -P).
# Recordings: 3 and 10 minutes, two AAC tracks, speech on both in turns with
# silences between turns over faint noise (espeak-ng voices and the real read
# speech of pocketsphinx-testdata). Reports the time ratios (targets on 8
# cores: with the speaker-adapted second pass at least 3.5x faster than (a)
# and at most 1.8x the processor time of --one-pass; --one-pass at least 6x
# faster than (a); faster than (b)), peak RSS by worker
# count (targets: at most 400 MB with 8 workers on the 3-minute recording,
# at most 40 MB per extra worker) and the word error rate on
# pocketsphinx-testdata's real speech for this binary and, when given, a
# reference binary (an earlier build).
#
# Usage: bench/speech_parallel_bench.sh [colloquo-cli] [reference colloquo-cli] [lengths]
#   lengths  recording lengths in seconds, default "180 600"
# Needs ffmpeg, espeak-ng, python3, /usr/bin/time, pocketsphinx_continuous,
# pocketsphinx-en-us and pocketsphinx-testdata.
set -euo pipefail

bench=speech_parallel_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reference="${2:-}"
[[ -z "$reference" ]] || reference="$(realpath "$reference")"
lengths="${3:-180 600}"
bench_require ffmpeg espeak-ng python3 pocketsphinx_continuous /usr/bin/time
librivox=/usr/share/pocketsphinx/test/data/librivox
[[ -f "$librivox/fileids" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }
jobs="$(nproc)"

bench_work
mkdir -p "$work/home" "$work/tmp"
# The tool's work folders go into this run's own folder.
export TMPDIR="$work/tmp"

# Turns: espeak-ng sentences (two voices) and the librivox utterances.
sentences=(
  "Thanks for joining today. Could you start by telling me about your last project?"
  "Sure. I led a small team that rebuilt the billing service over about six months."
  "What was the hardest part of that work, looking back on it now?"
  "Moving the old data without stopping the service. We did it in small batches at night."
  "How did you decide what to build first, and who made that decision?"
  "We listed the failures customers saw most often and fixed those before anything else."
  "Tell me about a time you disagreed with your manager and what happened next."
  "We argued about the release date. I showed the test results and we moved it by a week."
)
i=0
for s in "${sentences[@]}"; do
  voice=$([[ $((i % 2)) -eq 0 ]] && echo en-us || echo en-us+f3)
  espeak-ng -v "$voice" -s 160 -w "$work/turn-e$i.wav" "$s"
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/turn-e$i.wav" -ar 16000 -ac 1 \
    "$work/turn-$i.wav"
  i=$((i + 1))
done
while read -r id; do
  [[ -n "$id" ]] || continue
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$librivox/$id.wav" -ar 16000 -ac 1 \
    "$work/turn-$i.wav"
  i=$((i + 1))
done <"$librivox/fileids"
turns=$i

# make_track SECONDS PARITY OUT: turns of this side at alternating places;
# the other side's turns are silence here, plus 2 s pauses between turns.
make_track() {
  python3 - "$work" "$turns" "$1" "$2" "$3" <<'PY'
import struct, sys, wave, random
work, turns, seconds, parity, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rate = 16000
clips = []
for i in range(turns):
    with wave.open(f"{work}/turn-{i}.wav") as w:
        clips.append(w.readframes(w.getnframes()))
total = int(seconds * rate)
rng = random.Random(7 + parity)
samples = bytearray()
turn = 0
while len(samples) // 2 < total:
    clip = clips[turn % len(clips)]
    if turn % 2 == parity:
        samples += clip
    else:
        samples += bytes(len(clip))
    samples += bytes(2 * 2 * rate)  # pause
    turn += 1
samples = samples[: total * 2]
# faint noise over everything
noisy = bytearray(len(samples))
for k in range(0, len(samples), 2):
    v = struct.unpack_from("<h", samples, k)[0] + rng.randint(-30, 30)
    struct.pack_into("<h", noisy, k, max(-32768, min(32767, v)))
with wave.open(out, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(noisy))
PY
}

cpu_seconds_of() { awk '/User time|System time/ {s += $NF} END {print s}' "$1"; }
peak_rss_mb() { awk '/Maximum resident/ {printf "%.0f", $NF / 1024}' "$1"; }
seconds_of() { awk '/Elapsed \(wall/ {n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$1"; }

echo "== Speed and memory ($jobs hardware threads; the machine may be shared: expect noise) =="
for length in $lengths; do
  make_track "$length" 0 "$work/sys.wav"
  make_track "$length" 1 "$work/mic.wav"
  rec="$work/interview-$length.mov"
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/sys.wav" -i "$work/mic.wav" \
    -map 0:a -map 1:a -ar 48000 -c:a aac -b:a 96k "$rec"

  # (a) ffmpeg to WAVs, then the decoder on each, serially.
  /usr/bin/time -v -o "$work/a.time" bash -c '
    ffmpeg -nostdin -y -loglevel error -i "$1" -map 0:a:0 -ar 16000 -ac 1 "$2/a0.wav"
    ffmpeg -nostdin -y -loglevel error -i "$1" -map 0:a:1 -ar 16000 -ac 1 "$2/a1.wav"
    pocketsphinx_continuous -infile "$2/a0.wav" -logfn /dev/null >/dev/null
    pocketsphinx_continuous -infile "$2/a1.wav" -logfn /dev/null >/dev/null' _ "$rec" "$work"
  # (b) the same WAVs in 45-second pieces, nproc decoders at a time.
  /usr/bin/time -v -o "$work/b.time" bash -c '
    rm -rf "$2/pieces"; mkdir -p "$2/pieces"
    ffmpeg -nostdin -y -loglevel error -i "$1" -map 0:a:0 -ar 16000 -ac 1 -f segment -segment_time 45 "$2/pieces/a0-%04d.wav"
    ffmpeg -nostdin -y -loglevel error -i "$1" -map 0:a:1 -ar 16000 -ac 1 -f segment -segment_time 45 "$2/pieces/a1-%04d.wav"
    ls "$2"/pieces/*.wav | xargs -P "$3" -I{} pocketsphinx_continuous -infile {} -logfn /dev/null >/dev/null' \
    _ "$rec" "$work" "$jobs"
  run_ours() {  # binary label [environment...] [-- transcript options...]
    local bin="$1" label="$2"
    shift 2
    local -a environment=()
    while [[ $# -gt 0 && "$1" != "--" ]]; do environment+=("$1"); shift; done
    [[ $# -eq 0 ]] || shift
    /usr/bin/time -v -o "$work/$label.time" env HOME="$work/home" "${environment[@]}" "$bin" \
      transcript "$rec" --engine apple --lang en-US --force "$@" >/dev/null
  }
  # The default (with the speaker-adapted second pass) and one pass.
  run_ours "$binary" ours
  run_ours "$binary" onepass -- --one-pass
  # One worker: the recognition cost per core, against (a)'s CPU time.
  run_ours "$binary" serial COLLOQUO_SPEECH_JOBS=1
  [[ -z "$reference" ]] || run_ours "$reference" reference
  python3 - "$length" "$(seconds_of "$work/a.time")" "$(seconds_of "$work/b.time")" \
    "$(seconds_of "$work/ours.time")" "$(peak_rss_mb "$work/ours.time")" \
    "$( [[ -n "$reference" ]] && seconds_of "$work/reference.time" || echo 0)" \
    "$(cpu_seconds_of "$work/a.time")" "$(seconds_of "$work/serial.time")" \
    "$(cpu_seconds_of "$work/serial.time")" "$(seconds_of "$work/onepass.time")" \
    "$(cpu_seconds_of "$work/ours.time")" "$(cpu_seconds_of "$work/onepass.time")" <<'PY'
import sys
(length, a, b, ours, rss, ref, a_cpu, serial, serial_cpu, one, ours_cpu,
 one_cpu) = sys.argv[1], *map(float, sys.argv[2:])
print(f"{int(float(length))//60}-minute two-track recording: transcript {ours:.1f} s "
      f"(peak RSS {rss:.0f} MB), --one-pass {one:.1f} s, "
      f"(a) serial decoder {a:.1f} s, (b) xargs -P pieces {b:.1f} s")
print(f"  speed-up over (a): {a/ours:.2f}x (target >= 3.5), --one-pass {a/one:.2f}x "
      f"(target >= 6); over (b): {b/ours:.2f}x, --one-pass {b/one:.2f}x (target > 1)")
print(f"  processor time {ours_cpu:.1f} s against --one-pass {one_cpu:.1f} s: "
      f"{ours_cpu/one_cpu:.2f}x (target <= 1.8)")
print(f"  one worker (COLLOQUO_SPEECH_JOBS=1): {serial:.1f} s, CPU {serial_cpu:.1f} s vs (a) CPU {a_cpu:.1f} s: "
      f"per-core cost ratio {serial_cpu/a_cpu:.2f} (target <= 1)")
if ref > 0:
    print(f"  reference binary: {ref:.1f} s ({ref/ours:.2f}x slower than this one)")
PY
  # Memory by worker count, on the first (shortest) recording only.
  if [[ "$length" == "${lengths%% *}" ]]; then
    rss_line=""
    for j in 1 2 4 8 16; do
      run_ours "$binary" "jobs$j" COLLOQUO_SPEECH_JOBS="$j"
      rss_line+=" $j:$(peak_rss_mb "$work/jobs$j.time"):$(seconds_of "$work/jobs$j.time")"
    done
    # shellcheck disable=SC2086
    python3 - "$length" $rss_line <<'PY'
import sys
length, runs = sys.argv[1], [r.split(":") for r in sys.argv[2:]]
rss = {int(j): float(m) for j, m, _ in runs}
print(f"  peak RSS by COLLOQUO_SPEECH_JOBS ({int(float(length))//60}-minute recording; "
      f"never more workers than slices): " +
      ", ".join(f"{j}: {float(m):.0f} MB in {float(t):.1f} s" for j, m, t in runs))
extra = (rss[8] - rss[1]) / 7
print(f"  8 workers {rss[8]:.0f} MB (target <= 400), {extra:.0f} MB per extra worker (target <= 40)")
PY
  fi
done

echo
echo "== Word error rate on pocketsphinx-testdata real speech =="
words_of() {  # binary file
  env HOME="$work/home" "$1" transcript "$2" --force --engine apple --lang en-US --json |
    python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
print(" ".join(re.sub(r"^\[[0-9:]+\] ", "", l) for l in markdown.splitlines() if l.startswith("[")))'
}
declare -A errors=([ours]=0 [reference]=0 [decoder]=0)
total=0
while read -r id; do
  [[ -n "$id" ]] || continue
  ref_text="$(grep -F "($id)" "$librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
  read -r e n < <(wer "$ref_text" "$(words_of "$binary" "$librivox/$id.wav")")
  errors[ours]=$((errors[ours] + e)); total=$((total + n))
  if [[ -n "$reference" ]]; then
    read -r e _ < <(wer "$ref_text" "$(words_of "$reference" "$librivox/$id.wav")")
    errors[reference]=$((errors[reference] + e))
  fi
  read -r e _ < <(wer "$ref_text" "$(pocketsphinx_continuous -infile "$librivox/$id.wav" -logfn /dev/null 2>/dev/null | tr '\n' ' ')")
  errors[decoder]=$((errors[decoder] + e))
done <"$librivox/fileids"
python3 - "$total" "${errors[ours]}" "${errors[reference]}" "${errors[decoder]}" "$reference" <<'PY'
import sys
n, ours, ref, dec = map(int, sys.argv[1:5])
print(f"{n} reference words: this binary {ours/n:.1%}, pocketsphinx_continuous {dec/n:.1%}"
      + (f", reference binary {ref/n:.1%}" if sys.argv[5] else ""))
PY
