#!/usr/bin/env bash
# Speed and peak memory of `export-audio` against the ffmpeg command that does
# the same work.
#
# Makes a 60-minute two-track recording (an audio-only movie: a stereo 48 kHz
# "system" track and a mono 48 kHz "mic" track, tones over quiet noise) and a
# 1-minute one of the same shape, then
#   - times with hyperfine `colloquo-cli export-audio <60-minute file> --force
#     --out <tmp>.m4a` against `ffmpeg` mixing the two tracks at equal volume
#     with amix, padded to the full length, AAC at the same rate, channels and
#     bit rate in an .m4a file, and prints the time ratio;
#   - measures the peak resident memory of both commands with /usr/bin/time -v,
#     colloquo-cli's with one worker and with one per hardware thread, and on
#     the 1-minute recording.
#
# Usage: bench/export_bench.sh [colloquo-cli binary] [folder]
#   binary  default: build/colloquo-cli under the
#           source tree
#   folder  where the recordings are made (and kept); default: a temporary
#           folder removed at the end. Recordings found there are reused.
# Needs ffmpeg, hyperfine, python3 and GNU time (scripts/setup.sh --bench).
set -euo pipefail

bench=export_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
bench_require ffmpeg ffprobe hyperfine python3
[[ -x /usr/bin/time ]] || { echo "export_bench: GNU time is not installed (scripts/setup.sh --bench)" >&2; exit 1; }

bench_work
bench_recordings "${2:-}"

# colloquo-cli runs one export worker per hardware thread.
unset COLLOQUO_EXPORT_JOBS

# The output format colloquo-cli chooses for these sources: the highest source
# rate, stereo because one source is stereo, 80 kb/s per channel.
readonly rate=48000 channels=2 bitrate=160k

# make_recording SECONDS FILE: system (stereo) and mic (mono) tracks.
make_recording() {
  local seconds="$1" file="$2"
  [[ -s "$file" ]] && return 0
  echo "Making a ${seconds}-second two-track recording ..."
  ffmpeg -nostdin -y -hide_banner -loglevel error \
    -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "sine=frequency=660:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.05:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "sine=frequency=330:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=color=brown:amplitude=0.05:sample_rate=$rate:duration=$seconds" \
    -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo[tone];[2:a]aformat=channel_layouts=stereo[hiss];[tone][hiss]amix=inputs=2:normalize=0[sys];[3:a][4:a]amix=inputs=2:normalize=0[mic]" \
    -map "[sys]" -map "[mic]" -c:a aac -b:a 128k -f mov "$file.part"
  mv "$file.part" "$file"
}
long="$folder/call-60min.mov"
short="$folder/call-1min.mov"
make_recording 3600 "$long"
make_recording 60 "$short"

q() { printf '%q' "$1"; }
cli="env HOME=$(q "$work/home") $(q "$binary")"
ours() { echo "$cli export-audio $(q "$1") --force --out $(q "$work/ours.m4a")"; }
theirs() {
  local seconds
  seconds="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")"
  echo "ffmpeg -nostdin -y -hide_banner -loglevel error -i $(q "$1")" \
    "-filter_complex '[0:a:0][0:a:1]amix=inputs=2:duration=longest:normalize=1,apad=whole_dur=$seconds'" \
    "-c:a aac -b:a $bitrate -ar $rate -ac $channels -f ipod $(q "$work/theirs.m4a")"
}

# Both commands must work, and give the same format and length, before they
# are timed.
eval "$(ours "$short")" >/dev/null
eval "$(theirs "$short")"
for f in ours theirs; do
  printf '%-7s ' "$f:"
  ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration \
    -of compact=p=0 "$work/$f.m4a" | tr '\n' ' '
  echo
done

hyperfine --style basic --warmup 1 --runs 3 --export-json "$work/times.json" \
  -n "colloquo-cli export-audio (60 min, 2 tracks)" "$(ours "$long")" \
  -n "ffmpeg amix (60 min, 2 tracks)" "$(theirs "$long")"

peak() {  # peak resident set size in MB of the command line given
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }'
}
ours_long="$(peak "exec $(ours "$long")")"
ours_long_serial="$(peak "exec env COLLOQUO_EXPORT_JOBS=1 $(ours "$long")")"
ours_short="$(peak "exec $(ours "$short")")"
theirs_long="$(peak "exec $(theirs "$long")")"

python3 - "$work/times.json" "$ours_long" "$ours_short" "$theirs_long" "$ours_long_serial" \
  "$(nproc)" <<'EOF'
import json, sys
ours, theirs = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"time: colloquo-cli {ours:.2f} s, ffmpeg {theirs:.2f} s, ratio {ours / theirs:.3f}x")
print(f"peak memory: colloquo-cli {sys.argv[2]} MB (60 min, {sys.argv[6]} workers), "
      f"{sys.argv[5]} MB (60 min, 1 worker), {sys.argv[3]} MB (1 min); "
      f"ffmpeg {sys.argv[4]} MB (60 min)")
EOF
