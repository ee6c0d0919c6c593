#!/usr/bin/env bash
# Join quality of the chunked export: colloquo-cli encodes the output time line
# in fixed-length chunks on several workers and splices their packets, so its
# M4A must sound as good as one serial encode. For a 120-s two-channel sine
# sweep (100 Hz rising to 8 kHz) and 120 s of real speech (pocketsphinx-testdata
# read books, as a 48 kHz stereo recording), both as lossless sources, this
# compares `colloquo-cli export-audio` with `ffmpeg -i F -c:a aac -b:a 160k`
# (the same encoder and bit rate in one serial run): both decoded, aligned to the
# source and measured by signal-to-noise ratio overall and over 20-ms windows
# (bench/export_quality.py). The export must be within 0.5 dB of ffmpeg
# overall, 1 dB at the 1st percentile window and 1.5 dB at the 0.1st.
#
# Usage: bench/export_quality.sh [colloquo-cli binary]
# Needs ffmpeg, python3 and pocketsphinx-testdata (scripts/setup.sh --bench).
set -euo pipefail

bench=export_quality
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
bench_require ffmpeg python3
librivox=/usr/share/pocketsphinx/test/data/librivox
[[ -d "$librivox" ]] || { echo "$bench: pocketsphinx-testdata is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/export-quality-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }

# 120 s exponential sweep from 100 Hz to 8 kHz; the right channel a little
# quieter and a quarter turn ahead.
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*100*120/log(80)*(exp(t*log(80)/120)-1))|0.35*cos(2*PI*100*120/log(80)*(exp(t*log(80)/120)-1)):s=48000:d=120" \
  -c:a pcm_s16le "$work/sweep.wav"
# The read-book clips one after another until 120 s; the right channel is the
# same voice 0.3 s later, as a second microphone would hear it.
list="$work/speech.txt"
: >"$list"
for i in 1 2 3 4 5 6; do
  for f in "$librivox"/*.wav; do echo "file '$f'" >>"$list"; done
done
ff -f concat -safe 0 -i "$list" -filter_complex \
  "[0:a]aresample=48000,asplit[l][r0];[r0]adelay=300[r];[l][r]join=inputs=2:channel_layout=stereo" \
  -t 120 -c:a pcm_s16le "$work/speech.wav"

status=0
for name in sweep speech; do
  source="$work/$name.wav"
  ff -i "$source" -c:a aac -b:a 160k "$work/$name-ffmpeg.m4a"
  env HOME="$work/home" "$binary" export-audio "$source" --force --out "$work/$name-ours.m4a" >/dev/null
  for f in "$name" "$name-ffmpeg" "$name-ours"; do
    input="$work/$f.m4a"
    [[ "$f" == "$name" ]] && input="$source"
    ff -i "$input" -f f32le -ar 48000 -ac 2 "$work/$f.f32"
  done
  echo "== $name"
  python3 "$(dirname "${BASH_SOURCE[0]}")/export_quality.py" 48000 2 \
    "$work/$name.f32" "$work/$name-ffmpeg.f32" "$work/$name-ours.f32" || status=1
done
exit "$status"
