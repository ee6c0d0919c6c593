#!/usr/bin/env bash
# extract-frames against the ffmpeg command line: four frames of a 2-minute
# 1080p H.264 recording (ordinary groups of pictures), and of the same
# recording with a quarter-turn display rotation, taken once by
#   colloquo-cli extract-frames FILE --count 4 --out-dir DIR
# and once by four `ffmpeg -ss T -i FILE -frames:v 1` processes scaled to fit
# 1280x1280 (accurate seek, same times, same output size; ffmpeg turns the
# rotated picture upright too). Prints both means and the speed-up for each
# recording; the target is at least 3x.
#
# Usage: bench/frames_bench.sh [path/to/colloquo-cli]
#   (default: build/colloquo-cli; the recording is cached in $TMPDIR/colloquo-bench)
set -euo pipefail
bench=frames_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cli="$(bench_binary "${1:-}")"
bench_require ffmpeg hyperfine python3

cache="${FRAMES_BENCH_CACHE:-${TMPDIR:-/tmp}/colloquo-bench}"
mkdir -p "$cache"
movie="$cache/frames-bench-1080p-120s.mp4"
if [[ ! -f "$movie" ]]; then
  echo "Making $movie (once)..." >&2
  # 30 fps with libx264's default keyframe interval (250 frames, about 8 s).
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=120" \
    -f lavfi -i "sine=frequency=440:duration=120" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest \
    "$movie.tmp.mp4"
  mv "$movie.tmp.mp4" "$movie"
fi

rotated="$cache/frames-bench-1080p-120s-rot90.mp4"
if [[ ! -f "$rotated" ]]; then
  ffmpeg -hide_banner -loglevel error -y -i "$movie" -c copy -metadata:s:v:0 rotate=90 \
    "$rotated.tmp.mp4"
  mv "$rotated.tmp.mp4" "$rotated"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/frames-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# The times --count 4 picks: i * duration / 5.
read -r -a times < <(python3 - "$movie" <<'EOF'
import json, subprocess, sys
info = json.loads(subprocess.check_output(
    ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", sys.argv[1]]))
d = float(info["format"]["duration"])
print(" ".join(repr((i * d) / 5) for i in range(1, 5)))
EOF
)

q() { printf '%q' "$1"; }
fit="scale=w=1280:h=1280:force_original_aspect_ratio=decrease"
for name in plain rotated; do
  file="$movie"
  [[ "$name" == rotated ]] && file="$rotated"
  mkdir -p "$work/$name-cli" "$work/$name-ffmpeg"
  cli_cmd="HOME=$(q "$work/home") $(q "$cli") extract-frames $(q "$file") --count 4 --out-dir $(q "$work/$name-cli") >/dev/null"
  ffmpeg_cmd=""
  for t in "${times[@]}"; do
    ffmpeg_cmd+="ffmpeg -nostdin -hide_banner -loglevel error -y -ss $t -i $(q "$file") -frames:v 1 -vf $fit $(q "$work/$name-ffmpeg/frame_$t.png"); "
  done
  # Same frames either way: list them once before timing.
  eval "$cli_cmd"
  eval "$ffmpeg_cmd"
  ls "$work/$name-cli" "$work/$name-ffmpeg" >&2
  hyperfine --warmup 1 --runs "${FRAMES_BENCH_RUNS:-10}" --export-json "$work/$name.json" \
    -n "colloquo-cli extract-frames --count 4 ($name)" "$cli_cmd" \
    -n "4 x ffmpeg -ss T -frames:v 1 ($name)" "$ffmpeg_cmd"
done

python3 - "$work/plain.json" "$work/rotated.json" <<'EOF'
import json, sys
for name, path in zip(("plain", "rotated"), sys.argv[1:]):
    results = json.load(open(path))["results"]
    cli, ff = results[0]["mean"], results[1]["mean"]
    print(f"{name:7}: colloquo-cli {cli:.3f} s, ffmpeg x4 {ff:.3f} s: "
          f"colloquo-cli is {ff / cli:.2f}x faster (target >= 3x)")
EOF
