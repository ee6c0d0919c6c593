#!/usr/bin/env bash
# Runs the README's sample-library demo against the built binary and checks
# that every command did its job.
set -uo pipefail
cli="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mktemp)"
cleanup() {
  # The demo keeps its sample home for people to explore; the test does not.
  local home
  home="$(sed -n 's/^The sample home is //p' "$out")"
  case "$home" in
    */colloquo-sample-*/home) rm -rf "$(dirname "$home")" ;;
  esac
  rm -f "$out"
}
trap cleanup EXIT
if ! COLLOQUO_CLI="$cli" bash "$root/scripts/demo.sh" --no-setup >"$out" 2>&1; then
  cat "$out"
  echo "demo failed"
  exit 1
fi
fail=0
expect() {  # expect DESCRIPTION PATTERN
  if ! grep -qF -- "$2" "$out"; then
    echo "missing: $1 ($2)"
    fail=1
  fi
}
expect "list header" $'ID\tCREATED\tDURATION\tAUDIO\tVIDEO\tFILE'
expect "indexed movie listed" $'3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C\t2026-12-01T10:00:00Z'
expect "list json" '"isDualTrack": true'
expect "info text" 'fileName: Interview 2026-12-01.mov'
expect "portrait video upright" '"height": 1280'
expect "mixed export path" 'exports/3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C-mixed.m4a'
expect "package mic export" '"track": "mic"'
expect "frames json" '"actualSeconds"'
expect "frames at times" 'frame_2.5s.png'
expect "transcript header" '- Audio Mode: Dual-Track (Track 1 = System/Interviewer, Track 2 = Mic/Me)'
expect "system speaker label" '**面试官 / 对方**: '
expect "mic speaker label" '**我**: '
expect "cached transcript" '"cached": true'
expect "subtitles from the transcript" 'WEBVTT'
expect "subtitle voice tag" '<v 面试官 / 对方>'
expect "search hit marked" '**hardest part**'
expect "notes heard, then found" '**recorded interviews**'
expect "frames every 5 s" 'frame_15s.png'
expect "interview mode on" 'Interview mode: ON'
expect "sample home printed" 'The sample home is '
# The demo ends with the three commands to run next; each works as printed
# (here on the sample home).
next_commands="$(sed -n '/^Next, on your own recordings/,$s/^  colloquo-cli //p' "$out")"
[ "$(printf '%s\n' "$next_commands" | grep -c .)" -eq 3 ] || { echo "not three next commands"; fail=1; }
sample_home="$(sed -n 's/^The sample home is //p' "$out")"
while IFS= read -r line; do
  [ -n "$line" ] || continue
  read -r -a words <<<"$line"
  if ! (cd "$sample_home" && HOME="$sample_home" "$cli" "${words[@]}" >/dev/null 2>&1); then
    echo "next command fails: colloquo-cli $line"; fail=1
  fi
done <<<"$next_commands"
if [ "$fail" -ne 0 ]; then
  cat "$out"
  exit 1
fi
echo "demo: 1 passed, 0 failed"
