#!/usr/bin/env bash
# Peak memory of on-device transcription (`transcript --engine apple`) by
# recording length: two-track interviews whose microphone hears the other
# side through the room (the echo analysis looks at both tracks), run for
# this binary and, when given, a reference binary (an earlier build) side by
# side. The memory a recording needs should not grow with its length:
# target, this binary's peak RSS on the longest recording within 10% of its
# peak on the shortest. Each length's Markdown is compared (cmp) between the
# binaries, so a change that saves memory must not change a word.
#
# Recordings: espeak-ng turns of two voices with pauses, over faint noise;
# the system track's turns come back on the microphone 40 ms later and
# 18 dB quieter. 48 kHz AAC, made once per length and kept in the
# recordings folder when one is given.
#
# Usage: bench/speech_memory_bench.sh [colloquo-cli] [reference colloquo-cli] [lengths] [folder]
#   lengths  recording lengths in seconds, default "600 7200" (10 minutes, 2 hours)
#   folder   where the recordings are made and kept (default: a scratch folder)
# Environment: COLLOQUO_SPEECH_JOBS as for the tool (default: every hardware thread).
# Needs ffmpeg, espeak-ng, python3, /usr/bin/time, pocketsphinx-en-us.
set -euo pipefail

bench=speech_memory_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reference="${2:-}"
[[ -z "$reference" ]] || reference="$(realpath "$reference")"
lengths="${3:-600 7200}"
bench_require ffmpeg espeak-ng python3 /usr/bin/time

bench_work
bench_recordings "${4:-}"
mkdir -p "$work/tmp"
export TMPDIR="$work/tmp"

turns=(
  "Thanks for joining today. Could you start by telling me about your last project?"
  "Sure. I led a small team that rebuilt the billing service over about six months."
  "What was the hardest part of that work, looking back on it now?"
  "Moving the old data without stopping the service. We did it in small batches at night."
  "How did you decide what to build first, and who made that decision?"
  "We listed the failures customers saw most often and fixed those before anything else."
  "Tell me about a time you disagreed with your manager and what happened next."
  "We argued about the release date. I showed the test results and we moved it by a week."
)

# make_recording SECONDS OUT: one round of the turns, each on its side's
# track and silent on the other's, 6 s of pause after each; rounds repeat
# to the length. The microphone also hears the system track.
make_recording() {
  local seconds="$1" out="$2" inputs=() graph="" sys="" mic="" n i
  for i in "${!turns[@]}"; do
    espeak-ng -v "$([[ $((i % 2)) -eq 0 ]] && echo en-us || echo en-us+f3)" -s 160 \
      -w "$work/turn-$i.wav" "${turns[$i]}"
    inputs+=(-i "$work/turn-$i.wav")
    graph+="[$i]aresample=16000,apad=pad_dur=6,asplit[a$i][b$i];[b$i]volume=0[q$i];"
    if ((i % 2 == 0)); then sys+="[a$i]"; mic+="[q$i]"; else sys+="[q$i]"; mic+="[a$i]"; fi
  done
  n="${#turns[@]}"
  # A round lasts well under the loop's 2,000,000 samples (125 s).
  graph+="${sys}concat=n=$n:v=0:a=1,aloop=loop=-1:size=2000000,atrim=0:$seconds,asplit[r0][r0l];"
  graph+="${mic}concat=n=$n:v=0:a=1,aloop=loop=-1:size=2000000,atrim=0:$seconds[r1];"
  graph+="[r0l]adelay=40:all=1,volume=-18dB[leak];"
  graph+="anoisesrc=r=16000:color=pink:amplitude=0.002:seed=7:duration=$seconds[n0];"
  graph+="anoisesrc=r=16000:color=pink:amplitude=0.002:seed=8:duration=$seconds[n1];"
  graph+="[r0][n0]amix=inputs=2:duration=first:normalize=0[A];"
  graph+="[r1][leak][n1]amix=inputs=3:duration=first:normalize=0[B]"
  ffmpeg -nostdin -y -hide_banner -loglevel error "${inputs[@]}" -filter_complex "$graph" \
    -map "[A]" -map "[B]" -ar 48000 -c:a aac -b:a 96k "$out.partial.mov"
  mv "$out.partial.mov" "$out"
}

peak_rss_mb() { awk '/Maximum resident/ {printf "%.0f", $NF / 1024}' "$1"; }
seconds_of() {
  awk '/Elapsed \(wall/ {n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]
                         print s}' "$1"
}

# run BINARY LABEL RECORDING: the Markdown into $work/LABEL.md, time -v into
# $work/LABEL.time.
run() {
  /usr/bin/time -v -o "$work/$2.time" env HOME="$work/home" "$1" transcript "$3" \
    --engine apple --lang en-US --force --json >"$work/$2.json"
  python3 -c 'import json, sys; sys.stdout.write(json.load(sys.stdin)["markdown"])' \
    <"$work/$2.json" >"$work/$2.md"
}

echo "== Peak memory by recording length ($(nproc) hardware threads," \
  "COLLOQUO_SPEECH_JOBS=${COLLOQUO_SPEECH_JOBS:-unset}; the machine may be shared) =="
results=()
for length in $lengths; do
  rec="$folder/interview-echo-$length.mov"
  [[ -f "$rec" ]] || make_recording "$length" "$rec"
  run "$binary" "ours-$length" "$rec"
  line="$length $(peak_rss_mb "$work/ours-$length.time")"
  line+=" $(seconds_of "$work/ours-$length.time")"
  if [[ -n "$reference" ]]; then
    run "$reference" "reference-$length" "$rec"
    same=different
    cmp -s "$work/ours-$length.md" "$work/reference-$length.md" && same=same
    line+=" $(peak_rss_mb "$work/reference-$length.time")"
    line+=" $(seconds_of "$work/reference-$length.time") $same"
  fi
  results+=("$line")
  python3 - $line <<'PY'
import sys
length, rss, wall, *ref = sys.argv[1:]
text = (f"  {float(length) / 60:.0f} minutes: this binary {float(rss):.0f} MB peak RSS "
        f"in {float(wall):.0f} s")
if ref:
    ref_rss, ref_wall, same = ref
    text += (f"; reference {float(ref_rss):.0f} MB in {float(ref_wall):.0f} s "
             f"(reference/this {float(ref_rss) / float(rss):.2f}); Markdown {same}")
print(text)
PY
done
python3 - "${results[@]}" <<'PY'
import sys
runs = [r.split() for r in sys.argv[1:]]
if len(runs) < 2:
    sys.exit(0)
short, long = runs[0], runs[-1]
growth = float(long[1]) / float(short[1])
text = (f"this binary: {float(long[0]) / 60:.0f} minutes take {growth:.2f}x the peak RSS of "
        f"{float(short[0]) / 60:.0f} minutes (target <= 1.10)")
if len(short) > 3:
    text += f"; reference: {float(long[3]) / float(short[3]):.2f}x"
print(text)
PY
