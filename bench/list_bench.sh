#!/usr/bin/env bash
# Probing speed of `list` and `info` against ffprobe.
#
# Makes 200 mixed recordings (movies with and without a second audio track,
# M4A, MP3, WAV, raw AAC, recorder packages, and a few long files that would
# take seconds to decode), then times with hyperfine
#   - `colloquo-cli list --json --dir <folder>` against a loop that runs
#     `ffprobe -v error -show_streams -show_format` once per file (both package
#     members included), and
#   - `colloquo-cli info <long movie>` against one ffprobe call on it,
# and prints how many times faster colloquo-cli is in each case.
#
# Usage: bench/list_bench.sh [colloquo-cli binary] [folder]
#   binary  default: build/colloquo-cli under the
#           source tree
#   folder  where the recordings are made (and kept); default: a temporary
#           folder removed at the end. A folder holding a finished set from an
#           earlier run is reused as it is.
set -euo pipefail

bench=list_bench
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
binary="$(bench_binary "${1:-}")"
bench_require ffmpeg ffprobe hyperfine python3

bench_work
bench_recordings "${2:-}"

readonly count=200

# make_recording INDEX FOLDER: one recording; the index picks its kind.
make_recording() {
  local i="$1" dir="$2"
  local n; n="$(printf '%03d' "$i")"
  local ff=(ffmpeg -nostdin -y -hide_banner -loglevel error)
  local tone="sine=frequency=$((220 + i)):duration"
  local voice="sine=frequency=$((660 + i)):duration"
  local h264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)
  case "$i" in
    # Long files: listing them must cost no more than listing short ones.
    0) "${ff[@]}" -f lavfi -i "$tone=600" -c:a aac "$dir/long-$n.m4a" ;;
    1) "${ff[@]}" -f lavfi -i "$tone=600" "$dir/long-$n.wav" ;;
    2) "${ff[@]}" -f lavfi -i "$tone=600" -c:a libmp3lame "$dir/long-$n.mp3" ;;
    3) "${ff[@]}" -f lavfi -i "testsrc=size=320x240:rate=25:duration=300" -f lavfi -i "$tone=300" \
         -f lavfi -i "$voice=300" -map 0:v -map 1:a -map 2:a "${h264[@]}" -c:a aac "$dir/long-$n.mov" ;;
    *)
      case $((i % 10)) in
        0) "${ff[@]}" -f lavfi -i "testsrc=size=320x240:rate=25:duration=3" -f lavfi -i "$tone=3" \
             "${h264[@]}" -c:a aac "$dir/movie-$n.mov" ;;
        1) "${ff[@]}" -f lavfi -i "testsrc=size=320x240:rate=25:duration=2" -f lavfi -i "$tone=2" \
             "${h264[@]}" -c:a aac "$dir/movie-$n.mp4" ;;
        2) "${ff[@]}" -f lavfi -i "$tone=3" -c:a aac "$dir/audio-$n.m4a" ;;
        3) "${ff[@]}" -f lavfi -i "$tone=3" -c:a libmp3lame "$dir/audio-$n.mp3" ;;
        4) "${ff[@]}" -f lavfi -i "$tone=2" "$dir/audio-$n.wav" ;;
        5) "${ff[@]}" -f lavfi -i "testsrc=size=320x240:rate=25:duration=3" -f lavfi -i "$tone=3" \
             -f lavfi -i "$voice=3" -map 0:v -map 1:a -map 2:a "${h264[@]}" -c:a aac \
             "$dir/call-$n.mov" ;;
        6) "${ff[@]}" -f lavfi -i "$tone=3" -f lavfi -i "$voice=3" -map 0:a -map 1:a -c:a aac \
             "$dir/call-$n.m4a" ;;
        7) "${ff[@]}" -f lavfi -i "$tone=2" -c:a aac "$dir/raw-$n.aac" ;;
        8) "${ff[@]}" -f lavfi -i "$tone=3" -itsoffset 1.5 -f lavfi -i "$voice=2" \
             -map 0:a -map 1:a -c:a aac "$dir/late-$n.mp4" ;;
        9) mkdir -p "$dir/package-$n.vpk"
           "${ff[@]}" -f lavfi -i "$tone=3" -c:a aac "$dir/package-$n.vpk/sys.m4a"
           "${ff[@]}" -f lavfi -i "$voice=3" -c:a aac "$dir/package-$n.vpk/mic.m4a"
           printf '{"format": "m4a"}\n' > "$dir/package-$n.vpk/info.json" ;;
      esac ;;
  esac
}
export -f make_recording

if [[ ! -e "$folder/.bench-complete" ]]; then
  echo "Making $count recordings in $folder ..."
  seq 0 $((count - 1)) | xargs -P "$(nproc)" -I{} bash -c 'make_recording "$1" "$2"' _ {} "$folder"
  touch "$folder/.bench-complete"
fi

# The files ffprobe has to look at: every recording file, and both members of
# every package.
list="$work/files.txt"
find "$folder" -mindepth 1 -maxdepth 1 \( -type f ! -name '.*' -o -type d -name '*.vpk' \) -print |
  sort | while IFS= read -r item; do
    if [[ -d "$item" ]]; then
      find "$item" -maxdepth 1 -type f \( -name 'sys.*' -o -name 'mic.*' \) -print | sort
    else
      printf '%s\n' "$item"
    fi
  done >"$list"
recordings="$(find "$folder" -mindepth 1 -maxdepth 1 \( -type f ! -name '.*' -o -type d -name '*.vpk' \) | wc -l)"
echo "$recordings recordings, $(wc -l <"$list") media files, $(du -sh "$folder" | cut -f1)"

cat >"$work/ffprobe_loop.sh" <<'EOF'
while IFS= read -r file; do
  ffprobe -v error -show_streams -show_format -- "$file" >/dev/null
done <"$1"
EOF

q() { printf '%q' "$1"; }
cli="env HOME=$(q "$work/home") $(q "$binary")"
long_movie="$(find "$folder" -maxdepth 1 -name 'long-*.mov' | head -n 1)"

# Both commands must work before they are timed.
$cli list --json --dir "$folder" >"$work/listed.json"
python3 - "$recordings" "$work/listed.json" <<'EOF'
import json, sys
records = json.load(open(sys.argv[2]))
errors = [r for r in records if "mediaError" in r]
if len(records) != int(sys.argv[1]) or errors:
    sys.exit(f"list gave {len(records)} records, {len(errors)} with media errors: {errors[:3]}")
EOF
$cli info "$long_movie" >/dev/null

hyperfine --style basic --warmup 1 --runs 3 --export-json "$work/list.json" \
  -n "colloquo-cli list --json ($recordings recordings)" "$cli list --json --dir $(q "$folder")" \
  -n "ffprobe loop ($(wc -l <"$list") files)" "bash $(q "$work/ffprobe_loop.sh") $(q "$list")"

hyperfine --style basic --warmup 3 --runs 20 --export-json "$work/info.json" \
  -n "colloquo-cli info (5-minute movie)" "$cli info $(q "$long_movie")" \
  -n "ffprobe (5-minute movie)" "ffprobe -v error -show_streams -show_format -- $(q "$long_movie")"

python3 - "$work/list.json" "$work/info.json" <<'EOF'
import json, sys
for label, path in (("list --json vs ffprobe loop", sys.argv[1]), ("info vs one ffprobe", sys.argv[2])):
    ours, theirs = (r["mean"] for r in json.load(open(path))["results"])
    print(f"{label}: {ours * 1000:.1f} ms vs {theirs * 1000:.1f} ms, "
          f"colloquo-cli is {theirs / ours:.1f}x faster")
EOF
