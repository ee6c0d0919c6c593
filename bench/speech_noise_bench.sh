#!/usr/bin/env bash
# On-device transcription of loud steady noise, and of speech over it.
#   (1) An hour of loud pink and of loud brown noise (about -20 dBFS, 48 kHz
#       AAC, one track): the wall and CPU time of `transcript --engine apple`
#       and its words (target: the empty transcript in under a minute on 8
#       cores), for this binary and, when given, a reference binary (an
#       earlier build; it is stopped after `limit` seconds).
#   (2) pocketsphinx-testdata's LibriVox clips over the same noises at several
#       signal-to-noise ratios: the word error rate of each binary per ratio,
#       so that speech over noise is still transcribed at least as well.
#
# Usage: bench/speech_noise_bench.sh [colloquo-cli] [reference colloquo-cli] [limit]
#   limit  seconds after which a run over the hour of noise is stopped (600)
# Needs ffmpeg, python3, /usr/bin/time, pocketsphinx-en-us, pocketsphinx-testdata.
set -euo pipefail

bench=speech_noise_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
reference="${2:-}"
[[ -z "$reference" ]] || reference="$(realpath "$reference")"
limit="${3:-600}"
bench_require ffmpeg python3 /usr/bin/time timeout
librivox=/usr/share/pocketsphinx/test/data/librivox
[[ -f "$librivox/fileids" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }

bench_work
mkdir -p "$work/home" "$work/tmp"
export TMPDIR="$work/tmp"

# words_of BINARY FILE [SECONDS]: the transcript's words, or "(failed ...)".
# The run's wall, user and system seconds go to $work/time.
words_of() {
  if ! /usr/bin/time -f "%e %U %S" -o "$work/time" env HOME="$work/home" timeout "${3:-600}" \
      "$1" transcript "$2" --force --engine apple --lang en-US --json >"$work/out" 2>"$work/err"; then
    echo "(failed: $(grep -v "Command exited" "$work/err" | tail -c 160 | tr '\n' ' '))"
    return
  fi
  python3 -c '
import json, re, sys
markdown = json.load(sys.stdin)["markdown"]
print(" ".join(re.sub(r"^\[[0-9:]+\] ", "", l) for l in markdown.splitlines() if l.startswith("[")))' <"$work/out"
}

echo "== An hour of loud steady noise ($(nproc) hardware threads; the machine may be shared) =="
for colour in pink brown; do
  hour="$work/hour-$colour.m4a"
  ffmpeg -nostdin -y -hide_banner -loglevel error \
    -f lavfi -i "anoisesrc=color=$colour:amplitude=0.5:seed=3:sample_rate=48000:duration=3600" \
    -c:a aac -b:a 96k "$hour"
  for who in ours reference; do
    bin="$binary"
    if [[ $who = reference ]]; then
      [[ -n "$reference" ]] || continue
      bin="$reference"
    fi
    words="$(words_of "$bin" "$hour" "$limit")"
    read -r wall user sys < <(grep -E '^[0-9.]+ [0-9.]+ [0-9.]+$' "$work/time" | tail -1)
    printf '  %-5s noise, %-10s %7.1f s wall, %7.1f s CPU, words: %s\n' "$colour" "$who:" "$wall" \
      "$(python3 -c "print($user + $sys)")" "${words:-(none: the empty transcript)}"
  done
  rm -f "$hour"
done

echo
echo "== LibriVox over loud noise: word error rate by signal-to-noise ratio =="
while read -r id; do
  [[ -n "$id" ]] || continue
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$librivox/$id.wav" -ar 16000 -ac 1 "$work/$id.wav"
done <"$librivox/fileids"
printf '  %-6s %-5s %8s %10s\n' noise SNR "this" reference
for colour in pink brown; do
  for snr in 0 5 10 20; do
    declare -A errors=([ours]=0 [reference]=0)
    total=0
    while read -r id; do
      [[ -n "$id" ]] || continue
      # The noise at the clip's own RMS level less the ratio.
      level="$(ffmpeg -nostdin -hide_banner -i "$work/$id.wav" -af volumedetect -f null - 2>&1 |
        sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p')"
      noise_db="$(python3 -c "print($level - $snr + 20)")"
      mixed="$work/mix-$colour-$snr-$id.m4a"
      ffmpeg -nostdin -y -hide_banner -loglevel error -i "$work/$id.wav" \
        -f lavfi -i "anoisesrc=color=$colour:amplitude=0.5:seed=4:sample_rate=16000" \
        -filter_complex "[1]volume=${noise_db}dB[n];[0][n]amix=inputs=2:normalize=0:duration=first" \
        -ar 48000 -c:a aac -b:a 96k "$mixed"
      ref_text="$(grep -F "($id)" "$librivox/transcription" | sed -e 's/([^)]*)$//' -e 's#</\?s>##g')"
      read -r e n < <(wer "$ref_text" "$(words_of "$binary" "$mixed")")
      errors[ours]=$((errors[ours] + e)); total=$((total + n))
      if [[ -n "$reference" ]]; then
        read -r e _ < <(wer "$ref_text" "$(words_of "$reference" "$mixed")")
        errors[reference]=$((errors[reference] + e))
      fi
    done <"$librivox/fileids"
    python3 - "$colour" "$snr" "$total" "${errors[ours]}" "${errors[reference]}" "$reference" <<'PY'
import sys
colour, snr, n, ours, ref, has_ref = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
print(f"  {colour:<6} {snr + ' dB':<5} {ours/n:8.1%} {(f'{ref/n:10.1%}') if has_ref else '         -'}")
PY
  done
done
