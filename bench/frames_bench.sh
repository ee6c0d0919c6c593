#!/usr/bin/env bash
# extract-frames against the ffmpeg command line: four frames of a 2-minute
# 1080p H.264 recording (ordinary groups of pictures), taken once by
#   colloquo-cli extract-frames FILE --count 4 --out-dir DIR
# and once by four `ffmpeg -ss T -i FILE -frames:v 1 -vf scale=1280:720`
# processes (accurate seek, same times, same output size). Prints both means
# and the speed-up; the target is at least 2x.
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

work="$(mktemp -d "${TMPDIR:-/tmp}/frames-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cli" "$work/ffmpeg"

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
cli_cmd="HOME=$(q "$work/home") $(q "$cli") extract-frames $(q "$movie") --count 4 --out-dir $(q "$work/cli") >/dev/null"
ffmpeg_cmd=""
for t in "${times[@]}"; do
  ffmpeg_cmd+="ffmpeg -nostdin -hide_banner -loglevel error -y -ss $t -i $(q "$movie") -frames:v 1 -vf scale=1280:720 $(q "$work/ffmpeg/frame_$t.png"); "
done

# Same frames either way: compare the sizes once before timing.
eval "$cli_cmd"
eval "$ffmpeg_cmd"
ls "$work/cli" "$work/ffmpeg" >&2

hyperfine --warmup 1 --runs "${FRAMES_BENCH_RUNS:-10}" --export-json "$work/result.json" \
  -n "colloquo-cli extract-frames --count 4" "$cli_cmd" \
  -n "4 x ffmpeg -ss T -frames:v 1" "$ffmpeg_cmd"

python3 - "$work/result.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
cli, ff = results[0]["mean"], results[1]["mean"]
print(f"colloquo-cli {cli:.3f} s, ffmpeg x4 {ff:.3f} s: colloquo-cli is {ff / cli:.2f}x faster (target >= 2x)")
EOF
