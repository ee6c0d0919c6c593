#!/usr/bin/env bash
# Builds colloquo-cli, makes a small sample library in a throwaway home folder
# (never yours) and runs every command on it, showing each command line first.
#
#   bash scripts/demo.sh            # set up, build, make the library, run
#   bash scripts/demo.sh --no-setup # skip the package check (CI, tests)
#   COLLOQUO_CLI=/path/to/colloquo-cli bash scripts/demo.sh --no-setup
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ "${1:-}" != "--no-setup" ]; then
  # The sample library is made with the tools the tests use (ffmpeg, sox,
  # espeak-ng).
  bash scripts/setup.sh --tests
fi
cli="${COLLOQUO_CLI:-}"
if [ -z "$cli" ]; then
  bash scripts/build.sh build >/dev/null
  cli="$root/build/colloquo-cli"
fi

sample="$(mktemp -d "${TMPDIR:-/tmp}/colloquo-sample-XXXXXX")"
home="$sample/home"
mkdir -p "$home/Movies/Colloquo" "$home/Desktop" "$home/Library/Application Support/Colloquo"
work="$sample/make"
mkdir -p "$work"

ff() { ffmpeg -y -hide_banner -loglevel error "$@"; }
say() { # say VOICE TEXT OUT.wav
  espeak-ng -v "$1" -s 150 -w "$3" "$2"
}
echo "Making a sample library in $home ..."

# An interview: the other side (system audio) asks, the user (microphone)
# answers. Each side is silent while the other speaks.
say en-us+m3 "Thanks for joining us today. Could you tell me about your last project?" "$work/q1.wav"
say en-us+f3 "Sure. I built a command line tool that reviews recorded interviews." "$work/a1.wav"
say en-us+m3 "What was the hardest part of that work?" "$work/q2.wav"
say en-us+f3 "Keeping every file private and making the exports exact." "$work/a2.wav"
len() { soxi -D "$1"; }
sys_parts=("$work/q1.wav") mic_parts=()
t_q1=$(len "$work/q1.wav"); t_a1=$(len "$work/a1.wav"); t_q2=$(len "$work/q2.wav"); t_a2=$(len "$work/a2.wav")
sox -n -r 22050 -c 1 "$work/gap.wav" trim 0 0.8
# system: q1, silence for a1, q2, silence for a2
sox "$work/q1.wav" "$work/gap.wav" -p pad 0 "$t_a1" | sox - "$work/q2.wav" "$work/gap.wav" "$work/sys.wav" pad 0 "$t_a2"
# mic: silence for q1, a1, silence for q2, a2
sox -n -r 22050 -c 1 "$work/lead.wav" trim 0 "$t_q1"
sox "$work/lead.wav" "$work/gap.wav" "$work/a1.wav" -p pad 0 "$t_q2" | sox - "$work/gap.wav" "$work/a2.wav" "$work/mic.wav"
dur=$(len "$work/sys.wav")

# 1. A two-track movie with video: track 0 = system, track 1 = microphone.
ff -f lavfi -i "testsrc=size=640x360:rate=25:duration=$dur" -i "$work/sys.wav" -i "$work/mic.wav" \
   -map 0:v -map 1:a -map 2:a -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac -shortest \
   "$home/Movies/Colloquo/Interview 2026-12-01.mov"
# 2. A portrait phone-style video: stored 1280x720, shown upright at 720x1280.
# The rotation is written when remuxing, as phones store it.
ff -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=4" -f lavfi -i "sine=frequency=330:duration=4" \
   -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac "$work/phone-landscape.mp4"
ff -i "$work/phone-landscape.mp4" -c copy -metadata:s:v:0 rotate=90 "$home/Desktop/phone-clip.mp4"
# 3. An audio-only recording.
ff -i "$work/a1.wav" -c:a aac "$home/Desktop/voice-memo.m4a"
# 4. A recorder package: separate system and microphone files.
pkg="$home/Movies/Colloquo/Standup.vpk"
mkdir -p "$pkg"
ff -i "$work/sys.wav" -c:a aac "$pkg/sys.m4a"
ff -i "$work/mic.wav" -c:a aac "$pkg/mic.m4a"
printf '{"format": "m4a"}\n' > "$pkg/info.json"
# 5. The recorder's index names two of them.
cat > "$home/Library/Application Support/Colloquo/recordings.json" <<JSON
[
  {
    "id": "3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C",
    "filePath": "~/Movies/Colloquo/Interview 2026-12-01.mov",
    "createdAt": "2026-12-01T10:00:00Z",
    "durationSeconds": $dur
  },
  {
    "id": "standup-2026-11-28",
    "filePath": "~/Movies/Colloquo/Standup.vpk",
    "createdAt": "2026-11-28T09:15:00Z"
  }
]
JSON

run() {
  local word
  printf '\n$ colloquo-cli'
  for word in "$@"; do
    if [[ "$word" =~ ^[A-Za-z0-9_./:,=@+-]+$ ]]; then
      printf ' %s' "$word"
    else
      printf " '%s'" "${word//\'/\'\\\'\'}"
    fi
  done
  printf '\n'
  HOME="$home" "$cli" "$@"
}
cd "$home"
run list
run list --json
run info 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C
run info Desktop/phone-clip.mp4 --json
run export-audio 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C
run export-audio standup-2026-11-28 --track mic --json
run extract-frames Desktop/phone-clip.mp4 --count 2 --json
run extract-frames 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --at 00:00:01,2.5
run transcript 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --lang en-US
run transcript 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --json
run transcript 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --format vtt
run search "hardest part"
# Words told beforehand (an agenda, names, terms) are known to the recogniser:
# the same interview again, with notes, and a phrase it now hears.
printf '%s\n' "Agenda: the last project, a command line tool that reviews recorded" \
  "interviews. Keeping every file private; exact exports." > agenda.txt
run transcript 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --lang en-US --force --notes agenda.txt
run search "recorded interviews" --context 4
run extract-frames 3F2B8C1E-6A0D-4B7E-9C55-0D1E2F3A4B5C --every 5
run interview-mode --on
run interview-mode --status

printf '\nThe sample home is %s\n' "$home"
cat <<'NEXT'

Next, on your own recordings (put them in ~/Movies/Colloquo, or name a file
by its path; README "Your own recordings" has more):

  colloquo-cli list
  colloquo-cli info latest
  colloquo-cli transcript latest --lang en-US
NEXT
